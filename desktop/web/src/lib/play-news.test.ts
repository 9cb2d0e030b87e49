import { describe, expect, it } from 'vitest';
import { playNews, type PlayLook } from './play-news';

describe('playNews', () => {
  const title = (slug: string) => slug.toUpperCase();
  const looks = (entries: [string, PlayLook][]) => new Map(entries);
  it.each<[string, [string, PlayLook][], [string, PlayLook][], string[]]>([
    ['a game started', [], [['a', {}]], ['A is running.']],
    // Its end is the event's to say, once: the list losing it says nothing.
    ['a game left the list', [['a', {}]], [], []],
    ['one started as another left', [['a', {}]], [['b', {}]], ['B is running.']],
    ['nothing changed', [['a', {}], ['b', { stopping: true }]], [['b', { stopping: true }], ['a', {}]], []],
    ['a stop began', [['a', {}]], [['a', { stopping: true }]], ['Stopping A…']],
    ['a stop asked elsewhere, first seen stopping', [], [['a', { stopping: true }]], ['Stopping A…']],
    [
      'its window closed, a process left running',
      [['a', {}]],
      [['a', { background: true }]],
      ["A is still running in the background: its window has closed, but a process it started hasn't."],
    ],
    // A stop that didn't end the game: the words "Stopping" no longer hold.
    ['a stop given up, the game still running', [['a', { stopping: true }]], [['a', {}]], ['A is running.']],
    [
      'a stop given up, a process still running',
      [['a', { stopping: true, background: true }]],
      [['a', { background: true }]],
      ["A is still running in the background: its window has closed, but a process it started hasn't."],
    ],
    ['a stop of a game in the background', [['a', { background: true }]], [['a', { background: true, stopping: true }]], ['Stopping A…']],
  ])('%s', (_, before, now, want) => {
    expect(playNews(looks(before), looks(now), title).map(([, text]) => text)).toEqual(want);
  });
});
