import { describe, expect, it } from 'vitest';
import type { LibraryEntry } from './host/records';
import { compareTitles, isPlain, keptEntries, libraryAction, libraryStatus, playtimeLine, sortedEntries, type GameView } from './library';

const view = (over: Partial<GameView> = {}): GameView => ({
  running: false,
  conflict: false,
  job: undefined,
  update: null,
  installed: undefined,
  offline: false,
  ...over,
});
const running = (kind: 'install' | 'update' | 'repair', bytesDone?: number) => ({
  status: 'running' as const,
  kind,
  progress:
    bytesDone === undefined
      ? null
      : { phase: 'downloading' as const, bytesDone, bytesTotal: 1000, bytesPerSecond: 1, etaSeconds: 1 },
});
const build = { channel: 'stable' as const, buildId: 'b2', version: '1.1' };

describe('library card', () => {
  it.each<[string, Partial<GameView>, string, string, string]>([
    ['running with a conflict', { running: true, conflict: true }, 'Playing now', 'good', 'playing'],
    // A stop carried on after the launcher was closed: never shown as playing.
    ['being stopped', { running: true, stopping: true, installed: { version: '1' } }, 'Stopping…', 'info', 'stopping'],
    ['a conflict', { conflict: true, installed: { version: '1' } }, 'Saves need a decision', 'warn', 'play'],
    ['paused', { job: { status: 'paused', kind: 'install', progress: null } }, 'Download paused', 'warn', 'download'],
    ['queued', { job: { status: 'queued', kind: 'install', progress: null } }, 'Waiting to download', 'info', 'download'],
    ['no snapshot', { job: running('install') }, 'Getting ready…', 'info', 'download'],
    ['an install at 45.9 %', { job: running('install', 459) }, 'Downloading 45%', 'info', 'download'],
    ['an update at 45.9 %', { job: running('update', 459) }, 'Updating 45%', 'info', 'download'],
    ['a repair', { job: running('repair', 459) }, 'Downloading 45%', 'info', 'download'],
    ['an update', { update: build, installed: { version: '1' } }, 'Update available', 'info', 'update'],
    ['installed offline', { installed: { version: '1.0' }, offline: true }, 'Installed · plays offline', 'good', 'play'],
    ['installed', { installed: { version: '1.0' } }, 'Installed · 1.0', 'good', 'play'],
    ['nothing', {}, 'Not installed', '', 'install'],
  ])('%s', (_name, over, text, tone, action) => {
    expect(libraryStatus(view(over))).toEqual({ text, tone });
    expect(libraryAction(view(over)).kind).toBe(action);
  });

  // A first play has no time reported until it ends: the card never says "Playing now" and "Not played yet" at once.
  it.each<[string, { totalSeconds?: number; lastPlayedAt?: string } | null, boolean, string]>([
    ['a first play', null, true, 'First play under way'],
    ['a first play, the entry at 0', { totalSeconds: 0 }, true, 'First play under way'],
    ['never played', { totalSeconds: 0 }, false, 'Not played yet'],
    ['a later play', { totalSeconds: 3660 }, true, '1 h 1 min'],
    ['a first play under way, its start already the last played', { totalSeconds: 0, lastPlayedAt: new Date().toISOString() }, true, 'First play under way · last played just now'],
    ['a play whose time is not counted yet', { totalSeconds: 0, lastPlayedAt: new Date().toISOString() }, false, 'No time counted yet · last played just now'],
  ])('play time line: %s', (_name, playtime, running, text) => {
    expect(playtimeLine(playtime, running)).toBe(text);
  });

  it('disables Update and Install offline, not Play', () => {
    expect(libraryAction(view({ offline: true }))).toEqual({ kind: 'install', enabled: false });
    expect(libraryAction(view({ offline: true, update: build }))).toEqual({ kind: 'update', version: '1.1', enabled: false });
  });
});

describe('sortedEntries and keptEntries', () => {
  const day = 86_400_000;
  const now = Date.parse('2026-03-10T12:00:00Z');
  const entry = (title: string, lastPlayedAt?: string): LibraryEntry => ({
    game: { id: title, slug: title.toLowerCase().replaceAll(' ', '-'), title },
    channels: {},
    playtime: { totalSeconds: 0, lastPlayedAt: lastPlayedAt ?? null },
    cloudSaves: false,
  });
  const entries = [
    entry('Zephyr'),
    entry('Last Week', new Date(now - 7 * day).toISOString()),
    entry('Alder'),
    entry('Hollow Pines', new Date(now - day).toISOString()),
  ];
  const none = () => ({ installed: undefined, update: null });
  const titles = (list: LibraryEntry[]) => list.map((e) => e.game.title);

  it('orders recent play first, then never-played games by title', () => {
    expect(titles(sortedEntries(entries, 'recent'))).toEqual(['Hollow Pines', 'Last Week', 'Alder', 'Zephyr']);
    expect(titles(sortedEntries(entries, 'name'))).toEqual(['Alder', 'Hollow Pines', 'Last Week', 'Zephyr']);
    expect(titles(entries)).toEqual(['Zephyr', 'Last Week', 'Alder', 'Hollow Pines']);
  });

  it('searches titles and applies the filter', () => {
    expect(titles(keptEntries(entries, 'all', '  PINES ', none))).toEqual(['Hollow Pines']);
    const installed = (slug: string) => ({ installed: slug === 'alder' ? { version: '1' } : undefined, update: null });
    expect(titles(keptEntries(entries, 'installed', '', installed))).toEqual(['Alder']);
    expect(titles(keptEntries(entries, 'not-installed', '', installed))).toEqual(['Zephyr', 'Last Week', 'Hollow Pines']);
    expect(keptEntries(entries, 'updates', '', installed)).toEqual([]);
  });

  it('finds a title by what a person types, whatever its form, case, accents or invisible characters', () => {
    const library = [
      'Pokémon Ränger',
      'Poke\u0301mon Zwei',
      'İstanbul Gecesi',
      'Zero\u200bWidth Nights',
      'Die Straße',
      'ﬁnal Ｆantasy ２',
      'حكاية الغابة 3',
      'שומר הלילה',
      '静かな森の物語',
      '숲의 노래',
      'Patch 1.10',
    ].map((title) => entry(title));
    // [typed, the titles found]
    const cases: [string, string[]][] = [
      ['pokemon', ['Pokémon Ränger', 'Poke\u0301mon Zwei']],
      ['Pokémon', ['Pokémon Ränger', 'Poke\u0301mon Zwei']],
      ['poke\u0301mon', ['Pokémon Ränger', 'Poke\u0301mon Zwei']],
      ['RANGER', ['Pokémon Ränger']],
      ['istanbul', ['İstanbul Gecesi']],
      ['ISTANBUL', ['İstanbul Gecesi']],
      ['İSTANBUL', ['İstanbul Gecesi']],
      ['zerowidth', ['Zero\u200bWidth Nights']],
      ['zero\u00adwidth', ['Zero\u200bWidth Nights']],
      ['STRASSE', ['Die Straße']],
      ['final fantasy 2', ['ﬁnal Ｆantasy ２']],
      ['الغابة', ['حكاية الغابة 3']],
      ['\u200fהלילה', ['שומר הלילה']],
      ['森', ['静かな森の物語']],
      ['노래', ['숲의 노래']],
      ['1.10', ['Patch 1.10']],
      ['3', ['حكاية الغابة 3']],
      // Nothing visible typed: no search at all.
      ['\u200b', library.map((e) => e.game.title)],
    ];
    for (const [typed, found] of cases) {
      expect.soft(titles(keptEntries(library, 'all', typed, none)), JSON.stringify(typed)).toEqual(found);
    }
  });

  it('asks no game for its view while the filter keeps every game', () => {
    const asked: string[] = [];
    const view = (slug: string) => (asked.push(slug), { installed: undefined, update: null });
    expect(keptEntries(entries, 'all', 'e', view)).toHaveLength(4);
    expect(asked).toEqual([]);
  });
});

describe('compareTitles', () => {
  it('orders titles as the collator does, on its short way and the long one', () => {
    const collator = new Intl.Collator();
    // Letters of both cases, digits, spaces, and characters that take the collator's own way.
    const alphabet = ['a', 'A', 'b', 'B', 'z', 'Z', '0', '1', '9', ' ', ' ', '-', "'", ':', 'é', 'É', '_', '.'];
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1_103_515_245 + 12_345) % 2 ** 31;
      return seed % n;
    };
    const title = () => Array.from({ length: random(7) }, () => alphabet[random(alphabet.length)]).join('');
    const sign = (n: number) => Math.sign(n);
    for (let i = 0; i < 20_000; i++) {
      const [a, b] = [title(), title()];
      expect(sign(compareTitles(a, isPlain(a), b, isPlain(b))), `${JSON.stringify(a)} against ${JSON.stringify(b)}`).toBe(
        sign(collator.compare(a, b)),
      );
    }
  });
});
