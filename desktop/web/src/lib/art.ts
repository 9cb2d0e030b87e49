// The stand-in of a game picture: initials on one of four tints chosen from the title.

export function artInitials(title: string): string {
  return title
    .split(/\s+/)
    .filter((w) => w !== '')
    .slice(0, 2)
    .map((w) => String.fromCodePoint(w.codePointAt(0)!).toUpperCase())
    .join('');
}

export function artTint(title: string): `t${0 | 1 | 2 | 3}` {
  let h = 7;
  for (const ch of title) h = (Math.imul(h, 31) + ch.charCodeAt(0)) >>> 0;
  return `t${h % 4}` as `t${0 | 1 | 2 | 3}`;
}

export type RatingColour = 'green' | 'amber' | 'red';

export function ratingColour(rating: number): RatingColour {
  return rating <= 7 ? 'green' : rating <= 16 ? 'amber' : 'red';
}

const descriptorLabels: Record<string, string> = {
  violence: 'Violence',
  'bad-language': 'Bad language',
  fear: 'Fear',
  sex: 'Sex',
  drugs: 'Drugs',
  discrimination: 'Discrimination',
  gambling: 'Gambling',
  'in-game-purchases': 'In-game purchases',
};

export function descriptorLabel(descriptor: string): string {
  const known = descriptorLabels[descriptor];
  if (known) return known;
  const words = descriptor.replaceAll('-', ' ');
  return words.charAt(0).toUpperCase() + words.slice(1);
}
