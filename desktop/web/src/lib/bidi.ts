// Text from the store (a title, a person's name, a version) inside a sentence of the page's own stands
// apart as one unit of its own direction, so nothing in it (a right-to-left override, an isolate left
// open, a paragraph break) can turn the page's words around it. Markup puts it in a <bdi> as `contained`;
// plain text (a label, a live region's words, a toast) takes `isolate`.

const FSI = '\u2068';
const PDI = '\u2069';
// Isolate starts and ends, and the characters that end a paragraph (and with it every isolate).
const special = /[\n\r\x1c-\x1e\x85\u2029\u2066-\u2069]/;
const paragraphEnd = /[\n\r\x1c-\x1e\x85\u2029]/;
// Printable ASCII holds nothing of another direction, so it can't move the words around it.
const plain = /^[\x20-\x7e]*$/;

/** `text` fit to stand isolated: an end of an isolate it never started is left out (it would end the
 *  one it stands in), one it leaves open is closed (it would run past), and a paragraph break becomes a
 *  space (it would end every isolate). Embeddings and overrides end with the isolate by themselves. */
export function contained(text: string): string {
  if (!special.test(text)) return text;
  let out = '';
  let open = 0;
  for (const c of text) {
    if (c === '\u2066' || c === '\u2067' || c === FSI) open++;
    else if (c === PDI) {
      if (open === 0) continue;
      open--;
    } else if (paragraphEnd.test(c)) {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out + PDI.repeat(open);
}

/** `text` as one isolated unit for a plain-text sentence of the page's own. */
export function isolate(text: string): string {
  return plain.test(text) ? text : FSI + contained(text) + PDI;
}
