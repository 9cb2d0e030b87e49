// What a library card says and offers, and which entries the list shows, from the store's view
// of one game. Pure functions of that view, so every row of the rules can be tested alone.
import type { ChannelBuild, InstalledGame, Job, LibraryEntry } from './host/records';
import { jobPercent } from './jobs';

export type LibraryFilter = 'all' | 'installed' | 'not-installed' | 'updates';
export type LibrarySort = 'recent' | 'name';
export type Tone = 'good' | 'warn' | 'info' | '';

/** The store's answers about one game, as the library list reads them. */
export interface GameView {
  running: boolean;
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

export type LibraryAction =
  | { kind: 'playing' }
  | { kind: 'download' }
  | { kind: 'update'; version: string; enabled: boolean }
  | { kind: 'play' }
  | { kind: 'install'; enabled: boolean };

export function libraryAction(g: GameView): LibraryAction {
  if (g.running) return { kind: 'playing' };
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

const lastPlayed = (e: LibraryEntry): number => {
  const at = e.playtime?.lastPlayedAt;
  const time = at ? new Date(at).getTime() : 0;
  return Number.isNaN(time) ? 0 : time;
};
const byTitle = (a: LibraryEntry, b: LibraryEntry) => a.game.title.localeCompare(b.game.title);

export function shownEntries(
  entries: readonly LibraryEntry[],
  filter: LibraryFilter,
  search: string,
  sort: LibrarySort,
  view: (slug: string) => Pick<GameView, 'installed' | 'update'>,
): LibraryEntry[] {
  const q = search.trim().toLowerCase();
  const kept = entries.filter(
    (e) => (q === '' || e.game.title.toLowerCase().includes(q)) && keptByFilter(filter, view(e.game.slug)),
  );
  return kept.sort(sort === 'name' ? byTitle : (a, b) => lastPlayed(b) - lastPlayed(a) || byTitle(a, b));
}
