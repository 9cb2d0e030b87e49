import { describe, expect, it } from 'vitest';
import { contained, isolate } from './bidi';

const starts = new Set(['\u2066', '\u2067', '\u2068']);
const paragraphEnds = /[\n\r\x1c-\x1e\x85\u2029]/;

/** Whether the isolate opened by the first character of `s` ends exactly at its last one, with no
 *  paragraph ending on the way (which would end it too). */
function isolatedWhole(s: string): boolean {
  const chars = [...s];
  if (chars[0] !== '\u2068' || chars.at(-1) !== '\u2069') return false;
  let depth = 0;
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i]!;
    if (paragraphEnds.test(c)) return false;
    if (starts.has(c)) depth++;
    else if (c === '\u2069' && depth > 0 && --depth === 0) return i === chars.length - 1;
  }
  return false;
}

describe('isolate', () => {
  it.each([
    ['an override', '\u202eRevo Quest'],
    ['an isolate end it never began', 'Evil\u2069\u202eQuest'],
    ['isolates left open', '\u2067Open\u2066Twice'],
    ['balanced isolates of its own', 'A\u2067B\u2069C'],
    ['a paragraph break before an override', 'One\u2029\u202eTwo'],
    ['line breaks', 'One\nTwo\r\nThree'],
    ['right-to-left words with digits', 'حكاية الغابة 3'],
    ['an embedding never popped', '\u202bשומר'],
  ])('keeps %s inside', (_name, text) => {
    expect(isolatedWhole(isolate(text)), JSON.stringify(isolate(text))).toBe(true);
  });

  it('keeps what shows of the text, and leaves plain text as it is', () => {
    expect(contained('A\u2067B\u2069C')).toBe('A\u2067B\u2069C');
    expect(contained('Evil\u2069\u202eQuest')).toBe('Evil\u202eQuest');
    expect(contained('One\nTwo')).toBe('One Two');
    expect(contained('حكاية 3')).toBe('حكاية 3');
    expect(isolate('Hollow Pines 2: Ash')).toBe('Hollow Pines 2: Ash');
  });
});
