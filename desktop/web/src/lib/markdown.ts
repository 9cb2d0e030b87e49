// The small Markdown subset of news posts, game descriptions and release notes. The parser only
// builds typed nodes; the component sets every text as text, so nothing in a source is markup.

export type Inline =
  | { type: 'text'; text: string }
  | { type: 'strong'; children: Inline[] }
  | { type: 'em'; children: Inline[] }
  | { type: 'code'; text: string }
  | { type: 'link'; href: string; children: Inline[] };

export type Block =
  | { type: 'p'; children: Inline[] }
  | { type: 'h'; level: number; children: Inline[] }
  | { type: 'ul'; items: Inline[][] }
  | { type: 'ol'; items: Inline[][] }
  | { type: 'pre'; text: string };

const isSpace = (c: string | undefined) => c !== undefined && /\s/.test(c);

/** https:// followed by a host, in any letter case; "https:///x" and every other scheme are refused. */
export function isLinkTarget(target: string): boolean {
  return /^https:\/\/[^/]/i.test(target);
}

// For each position, where the next occurrence of a mark starts (text.length when none). One pass
// per mark up front keeps every match attempt constant-time, so the scan stays linear even on a
// long run of openers that never close.
function nextIndex(text: string, test: (i: number) => boolean): Int32Array {
  const out = new Int32Array(text.length + 2).fill(text.length);
  for (let i = text.length - 1; i >= 0; i--) out[i] = test(i) ? i : out[i + 1]!;
  return out;
}

interface Tables {
  text: string;
  star: Int32Array;
  doubleStar: Int32Array;
  underscore: Int32Array;
  backquote: Int32Array;
  bracketClose: Int32Array;
  targetEnd: Int32Array;
}

function tables(text: string): Tables {
  return {
    text,
    star: nextIndex(text, (i) => text[i] === '*'),
    doubleStar: nextIndex(text, (i) => text[i] === '*' && text[i + 1] === '*'),
    underscore: nextIndex(text, (i) => text[i] === '_'),
    backquote: nextIndex(text, (i) => text[i] === '`'),
    bracketClose: nextIndex(text, (i) => text[i] === ']'),
    targetEnd: nextIndex(text, (i) => text[i] === ')' || isSpace(text[i])),
  };
}

type Match = { end: number; node: (t: Tables) => Inline };

// The five patterns at position i, in their order of precedence, inside [i, end).
function matchAt(t: Tables, i: number, end: number): Match | null {
  const s = t.text;
  const c = s[i];
  if (c === '*' && s[i + 1] === '*' && i + 3 < end) {
    const close = t.doubleStar[i + 3]!;
    if (close + 2 <= end) return { end: close + 2, node: (tt) => ({ type: 'strong', children: parseRange(tt, i + 2, close) }) };
  }
  if ((c === '*' || c === '_') && i + 2 < end) {
    const first = s[i + 1];
    if (first !== c && !isSpace(first)) {
      const close = (c === '*' ? t.star : t.underscore)[i + 2]!;
      if (close < end) return { end: close + 1, node: (tt) => ({ type: 'em', children: parseRange(tt, i + 1, close) }) };
    }
  }
  if (c === '`' && i + 2 < end && s[i + 1] !== '`') {
    const close = t.backquote[i + 1]!;
    if (close < end) return { end: close + 1, node: () => ({ type: 'code', text: s.slice(i + 1, close) }) };
  }
  if (c === '[' && i + 1 < end && s[i + 1] !== ']') {
    const close = t.bracketClose[i + 1]!;
    if (close + 1 < end && s[close + 1] === '(') {
      const stop = t.targetEnd[close + 2]!;
      if (stop > close + 2 && stop < end && s[stop] === ')') {
        const target = s.slice(close + 2, stop);
        return {
          end: stop + 1,
          node: (tt) =>
            isLinkTarget(target)
              ? { type: 'link', href: target, children: parseRange(tt, i + 1, close) }
              : { type: 'text', text: s.slice(i + 1, close) },
        };
      }
    }
  }
  return null;
}

function parseRange(t: Tables, start: number, end: number): Inline[] {
  const out: Inline[] = [];
  const pushText = (text: string) => {
    if (text === '') return;
    const last = out[out.length - 1];
    if (last?.type === 'text') last.text += text;
    else out.push({ type: 'text', text });
  };
  let from = start;
  let i = start;
  while (i < end) {
    const m = matchAt(t, i, end);
    if (!m) {
      i += 1;
      continue;
    }
    pushText(t.text.slice(from, i));
    const node = m.node(t);
    if (node.type === 'text') pushText(node.text);
    else out.push(node);
    from = i = m.end;
  }
  pushText(t.text.slice(from, end));
  return out;
}

export function parseInline(text: string): Inline[] {
  return parseRange(tables(text), 0, text.length);
}

/** The most of one Markdown text the page parses and shows, in UTF-16 units: some forty printed
 *  pages, many times any real post or description. Building the whole of a far longer text froze the
 *  page and took gigabytes (a 50 MB news post: 8 GB). */
export const markdownLimit = 100_000;

/** The part of `source` the page shows: all of it up to the limit; past it, up to the last line break
 *  in the limit's final tenth when there is one (else the limit, never half a surrogate pair). */
export function clipMarkdown(source: string, limit = markdownLimit): { text: string; clipped: boolean } {
  if (source.length <= limit) return { text: source, clipped: false };
  let end = source.lastIndexOf('\n', limit);
  if (end < limit * 0.9) {
    end = limit;
    const last = source.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  }
  return { text: source.slice(0, end), clipped: true };
}

const fence = /^\s*```/;
const listItem = /^\s*(?:([-*+])|\d+[.)])\s+/;

// Trailing white space and "#" marks, without a backtracking pattern over a long line.
function trimHeading(text: string): string {
  let end = text.length;
  while (end > 0 && (text[end - 1] === '#' || isSpace(text[end - 1]))) end--;
  return text.slice(0, end);
}

export function parseMarkdown(source: string): Block[] {
  const lines = source.replace(/\r\n?/g, '\n').split('\n');
  const blocks: Block[] = [];
  let paragraph: string[] = [];
  let list: { kind: 'ul' | 'ol'; items: string[] } | null = null;

  const close = () => {
    if (paragraph.length > 0) blocks.push({ type: 'p', children: parseInline(paragraph.join(' ')) });
    if (list) blocks.push({ type: list.kind, items: list.items.map(parseInline) });
    paragraph = [];
    list = null;
  };

  for (let n = 0; n < lines.length; n++) {
    const line = lines[n]!;
    if (fence.test(line)) {
      close();
      const code: string[] = [];
      while (++n < lines.length && !fence.test(lines[n]!)) code.push(lines[n]!);
      blocks.push({ type: 'pre', text: code.join('\n') });
      continue;
    }
    const heading = /^(#{1,6})\s/.exec(line);
    if (heading) {
      close();
      const text = trimHeading(line.slice(heading[1]!.length).trimStart());
      blocks.push({ type: 'h', level: heading[1]!.length, children: parseInline(text) });
      continue;
    }
    const item = listItem.exec(line);
    if (item) {
      const kind = item[1] ? 'ul' : 'ol';
      if (paragraph.length > 0 || (list && list.kind !== kind)) close();
      list ??= { kind, items: [] };
      list.items.push(line.slice(item[0].length).trim());
      continue;
    }
    if (line.trim() === '') {
      close();
      continue;
    }
    if (list && /^\s\s/.test(line)) {
      const items: string[] = list.items;
      items[items.length - 1] += ' ' + line.trim();
      continue;
    }
    if (list) close();
    paragraph.push(line.trim());
  }
  close();
  return blocks;
}
