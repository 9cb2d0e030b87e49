import { describe, expect, it } from 'vitest';
import { clipMarkdown, markdownLimit, parseInline, parseMarkdown, type Block, type Inline } from './markdown';

const t = (text: string): Inline => ({ type: 'text', text });

describe('parseMarkdown', () => {
  it.each<[string, string, Block[]]>([
    ['closing marks of a heading', '# Title ##', [{ type: 'h', level: 1, children: [t('Title')] }]],
    ['a mark stuck to the last letter', '## Learn C#', [{ type: 'h', level: 2, children: [t('Learn C')] }]],
    ['no space after the mark', '#Title', [{ type: 'p', children: [t('#Title')] }]],
    ['seven marks', '####### x', [{ type: 'p', children: [t('####### x')] }]],
    [
      'bullets then numbers',
      '- a\n* b\n1. c\n2) d',
      [
        { type: 'ul', items: [[t('a')], [t('b')]] },
        { type: 'ol', items: [[t('c')], [t('d')]] },
      ],
    ],
    [
      'a paragraph then a bullet',
      'one\ntwo\n- item',
      [
        { type: 'p', children: [t('one two')] },
        { type: 'ul', items: [[t('item')]] },
      ],
    ],
    ['an item continued by two spaces', '- a\n  b', [{ type: 'ul', items: [[t('a b')]] }]],
    [
      'one space ends the list',
      '- a\n b',
      [
        { type: 'ul', items: [[t('a')]] },
        { type: 'p', children: [t('b')] },
      ],
    ],
    ['an unclosed fence', 'x\n```js\n  a\n\n**b**', [{ type: 'p', children: [t('x')] }, { type: 'pre', text: '  a\n\n**b**' }]],
    [
      'a closed fence',
      '```\ncode\n  ```\nafter',
      [
        { type: 'pre', text: 'code' },
        { type: 'p', children: [t('after')] },
      ],
    ],
    ['markup stays text', '<b>hi</b>', [{ type: 'p', children: [t('<b>hi</b>')] }]],
    ['empty', '', []],
  ])('%s', (_name, source, blocks) => {
    expect(parseMarkdown(source)).toEqual(blocks);
  });

  it('reads CRLF and lone CR like LF', () => {
    const lf = '# A\n\npara\n- x\n  y\n```\nc\n```';
    expect(parseMarkdown(lf.replaceAll('\n', '\r\n'))).toEqual(parseMarkdown(lf));
    expect(parseMarkdown(lf.replaceAll('\n', '\r'))).toEqual(parseMarkdown(lf));
  });
});

describe('parseInline', () => {
  it.each<[string, Inline[]]>([
    ['2 * 3 * 4', [t('2 * 3 * 4')]],
    ['2*3*4', [t('2'), { type: 'em', children: [t('3')] }, t('4')]],
    ['snake_case_name', [t('snake'), { type: 'em', children: [t('case')] }, t('name')]],
    ['**a *b* c**', [{ type: 'strong', children: [t('a '), { type: 'em', children: [t('b')] }, t(' c')] }]],
    ['`**x**`', [{ type: 'code', text: '**x**' }]],
    ['[a](HTTPS://X.COM)', [{ type: 'link', href: 'HTTPS://X.COM', children: [t('a')] }]],
    ['see [**b**](https://x.com/p?q=1) now', [t('see '), { type: 'link', href: 'https://x.com/p?q=1', children: [{ type: 'strong', children: [t('b')] }] }, t(' now')]],
    ['[a](http://x.com) b', [t('a b')]],
    ['[a](https:///x)', [t('a')]],
    ['[**a**](ftp://x)', [t('**a**')]],
    ['[a] (https://x.com)', [t('[a] (https://x.com)')]],
    ['[a](https://x.com y)', [t('[a](https://x.com y)')]],
    ['**unclosed and *em*', [t('*'), { type: 'em', children: [t('unclosed and ')] }, t('em*')]],
    ['``', [t('``')]],
  ])('%s', (source, nodes) => {
    expect(parseInline(source)).toEqual(nodes);
  });

  it('matches what a search for the leftmost pattern finds', () => {
    // The same rules written as one regular expression, searched again after each match.
    const any = /\*\*(.+?)\*\*|\*([^*\s][^*]*?)\*|_([^_\s][^_]*?)_|`([^`]+)`|\[([^\]]+)\]\(([^)\s]+)\)/;
    const slow = (text: string): string => {
      let out = '';
      let rest = text;
      for (let m = any.exec(rest); m; m = any.exec(rest)) {
        out += rest.slice(0, m.index);
        if (m[1] !== undefined) out += `<s>${slow(m[1])}</s>`;
        else if (m[2] !== undefined || m[3] !== undefined) out += `<e>${slow((m[2] ?? m[3])!)}</e>`;
        else if (m[4] !== undefined) out += `<c>${m[4]}</c>`;
        else out += /^https:\/\/[^/]/i.test(m[6]!) ? `<a>${slow(m[5]!)}</a>` : m[5];
        rest = rest.slice(m.index + m[0].length);
      }
      return out + rest;
    };
    const show = (nodes: Inline[]): string =>
      nodes
        .map((n) =>
          n.type === 'text'
            ? n.text
            : n.type === 'code'
              ? `<c>${n.text}</c>`
              : `<${{ strong: 's', em: 'e', link: 'a' }[n.type]}>${show(n.children)}</${{ strong: 's', em: 'e', link: 'a' }[n.type]}>`,
        )
        .join('');
    const marks = ['*', '**', '_', '`', '[', ']', '(', ')', 'https://a.b', 'x', ' ', '[a](', 'http://c'];
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    for (let round = 0; round < 3000; round++) {
      let text = '';
      for (let k = next() % 12; k >= 0; k--) text += marks[next() % marks.length];
      expect(show(parseInline(text)), text).toBe(slow(text));
    }
  });
});

describe('clipMarkdown', () => {
  const line = 'x'.repeat(99) + '\n';
  it.each<[string, string, string]>([
    ['a text at the limit stays whole', 'a'.repeat(1000), 'a'.repeat(1000)],
    ['a longer one ends at its last line break near the limit', line.repeat(15), line.repeat(9) + 'x'.repeat(99)],
    ['with no line break near the limit, at the limit', 'a'.repeat(800) + '\n' + 'b'.repeat(600), 'a'.repeat(800) + '\n' + 'b'.repeat(199)],
    ['never between the halves of a pair', 'a'.repeat(999) + '😀'.repeat(5), 'a'.repeat(999)],
  ])('%s', (_, source, want) => {
    const { text, clipped } = clipMarkdown(source, 1000);
    expect(text).toBe(want);
    expect(clipped).toBe(source !== want);
  });

  it('limits what the page builds to some forty pages', () => {
    expect(markdownLimit).toBe(100_000);
    expect(clipMarkdown('# Title\n' + 'word '.repeat(1_000_000)).text.length).toBeLessThanOrEqual(markdownLimit);
  });
});
