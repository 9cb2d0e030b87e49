import { describe, expect, it } from 'vitest';
import { playNews } from './play-news';

describe('playNews', () => {
  const title = (slug: string) => slug.toUpperCase();
  it.each([
    ['a game started', [], ['a'], 'A is running.'],
    ['a game ended', ['a'], [], 'A has ended.'],
    ['one started as another ended', ['a'], ['b'], 'B is running. A has ended.'],
    ['nothing changed', ['a', 'b'], ['b', 'a'], ''],
  ])('%s', (_, before, now, want) => {
    expect(playNews(new Set(before), new Set(now), title)).toBe(want);
  });
});
