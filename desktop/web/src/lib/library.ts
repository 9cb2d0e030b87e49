// What a library card says and offers, and which entries the list shows, from the store's view
// of one game. Pure functions of that view, so every row of the rules can be tested alone.
import type { ChannelBuild, InstalledGame, Job, LibraryEntry } from './host/records';
import { formatAgo, formatPlaytime } from './format';
import { jobPercent } from './jobs';
import { searchKey } from './search';
import { runNow, sortSteps, stepSize, type Steps } from './slices';

export type LibraryFilter = 'all' | 'installed' | 'not-installed' | 'updates';
export type LibrarySort = 'recent' | 'name';
export type Tone = 'good' | 'warn' | 'info' | '';

/** The store's answers about one game, as the library list reads them. */
export interface GameView {
  running: boolean;
  /** A stop of the running game is under way (also one a closed launcher left for this start to finish). */
  stopping?: boolean;
  conflict: boolean;
  job: Pick<Job, 'status' | 'kind' | 'progress'> | undefined;
  update: ChannelBuild | null;
  installed: Pick<InstalledGame, 'version'> | undefined;
  offline: boolean;
}

export const libraryFilters: readonly { id: LibraryFilter; label: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'installed', label: 'Installed' },
  { id: 'not-installed', label: 'Not installed' },
  { id: 'updates', label: 'Updates' },
];

export function libraryStatus(g: GameView): { text: string; tone: Tone } {
  if (g.running && g.stopping) return { text: 'Stopping…', tone: 'info' };
  if (g.running) return { text: 'Playing now', tone: 'good' };
  if (g.conflict) return { text: 'Saves need a decision', tone: 'warn' };
  if (g.job?.status === 'paused') return { text: 'Download paused', tone: 'warn' };
  if (g.job?.status === 'queued') return { text: 'Waiting to download', tone: 'info' };
  if (g.job) {
    const percent = jobPercent(g.job);
    if (percent === null) return { text: 'Getting ready…', tone: 'info' };
    return { text: `${g.job.kind === 'update' ? 'Updating' : 'Downloading'} ${Math.floor(percent)}%`, tone: 'info' };
  }
  if (g.update) return { text: 'Update available', tone: 'info' };
  if (g.installed && g.offline) return { text: 'Installed · plays offline', tone: 'good' };
  if (g.installed) return { text: `Installed · ${g.installed.version}`, tone: 'good' };
  return { text: 'Not installed', tone: '' };
}

/** A game's play time in words. A play under way, or one whose time isn't reported yet, has none
 *  counted while it is already the last played: such a game isn't "Not played yet". */
export function playedTime(total: number | null | undefined, lastPlayedAt: string | null | undefined, running: boolean): string {
  if ((total ?? 0) > 0) return formatPlaytime(total);
  if (running) return 'First play under way';
  return lastPlayedAt ? 'No time counted yet' : formatPlaytime(total);
}

/** The card's play time line. */
export function playtimeLine(
  playtime: { totalSeconds?: number | null; lastPlayedAt?: string | null } | null | undefined,
  running: boolean,
): string {
  const time = playedTime(playtime?.totalSeconds, playtime?.lastPlayedAt, running);
  return playtime?.lastPlayedAt ? `${time} · last played ${formatAgo(playtime.lastPlayedAt)}` : time;
}

export type LibraryAction =
  | { kind: 'playing' }
  | { kind: 'stopping' }
  | { kind: 'download' }
  | { kind: 'update'; version: string; enabled: boolean }
  | { kind: 'play' }
  | { kind: 'install'; enabled: boolean };

export function libraryAction(g: GameView): LibraryAction {
  if (g.running) return { kind: g.stopping ? 'stopping' : 'playing' };
  if (g.job) return { kind: 'download' };
  if (g.update) return { kind: 'update', version: g.update.version, enabled: !g.offline };
  if (g.installed) return { kind: 'play' };
  return { kind: 'install', enabled: !g.offline };
}

export function keptByFilter(filter: LibraryFilter, g: Pick<GameView, 'installed' | 'update'>): boolean {
  if (filter === 'installed') return g.installed !== undefined;
  if (filter === 'not-installed') return g.installed === undefined;
  if (filter === 'updates') return g.update !== null;
  return true;
}

// One collator for every comparison: asking the engine for a comparison by locale per pair costs
// far more on a library of many thousands of games.
const collator = new Intl.Collator();

// Titles of ASCII letters, digits and spaces only: the collator orders two such titles, when they differ
// other than in case, as their lower-case texts compare (space, then digits, then letters), which costs
// a small part of its own comparison. Any other pair goes to the collator.
const plainTitle = /^[A-Za-z0-9 ]*$/;
export const isPlain = (title: string): boolean => plainTitle.test(title);

/** Compares titles as the collator does, `aPlain` and `bPlain` whether they are `isPlain`. */
export function compareTitles(a: string, aPlain: boolean, b: string, bPlain: boolean): number {
  if (aPlain && bPlain) {
    const n = Math.min(a.length, b.length);
    for (let i = 0; i < n; i++) {
      let x = a.charCodeAt(i);
      let y = b.charCodeAt(i);
      // A to Z as a to z.
      if (x <= 90 && x >= 65) x += 32;
      if (y <= 90 && y >= 65) y += 32;
      if (x !== y) return x - y;
    }
    if (a.length !== b.length) return a.length - b.length;
  }
  return collator.compare(a, b);
}

const lastPlayed = (e: LibraryEntry): number => {
  const at = e.playtime?.lastPlayedAt;
  const time = at ? new Date(at).getTime() : 0;
  return Number.isNaN(time) ? 0 : time;
};

/** The entries in both orders: by title, and the last played first (then by title). The titles are
 *  compared for the first order only, the second compares places in it; each date is read once. */
export function* orderSteps(entries: readonly LibraryEntry[]): Steps<Record<LibrarySort, LibraryEntry[]>> {
  const titled: { entry: LibraryEntry; title: string; plain: boolean }[] = [];
  for (let i = 0; i < entries.length; i++) {
    const entry = entries[i]!;
    titled.push({ entry, title: entry.game.title, plain: isPlain(entry.game.title) });
    if (i % stepSize === stepSize - 1) yield;
  }
  const named = yield* sortSteps(titled, (a, b) => compareTitles(a.title, a.plain, b.title, b.plain));
  const keyed: { entry: LibraryEntry; rank: number; time: number }[] = [];
  for (let rank = 0; rank < named.length; rank++) {
    const entry = named[rank]!.entry;
    keyed.push({ entry, rank, time: lastPlayed(entry) });
    if (rank % stepSize === stepSize - 1) yield;
  }
  const recent = yield* sortSteps(keyed, (a, b) => b.time - a.time || a.rank - b.rank);
  return { name: keyed.map((k) => k.entry), recent: recent.map((k) => k.entry) };
}

/** The entries in the chosen order; a new list. */
export function sortedEntries(entries: readonly LibraryEntry[], sort: LibrarySort): LibraryEntry[] {
  return runNow(orderSteps(entries))[sort];
}

/** The entries' titles as a search compares them (`searchKey`), in their order: made once per list
 *  rather than at every key typed into the search. */
export const titleKeys = (entries: readonly LibraryEntry[]): string[] => entries.map((e) => searchKey(e.game.title));

/** The entries, in their order, that the search and the filter keep; `keys` gives `titleKeys` of the
 *  entries, asked only by a search (the first screen of a large library need not wait for it). The view
 *  of a game is asked only when the filter needs it. */
export function keptEntries(
  entries: readonly LibraryEntry[],
  filter: LibraryFilter,
  search: string,
  view: (slug: string) => Pick<GameView, 'installed' | 'update'>,
  keys: () => readonly string[] = () => titleKeys(entries),
): LibraryEntry[] {
  const q = searchKey(search).trim();
  if (q === '' && filter === 'all') return entries as LibraryEntry[];
  const titles = q === '' ? [] : keys();
  return entries.filter(
    (e, i) =>
      (q === '' || titles[i]!.includes(q)) && (filter === 'all' || keptByFilter(filter, view(e.game.slug))),
  );
}
