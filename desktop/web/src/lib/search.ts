// The form in which a search compares texts, so that a title is found by what a person types: the same
// compatibility decomposition on both sides (a precomposed "é" and "e" with a combining accent meet, as
// do "ﬁ" and "fi", full-width and plain letters and digits), case folded the same way in every locale
// ("İ", "ı", "I" and "i" meet, and "ß" meets "ss"), and the marks and the characters nobody sees (accents,
// zero-width characters, direction marks, soft hyphens, variation selectors) left out.

// Printable ASCII has nothing to decompose or leave out: most titles take this short way.
const plain = /^[\x20-\x7e]*$/;
const unseen = /[\p{M}\p{Default_Ignorable_Code_Point}]/gu;

/** `text` as a search compares it: a key of a title contains the key of what was typed to find it. */
export function searchKey(text: string): string {
  if (plain.test(text)) return text.toLowerCase();
  // Upper then lower case folds what lower case alone keeps apart ("ß" and "ss", "ς" and "σ", "ı" and "i").
  return text.normalize('NFKD').toUpperCase().toLowerCase().normalize('NFKD').replace(unseen, '');
}
