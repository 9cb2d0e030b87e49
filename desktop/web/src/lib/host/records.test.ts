import { describe, expect, it } from 'vitest';
import { withSavedPictures, type Cached, type LibraryResponse } from './records';

const library = (addresses: (string | null)[], pictures?: Record<string, string>): Cached<LibraryResponse> => ({
  data: {
    items: addresses.map((capsuleUrl, i) => ({
      game: { id: `g${i}`, slug: `g${i}`, title: `G${i}`, capsuleUrl, iconUrl: capsuleUrl },
      channels: {},
      playtime: { totalSeconds: 0 },
      cloudSaves: false,
    })),
  },
  offline: pictures !== undefined,
  cachedAt: pictures ? '2026-12-01T10:00:00Z' : null,
  ...(pictures ? { pictures } : {}),
});
const shown = (answer: Cached<LibraryResponse>) => answer.data.items.map(({ game }) => game.capsuleUrl);

describe('withSavedPictures', () => {
  it('leaves an answer without a table as it came', () => {
    const fresh = library(['https://media.test/a.png', null]);
    expect(withSavedPictures(fresh)).toBe(fresh);
    expect(shown(fresh)).toEqual(['https://media.test/a.png', null]);
  });

  it("finds only the table's own addresses, never an object's inherited names", () => {
    // JSON.parse makes "__proto__" an own member, as the native side's text would.
    const pictures = JSON.parse('{"__proto__":"data:image/gif;base64,R0lG","x":"data:image/gif;base64,eA=="}');
    const answer = withSavedPictures(library(['__proto__', 'constructor', 'toString', 'x', 'y'], pictures));
    expect(shown(answer)).toEqual([
      'data:image/gif;base64,R0lG',
      'constructor',
      'toString',
      'data:image/gif;base64,eA==',
      'y',
    ]);
    expect(answer.data.items[3]!.game.iconUrl).toBe('data:image/gif;base64,eA==');
  });
});
