// The page's one store: what the native side last said, and the user actions that change it, so
// every view shows the same feedback. Refreshes never reject and never toast; a failed one keeps
// the last value. Actions report their failures as toasts and answer false or null.
import { untrack } from 'svelte';
import {
  accountApi,
  accountEvents,
  downloadsApi,
  playApi,
  settingsApi,
  updateApi,
  updateCommands,
  type Unlisten,
} from './host/bridge';
import { errorCode, errorMessage, toastError } from './host/errors';
import type * as R from './host/records';
import { withSavedPictures } from './host/records';
import { isolate } from './bidi';
import { clampText, formatBytes, pickPlatform, titleFromSlug, titleLimit } from './format';
import { jobFailureText, toastJobError } from './job-errors';
import { orderSteps, type LibrarySort } from './library';
import { playKey } from './play-news';
import { SettingsSaves } from './settings-saves';
import { runInSlices, runNow, stepSize, type Steps } from './slices';
import { announcer, tenthStep } from './announcer.svelte';
import { toasts } from './toasts.svelte';

export interface UpdateRecord {
  status: R.UpdateStatus | null;
  state: R.UpdateStateEvent['state'] | null;
  progress: R.UpdateProgress | null;
  error: string | null;
  /** What the launcher was doing when it reported the failure in `error`: a check, a download or an install. */
  failedWhile: R.UpdateStateEvent['state'] | null;
  /** The user chose "Later" in the banner. */
  dismissed: boolean;
  /** A download or install started from the page is under way. */
  busy: boolean;
}

/** A launch under way, as the page knows it. */
export interface LaunchUnderWay {
  /** The store was not known to be out of reach when the launch began, so the launch waits for its
   *  answers: the launch's requests go on waiting however the reachability changes meanwhile. */
  checks: boolean;
  /** The player chose to go on without the store's answers. */
  hurried: boolean;
  /** How far the game's cloud save has come down, while it does. */
  saveDownload?: { done: number; total: number };
}

/** A game's job asked for: the game, the kind, the failure's prefix, the command, and the words said once
 *  it is queued. */
type JobAsk = [
  slug: string,
  kind: R.JobKind,
  prefix: string,
  call: () => Promise<R.Job | null | undefined>,
  started?: string,
];

export interface LibraryError {
  code: string;
  message: string;
}

export const openJobStatuses: readonly R.JobStatus[] = ['queued', 'running', 'paused'];

// The states of "download:state" after which a job has ended.
const endedStates: readonly R.DownloadStateEvent['state'][] = ['done', 'failed', 'cancelled'];

// The states after which the words said as a job is queued are no longer true: a download's once it
// installs (an update checks files before it downloads, too), every job's once it has ended.
const pastStart = (kind: R.JobKind): readonly R.DownloadStateEvent['state'][] =>
  kind === 'install' || kind === 'update' ? [...endedStates, 'installing'] : endedStates;

const freshUpdate = (): UpdateRecord => ({
  status: null,
  state: null,
  progress: null,
  error: null,
  failedWhile: null,
  dismissed: false,
  busy: false,
});

const blank = (text: string | null | undefined): boolean => !text || text.trim() === '';

function firstBy<T>(items: readonly T[], key: (item: T) => string): Map<string, T> {
  const map = new Map<string, T>();
  for (const item of items) {
    const k = key(item);
    if (!map.has(k)) map.set(k, item);
  }
  return map;
}

/** A library answer's games by slug (the first with a slug wins, as a search from the front would find it)
 *  and in each order the list offers, and the titles of the games an earlier index held that this one
 *  doesn't. */
interface LibraryIndex {
  answer: R.Cached<R.LibraryResponse> | null;
  bySlug: Map<string, R.LibraryEntry>;
  orders: Record<LibrarySort, R.LibraryEntry[]>;
  left: Record<string, string>;
}

function* indexSteps(answer: R.Cached<R.LibraryResponse> | null, before?: LibraryIndex): Steps<LibraryIndex> {
  const items = answer?.data?.items ?? [];
  const bySlug = new Map<string, R.LibraryEntry>();
  for (let i = 0; i < items.length; i++) {
    const entry = items[i]!;
    if (!bySlug.has(entry.game.slug)) bySlug.set(entry.game.slug, entry);
    if (i % stepSize === stepSize - 1) yield;
  }
  const left: Record<string, string> = {};
  let i = 0;
  for (const [slug, entry] of before?.bySlug ?? []) {
    if (!bySlug.has(slug)) left[slug] = entry.game.title;
    if (++i % stepSize === 0) yield;
  }
  const orders = yield* orderSteps(items);
  return { answer, bySlug, orders, left };
}

/** A cloud save coming down before a launch, in words. */
export function saveDownloadNote(download: { done: number; total: number }): string {
  return `Bringing down the cloud save before the game starts: ${formatBytes(download.done)} of ${formatBytes(download.total)}…`;
}

/** The save download as told to a screen reader: in tenths, no finer than an install's progress. */
export function saveDownloadSpoken(download: { done: number; total: number }): string {
  return `Bringing down the cloud save before the game starts: ${tenthStep(download.done, download.total) * 10}% of ${formatBytes(download.total)}…`;
}

export class LauncherState {
  status = $state<R.AccountStatus | null>(null);
  settings = $state<R.Settings | null>(null);
  // Replaced whole by every answer and never changed in place, so it is not made deeply observable:
  // a library of 100,000 games would otherwise get a watcher per member of every entry.
  library = $state.raw<R.Cached<R.LibraryResponse> | null>(null);
  libraryError = $state<LibraryError | null>(null);
  libraryLoaded = $state(false);
  installed = $state<R.InstalledGame[]>([]);
  queue = $state<R.Job[]>([]);
  running = $state<R.RunningGame[]>([]);
  conflicts = $state<Record<string, R.SaveConflictInfo>>({});
  /** Why a game's last launch was held by a restore that can't be finished, until the player chooses. */
  restoreWaiting = $state<Record<string, string>>({});
  playTicks = $state<Record<string, number>>({});
  titles = $state<Record<string, string>>({});
  signingIn = $state(false);
  update = $state<UpdateRecord>(freshUpdate());
  /** Games whose claim is under way, wherever it was started from. */
  claiming = $state<Record<string, true>>({});
  /** Bumped at every account event: a view that shows a saved copy asks again, as the store may answer. */
  accountTicks = $state(0);
  /** Games whose launch is under way, wherever Play was pressed. */
  launching = $state<Record<string, LaunchUnderWay>>({});
  // How many views show each game's launch in place (a game page, a library card, a store page); the
  // frame shows the rest. The page's root announces every one, once.
  #launchShown = $state<Record<string, number>>({});
  /** Games whose interrupted install or update the launcher's start is putting back. */
  rollingBack = $state.raw<string[]>([]);

  started = false;
  // The launches on their way, which a second Play of the same game joins. Their failure is told once, by
  // the launch's own answer.
  #launches = new Map<string, Promise<R.LaunchResult | null>>();
  // The claims on their way, which a second ask for the same game joins.
  #claims = new Map<string, Promise<boolean>>();
  unlisten: Promise<Unlisten>[] = [];
  // The library command on its way, which every ask made meanwhile shares: the answer is megabytes
  // for a large library, so it is asked for once.
  #libraryAsk: Promise<void> | null = null;
  // Bumped when the person signs out, so an answer still on its way for the last one is dropped.
  #libraryEra = 0;
  // Actions under way that load the library themselves once the host has answered them: the account
  // events they cause refresh only the status.
  #accountActions = 0;
  // Bumped by every roll-back event: an answer asked for before it may be older, and is dropped.
  #rollingBackEra = 0;
  // The last "download:state" of each game, numbered: a job's state may come before the answer of the
  // command that queued it (a build refused at once fails first), and what the page says follows it.
  #downloadSaid = new Map<string, { n: number; state: R.DownloadStateEvent['state'] }>();
  #downloadSaidCount = 0;
  // The toast saying a game's job has started, taken back once the launcher says the job failed.
  #startedToasts = new Map<string, number>();
  // Games the player asked to stop here, until their exit is heard.
  #stopsAsked = new Set<string>();
  // Games whose page asked "Stop …?" when they ended: the end answers the question.
  #stopQuestions = new Set<string>();
  // Games whose page is open to put a save conflict to the player (a count of the views).
  #conflictShown = new Map<string, number>();
  // The kind of job each game's command on its way asks for, set before the command is called: the job's
  // end may be said before the ask below is in `#enqueues`.
  #enqueuing = new Map<string, R.JobKind>();
  // Each game's job asked for and not yet answered, which a second ask for the same job joins.
  #enqueues = new Map<string, { kind: R.JobKind; ask: Promise<R.Job | null> }>();
  #settingsSaves = new SettingsSaves({
    get: () => settingsApi.get(),
    change: (changes) => settingsApi.change(changes),
    show: (settings) => (this.settings = settings),
    failed: (what, error) => toastError(`Couldn't save ${what}.`, error),
  });

  get signedIn(): boolean {
    return this.status?.signedIn ?? false;
  }
  get offline(): boolean {
    return this.status !== null && !this.status.online;
  }
  /** Signed in, and Tarvel ID can't renew the sign-in right now (offline mode asks it nothing). */
  get signInUnreachable(): boolean {
    return this.signedIn && !this.status!.offlineMode && this.status!.signInReachable === false;
  }
  /** Offline mode is on: the one thing that stops a sign-in before it is tried. */
  get offlineMode(): boolean {
    return this.status?.offlineMode ?? false;
  }
  get entries(): R.LibraryEntry[] {
    return this.library?.data?.items ?? [];
  }

  // Made a slice at a time for each answer before it is shown; a library set by other means is indexed
  // at once.
  #index = $state.raw<LibraryIndex | null>(null);
  #libraryIndex = $derived(
    this.#index !== null && this.#index.answer === this.library ? this.#index : runNow(indexSteps(this.library)),
  );

  // The lookups below are asked once per game by lists of every game, so they go by key, not by
  // search. The first element with a key wins, as a search from the front would find it.
  #installedBySlug = $derived(firstBy(this.installed, (g) => g.gameSlug));
  #openJobBySlug = $derived(
    firstBy(
      this.queue.filter((j) => openJobStatuses.includes(j.status)),
      (j) => j.gameSlug,
    ),
  );
  #runningSlugs = $derived(new Set(this.running.map((g) => g.gameSlug)));
  #rollingBackSlugs = $derived(new Set(this.rollingBack));

  // ---- lookups ----

  title(slug: string): string {
    return clampText(this.titles[slug] ?? this.entry(slug)?.game.title ?? titleFromSlug(slug), titleLimit);
  }
  /** The game's title as it stands inside a sentence of the page's own (`isolate`). */
  named(slug: string): string {
    return isolate(this.title(slug));
  }
  entry(slug: string): R.LibraryEntry | undefined {
    return this.#libraryIndex.bySlug.get(slug);
  }
  /** The library's games in `sort`'s order. */
  ordered(sort: LibrarySort): R.LibraryEntry[] {
    return this.#libraryIndex.orders[sort];
  }
  installedOf(slug: string): R.InstalledGame | undefined {
    return this.#installedBySlug.get(slug);
  }
  openJob(slug: string): R.Job | undefined {
    return this.#openJobBySlug.get(slug);
  }
  isRunning(slug: string): boolean {
    return this.#runningSlugs.has(slug);
  }
  isRollingBack(slug: string): boolean {
    return this.#rollingBackSlugs.has(slug);
  }
  channelsOf(
    entry: R.LibraryEntry | undefined,
    installed?: R.InstalledGame,
  ): { platform: string | null; channels: R.ChannelBuild[] } {
    const offered = entry?.channels ?? {};
    const platform = installed ? installed.platform : pickPlatform(Object.keys(offered));
    const channels = platform ? (offered[platform as R.PlatformId] ?? []) : [];
    return { platform, channels };
  }
  updateFor(slug: string): R.ChannelBuild | null {
    const installed = this.installedOf(slug);
    const entry = this.entry(slug);
    if (!installed || !entry) return null;
    const build = this.channelsOf(entry, installed).channels.find((c) => c.channel === installed.channel);
    return build && build.buildId !== installed.buildId ? build : null;
  }

  // ---- life cycle ----

  start(): void {
    if (this.started) return;
    this.started = true;
    this.unlisten = [
      updateApi.onState((p) => this.#onUpdateState(p)),
      updateCommands.onProgress((p) => (this.update.progress = p)),
      downloadsApi.onProgress((p) => this.#onDownloadProgress(p)),
      downloadsApi.onState((p) => this.#onDownloadState(p)),
      downloadsApi.onRollingBack((p) => {
        this.#rollingBackEra++;
        this.rollingBack = p.gameSlugs;
      }),
      playApi.onState((p) => this.#onPlayState(p)),
      playApi.onSaveConflict((p) => {
        this.conflicts[p.gameSlug] = p.conflict;
        // The game's page, showing, puts the choice itself (its dialog opens): told once, there.
        if (this.#conflictShown.has(p.gameSlug)) return;
        // Another account's saves here are a choice to make, not a clash: it is said as such.
        if (p.conflict.otherAccount) {
          toasts.push(
            `${this.named(p.gameSlug)}: the saves on this computer are another account's. ` +
              'Open the game to choose which saves you play on; theirs are kept for them.',
            'info',
            0,
          );
        } else {
          toasts.push(
            `${this.named(p.gameSlug)}: the saves on this computer and in the cloud both changed. ` +
              'Open the game to choose which to keep.',
            'error',
          );
        }
      }),
      playApi.onSaves((p) => {
        if (p.outcome && p.outcome.kind !== 'conflict') delete this.conflicts[p.gameSlug];
        this.tick(p.gameSlug);
      }),
      playApi.onSession((p) => this.tick(p.gameSlug)),
      playApi.onSaveDownload((p) => {
        const launch = this.launching[p.gameSlug];
        if (launch) launch.saveDownload = { done: p.bytesDone, total: p.bytesTotal };
      }),
      settingsApi.onChanged(() => void this.refreshSettings()),
      accountEvents.onState((p) => void this.#onAccountState(p)),
    ];
    // A subscription the host refuses is simply absent.
    for (const p of this.unlisten) p.catch(() => {});
    void this.refreshStatus().then(() => this.refreshLibrary());
    void this.refreshSettings();
    void this.refreshInstalled();
    void this.refreshQueue();
    void this.refreshRollingBack();
    void this.refreshRunning();
    void this.refreshUpdate();
  }

  reset(): void {
    for (const p of this.unlisten) {
      p.then((stop) => stop()).then(undefined, () => {});
    }
    this.unlisten = [];
    this.started = false;
    this.status = null;
    this.settings = null;
    this.#settingsSaves.clear();
    this.library = null;
    this.libraryError = null;
    this.libraryLoaded = false;
    this.installed = [];
    this.queue = [];
    this.running = [];
    this.conflicts = {};
    this.restoreWaiting = {};
    this.playTicks = {};
    this.titles = {};
    this.signingIn = false;
    this.update = freshUpdate();
    this.claiming = {};
    this.launching = {};
    this.#launches.clear();
    this.#enqueues.clear();
    this.#stopsAsked.clear();
    this.#stopQuestions.clear();
    this.accountTicks = 0;
    this.rollingBack = [];
  }

  tick(slug: string): void {
    this.playTicks[slug] = (this.playTicks[slug] ?? 0) + 1;
  }

  // ---- reactions ----

  async #onAccountState(p?: R.AccountStateEvent): Promise<void> {
    const acting = this.#accountActions > 0;
    this.accountTicks++;
    if (p?.signedOutBecause) toasts.push(p.signedOutBecause, 'error');
    const before = this.status?.person?.sub ?? null;
    await this.refreshStatus();
    // Save decisions and downloads are the signed-in person's: another person's are not shown.
    if ((this.status?.person?.sub ?? null) !== before) {
      this.conflicts = {};
      void this.refreshQueue();
    }
    if (!acting && this.#accountActions === 0) await this.refreshLibrary();
  }

  #onUpdateState(p: R.UpdateStateEvent): void {
    const before = this.update.state;
    this.update.state = p.state;
    this.update.error = p.state === 'failed' ? p.error : null;
    this.update.failedWhile = p.state === 'failed' ? before : null;
    if (p.state === 'available' || p.state === 'ready-to-install') void this.refreshUpdate();
  }

  #onDownloadProgress(p: R.DownloadProgressEvent): void {
    const job = this.queue.find((j) => j.gameSlug === p.gameSlug && j.status === 'running');
    if (!job) return;
    // Getting ready counts no bytes: bytes counted mean the download began, whose event may have come
    // before the queue's answer that says so.
    const phase = job.progress?.phase ?? 'downloading';
    job.progress = {
      phase: phase === 'preparing' && p.bytesTotal > 0 ? 'downloading' : phase,
      bytesDone: p.bytesDone,
      bytesTotal: p.bytesTotal,
      bytesPerSecond: p.bytesPerSecond,
      etaSeconds: p.bytesPerSecond > 0 ? Math.max(0, p.bytesTotal - p.bytesDone) / p.bytesPerSecond : null,
    };
  }

  #onDownloadState(p: R.DownloadStateEvent): void {
    this.#downloadSaid.set(p.gameSlug, { n: ++this.#downloadSaidCount, state: p.state });
    this.#enterPhase(p);
    // A job that failed or was cancelled takes back the word that it started; one done adds its own.
    if (p.state === 'failed' || p.state === 'cancelled') this.#takeBackStarted(p.gameSlug);
    // The queue as it is now tells what finished; the refresh below replaces it. A job may end before
    // the command that queued it has answered (its kind is the command's), or before the event that
    // says so, once the queue asked meanwhile holds it ended (its kind is the game's last job's).
    const kind = this.openJob(p.gameSlug)?.kind ?? this.#enqueuing.get(p.gameSlug) ?? this.#lastJobOf(p.gameSlug)?.kind;
    void this.refreshQueue();
    if (p.state === 'done' || p.state === 'failed' || p.state === 'cancelled') void this.refreshInstalled();
    const title = this.named(p.gameSlug);
    if (p.state === 'failed') {
      toasts.push(`${title}: ${blank(p.error) ? 'the download failed.' : jobFailureText(p.error!)}`, 'error');
    } else if (p.state === 'done' && (kind === 'install' || kind === 'update')) {
      toasts.push(`${title} is ready to play.`, 'success');
    } else if (p.state === 'done' && kind === 'uninstall') {
      toasts.push(`${title} is uninstalled.`, 'success');
    }
  }

  // A job's next phase starts counting its own bytes: the running job takes it at once rather than show
  // the new phase's bytes under the last one's name until the queue's answer.
  #enterPhase(p: R.DownloadStateEvent): void {
    if (p.state !== 'verifying' && p.state !== 'installing') return;
    const job = this.queue.find((j) => j.gameSlug === p.gameSlug && j.status === 'running');
    if (!job) return;
    const phase = p.state === 'verifying' ? 'verifying' : job.kind === 'uninstall' ? 'uninstalling' : 'installing';
    if (job.progress?.phase === phase) return;
    job.progress = { phase, bytesDone: 0, bytesTotal: 0, bytesPerSecond: 0, etaSeconds: null };
  }

  /** Whether the launcher's last word on `slug`'s job is that it ended: a queue answer asked before that
   *  may still show the job under way. */
  jobEnded(slug: string): boolean {
    const said = this.#downloadSaid.get(slug);
    return said !== undefined && endedStates.includes(said.state);
  }

  /** The player asks to stop `slug` here (false: the stop failed): the code its end then carries is no news. */
  stopAsked(slug: string, asked = true): void {
    if (asked) this.#stopsAsked.add(slug);
    else this.#stopsAsked.delete(slug);
  }

  /** The page asks whether to stop `slug` (false: it asks no more while the game still runs). An end
   *  while it asks, or before the event of an end that closed the question, is said as its answer. */
  stopQuestion(slug: string, open = true): void {
    if (open) this.#stopQuestions.add(slug);
    else this.#stopQuestions.delete(slug);
  }

  #onPlayState(p: R.PlayStateEvent): void {
    void this.refreshRunning();
    if (p.state === 'failed' && this.launching[p.gameSlug] === undefined) {
      toasts.push(`${this.named(p.gameSlug)} couldn't start. ${p.error ?? ''}`.trim(), 'error');
    }
    else if (p.state === 'exited') {
      this.#tellEnd(p);
      this.tick(p.gameSlug);
    }
  }

  // A game's end is said once, by its event, when it has happened: a stop's as the stop's end (or what
  // the stop had to leave running), whoever is signed in; a code or what was left as a toast; a plain
  // end to the announcer alone, Play coming back in view. After the player's own stop, the code the stop
  // gave the game is no news.
  #tellEnd(p: R.PlayStateEvent): void {
    const slug = p.gameSlug;
    const asked = this.#stopsAsked.delete(slug);
    const questioned = this.#stopQuestions.delete(slug);
    const stopped = asked || (this.running.find((g) => g.gameSlug === slug)?.stopping ?? false);
    const named = this.named(slug);
    const code = p.error !== null && /^The game exited with code -?\d+\.$/.test(p.error);
    announcer.forget(playKey(slug));
    if (stopped) {
      toasts.push(p.error && !code ? `${named} has ended. ${p.error}` : `${named} has stopped.`, 'info');
    } else if (questioned && (!p.error || code)) {
      // The answer to the question the page was asking; how the game quit (its code) is no news then.
      toasts.push(`${named} has already stopped.`, 'info');
    } else if (p.error) {
      toasts.push(`${named} has ended. ${p.error}`, 'error');
    } else {
      announcer.announce(`${named} has ended.`, 'polite', { key: playKey(slug) });
    }
  }

  // ---- refreshes ----

  async refreshStatus(): Promise<void> {
    try {
      this.status = (await accountApi.status()) ?? null;
    } catch {
      // keeps the last status
    }
  }

  /** Asks while an answer is on its way share that answer. */
  refreshLibrary(): Promise<void> {
    if (this.status && !this.status.signedIn) {
      this.#libraryEra++;
      this.#libraryAsk = null;
      this.library = null;
      this.libraryError = null;
      this.libraryLoaded = true;
      return Promise.resolve();
    }
    if (!this.#libraryAsk) {
      const ask = this.#loadLibrary().finally(() => {
        if (this.#libraryAsk === ask) this.#libraryAsk = null;
      });
      this.#libraryAsk = ask;
    }
    return this.#libraryAsk;
  }

  async #loadLibrary(): Promise<void> {
    const era = this.#libraryEra;
    try {
      const asked = await accountApi.library();
      const answer = asked ? withSavedPictures(asked) : null;
      if (era !== this.#libraryEra) return;
      const index = await runInSlices(indexSteps(answer, this.#libraryIndex));
      if (era !== this.#libraryEra) return;
      this.#index = index;
      this.library = answer;
      this.libraryError = null;
      // The library's titles hold over those a store page gave before; the games that left it keep theirs.
      const titles: Record<string, string> = { ...index.left };
      for (const [slug, title] of Object.entries(this.titles)) if (!index.bySlug.has(slug)) titles[slug] = title;
      this.titles = titles;
    } catch (error) {
      if (era !== this.#libraryEra) return;
      this.libraryError = { code: errorCode(error) ?? 'error', message: errorMessage(error) };
    }
    this.libraryLoaded = true;
  }

  /** Runs an account action that loads the library itself, so its events don't load it again. */
  async #accountAction<T>(action: () => Promise<T>): Promise<T> {
    this.#accountActions++;
    try {
      return await action();
    } finally {
      this.#accountActions--;
    }
  }

  async refreshSettings(): Promise<void> {
    try {
      const answer = await settingsApi.get();
      this.settings = answer ? this.#settingsSaves.received(answer) : null;
    } catch {
      // keeps the last settings
    }
  }

  async refreshInstalled(): Promise<void> {
    try {
      this.installed = (await downloadsApi.installedGames()) ?? [];
    } catch {
      // keeps the last list
    }
  }

  async refreshQueue(): Promise<void> {
    const asked = this.#downloadSaidCount;
    try {
      this.queue = this.#withNewerProgress((await downloadsApi.queue()) ?? [], asked);
    } catch {
      // keeps the last queue
    }
  }

  // A queue answer asked before a game's last download event shows that game's running job as it was
  // then (a phase it has left): the job keeps the progress the events since have given it.
  #withNewerProgress(answer: R.Job[], asked: number): R.Job[] {
    if (this.#downloadSaidCount === asked) return answer;
    return answer.map((j) => {
      const said = this.#downloadSaid.get(j.gameSlug);
      if (j.status !== 'running' || !said || said.n <= asked) return j;
      const mine = this.queue.find((k) => k.id === j.id && k.status === 'running');
      return mine?.progress ? { ...j, progress: mine.progress } : j;
    });
  }

  /** For a page loaded after the roll-back began, whose events it missed. */
  async refreshRollingBack(): Promise<void> {
    const era = this.#rollingBackEra;
    try {
      const slugs = (await downloadsApi.rollingBack()) ?? [];
      if (era === this.#rollingBackEra) this.rollingBack = slugs;
    } catch {
      // keeps the last list
    }
  }

  async refreshRunning(): Promise<void> {
    try {
      this.running = (await playApi.running()) ?? [];
    } catch {
      // keeps the last list
    }
  }

  async refreshUpdate(): Promise<void> {
    try {
      this.update.status = (await updateCommands.status()) ?? null;
    } catch {
      // keeps the last status
    }
  }

  // ---- actions ----

  /**
   * Shows a change of settings at once and saves it after the changes made before it, so none undoes
   * another. Answers false, once nothing is left to save, if a save failed meanwhile (it was said).
   */
  saveSettings(patch: Partial<R.Settings>, what: string): Promise<boolean> {
    return this.#settingsSaves.save(patch, what);
  }

  async signIn(): Promise<boolean> {
    this.signingIn = true;
    try {
      return await this.#accountAction(async () => {
        try {
          await accountApi.signIn();
        } catch (error) {
          if (errorCode(error) !== 'sign-in-cancelled') toastError("Couldn't sign in.", error);
          return false;
        }
        await this.refreshStatus();
        await this.refreshLibrary();
        const name = this.status?.person?.name;
        toasts.push(name ? `Signed in as ${isolate(name)}.` : 'Signed in.', 'success');
        return true;
      });
    } finally {
      this.signingIn = false;
    }
  }

  async cancelSignIn(): Promise<void> {
    try {
      await accountApi.cancelSignIn();
    } finally {
      this.signingIn = false;
    }
  }

  signOut(): Promise<void> {
    return this.#accountAction(async () => {
      try {
        await accountApi.signOut();
        await this.refreshStatus();
        await this.refreshLibrary();
        toasts.push('Signed out.', 'info');
      } catch (error) {
        toastError("Couldn't sign out.", error);
      }
    });
  }

  /** "Try again": the host asks the store (and Tarvel ID, when it failed) at once, then the library is
   *  loaded again. */
  async reconnect(): Promise<void> {
    try {
      const answer = await accountApi.reconnect();
      if (answer) this.status = answer;
    } catch {
      await this.refreshStatus();
    }
    await this.refreshLibrary();
  }

  /** Claims a free game; an ask while its claim is on its way joins it. True once the game is owned. */
  claim(slug: string): Promise<boolean> {
    const under = this.#claims.get(slug);
    if (under) return under;
    this.claiming[slug] = true;
    const ask = this.#claim(slug).finally(() => {
      this.#claims.delete(slug);
      delete this.claiming[slug];
    });
    this.#claims.set(slug, ask);
    return ask;
  }

  async #claim(slug: string): Promise<boolean> {
    const title = this.named(slug);
    try {
      await accountApi.claim(slug);
      await this.refreshLibrary();
      toasts.push(`${title} is in your library.`, 'success');
      return true;
    } catch (e) {
      return this.#claimFailed(slug, title, e);
    }
  }

  // No answer is no refusal: the store may have claimed the game all the same, so the library is asked
  // again before anything is said.
  async #claimFailed(slug: string, title: string, e: unknown): Promise<boolean> {
    if (errorCode(e) !== 'network') {
      toastError(`Couldn't claim ${title}.`, e);
      return false;
    }
    await this.refreshLibrary();
    if (this.entry(slug)) {
      toasts.push(`${title} is in your library.`, 'success');
      return true;
    }
    toasts.push(
      `The store didn't answer, so it isn't known whether ${title} was claimed. Your library will show it once the store answers.`,
      'info',
    );
    return false;
  }

  setOfflineMode(on: boolean): Promise<void> {
    return this.#accountAction(async () => {
      try {
        const answer = await accountApi.setOfflineMode(on);
        if (answer) this.status = answer;
        await this.refreshLibrary();
      } catch (error) {
        toastError(on ? "Couldn't turn on offline mode." : "Couldn't go back online.", error);
      }
    });
  }

  async enqueue(prefix: string, call: () => Promise<R.Job | null | undefined>): Promise<R.Job | null> {
    try {
      const job = await call();
      await this.refreshQueue();
      return job ?? null;
    } catch (error) {
      toastJobError(prefix, error);
      return null;
    }
  }

  /**
   * Queues a game's job; with `started`, says it once the job is queued, unless the launcher has already
   * said that the job went past those words, and takes it back when the launcher says later that it failed. An ask while
   * the same job's ask is on its way joins it; one the launcher finds already queued is answered with
   * that job, as the first ask was, and nothing is said again.
   */
  #enqueueFor(...ask: JobAsk): Promise<R.Job | null> {
    const [slug, kind] = ask;
    const under = this.#enqueues.get(slug);
    if (under?.kind === kind) return under.ask;
    const asked = this.#queueJob(...ask).finally(() => {
      if (this.#enqueues.get(slug)?.ask === asked) this.#enqueues.delete(slug);
    });
    this.#enqueues.set(slug, { kind, ask: asked });
    return asked;
  }

  async #queueJob(...[slug, kind, prefix, call, started]: JobAsk): Promise<R.Job | null> {
    const before = this.#downloadSaidCount;
    this.#enqueuing.set(slug, kind);
    let job: R.Job | null;
    let again = false;
    try {
      job = await this.enqueue(prefix, async () => {
        try {
          return await call();
        } catch (error) {
          if (errorCode(error) !== 'already-queued') throw error;
          await this.refreshQueue();
          const open = this.openJob(slug);
          if (open?.kind !== kind) throw error;
          again = true;
          return open;
        }
      });
    } finally {
      this.#enqueuing.delete(slug);
    }
    if (job && started && !again) {
      const said = this.#downloadSaid.get(slug);
      if (!said || said.n <= before || !pastStart(kind).includes(said.state)) {
        this.#takeBackStarted(slug);
        this.#startedToasts.set(slug, toasts.push(started, 'info'));
      }
    }
    return job;
  }

  #lastJobOf(slug: string): R.Job | undefined {
    let last: R.Job | undefined;
    for (const j of this.queue) if (j.gameSlug === slug && (!last || j.id > last.id)) last = j;
    return last;
  }

  #takeBackStarted(slug: string): void {
    const id = this.#startedToasts.get(slug);
    this.#startedToasts.delete(slug);
    if (id !== undefined) toasts.dismiss(id);
  }

  /** `started`: the page's words for the download once it is queued. */
  install(slug: string, library?: string | null, channel?: R.Channel | null, started?: string): Promise<R.Job | null> {
    return this.#enqueueFor(
      slug,
      'install',
      `Couldn't install ${this.named(slug)}.`,
      () => downloadsApi.enqueueInstall(slug, library, channel),
      started,
    );
  }
  /** Says that the update downloads once it is queued: the control pressed gives way without a word. */
  updateGame(slug: string, channel?: R.Channel | null): Promise<R.Job | null> {
    const title = this.named(slug);
    return this.#enqueueFor(
      slug,
      'update',
      `Couldn't update ${title}.`,
      () => downloadsApi.enqueueUpdate(slug, channel),
      `${title} is downloading its update.`,
    );
  }
  repair(slug: string): Promise<R.Job | null> {
    return this.#enqueueFor(slug, 'repair', `Couldn't check ${this.named(slug)}.`, () =>
      downloadsApi.enqueueRepair(slug),
    );
  }
  /** Said from the start to the end: the page's controls for the game change under the person's hands. */
  uninstall(slug: string): Promise<R.Job | null> {
    const title = this.named(slug);
    return this.#enqueueFor(
      slug,
      'uninstall',
      `Couldn't uninstall ${title}.`,
      () => downloadsApi.enqueueUninstall(slug),
      `Uninstalling ${title}…`,
    );
  }

  /** Starts a game; a Play while its launch is under way joins that launch. */
  launch(slug: string): Promise<R.LaunchResult | null> {
    const under = this.#launches.get(slug);
    if (under) return under;
    this.launching[slug] = { checks: !this.offline, hurried: false };
    const run = this.#launch(slug).finally(() => {
      this.#launches.delete(slug);
      delete this.launching[slug];
    });
    this.#launches.set(slug, run);
    return run;
  }

  async #launch(slug: string): Promise<R.LaunchResult | null> {
    const title = this.named(slug);
    // What held the last launch is said again by this one if it still holds.
    delete this.restoreWaiting[slug];
    try {
      const result = await playApi.launch(slug);
      void this.refreshRunning();
      if (result?.savesError) {
        // With the save folder away or emptied there are no saves on this computer to start with.
        const folder = ['save-folder-missing', 'save-folder-emptied'].includes(result.savesError.code);
        toasts.push(
          `Cloud saves: ${result.savesError.message} ` +
            (folder ? 'The game started anyway.' : 'The game started with the saves on this computer.'),
          'info',
        );
      }
      return result ?? null;
    } catch (error) {
      if (errorCode(error) === 'save-conflict') {
        try {
          const saves = await playApi.savesStatus(slug);
          if (saves?.conflict) this.conflicts[slug] = saves.conflict;
        } catch {
          // the conflict shows again at the next launch
        }
      } else {
        // The game's page offers to keep the saves as they are and play.
        if (errorCode(error) === 'restore-waiting') this.restoreWaiting[slug] = errorMessage(error);
        toastError(`Couldn't start ${title}.`, error);
      }
      return null;
    }
  }

  /** The player's word on a launch held by a restore that can't be finished: the saves as they are now
   * are kept (backed up first), and the game starts. */
  async keepSavesAndPlay(slug: string): Promise<R.LaunchResult | null> {
    try {
      await playApi.giveUpRestore(slug);
    } catch (error) {
      toastError(`Couldn't keep the saves of ${this.named(slug)} as they are.`, error);
      return null;
    }
    delete this.restoreWaiting[slug];
    return this.launch(slug);
  }

  /** Whether `slug`'s launch is waiting for the store's answers, which the player may go on without. */
  launchChecks(slug: string): boolean {
    const launch = this.launching[slug];
    return launch !== undefined && (launch.checks || !this.offline) && !this.isRollingBack(slug);
  }

  /** Marks `slug`'s conflicts as put to the player by its page until the answer is called. */
  showConflict(slug: string): () => void {
    this.#conflictShown.set(slug, (this.#conflictShown.get(slug) ?? 0) + 1);
    return () => {
      const left = (this.#conflictShown.get(slug) ?? 1) - 1;
      if (left > 0) this.#conflictShown.set(slug, left);
      else this.#conflictShown.delete(slug);
    };
  }

  /** Marks `slug`'s launch as shown in place until the answer is called. */
  showLaunch(slug: string): () => void {
    const change = (by: number) =>
      untrack(() => {
        const now = (this.#launchShown[slug] ?? 0) + by;
        if (now === 0) delete this.#launchShown[slug];
        else this.#launchShown[slug] = now;
      });
    change(1);
    return () => change(-1);
  }

  /** Whether some view shows `slug`'s launch in place. */
  launchShown(slug: string): boolean {
    return (this.#launchShown[slug] ?? 0) > 0;
  }

  /** What `slug`'s launch waiting for the store is doing, in a sentence that names the game. */
  launchNote(slug: string): string {
    const launch = this.launching[slug];
    if (launch?.hurried) return `Starting ${this.named(slug)} without the cloud check…`;
    if (launch?.saveDownload) return `${this.named(slug)}: ${saveDownloadNote(launch.saveDownload)}`;
    return `Checking your library and cloud saves with Tarvel before ${this.named(slug)} starts…`;
  }

  /** `launchNote` as a screen reader is told it: the save download in tenths. */
  launchSpoken(slug: string): string {
    const download = this.launching[slug]?.saveDownload;
    if (download && !this.launching[slug]?.hurried) return `${this.named(slug)}: ${saveDownloadSpoken(download)}`;
    return this.launchNote(slug);
  }

  /** Tells the launch under way to start the game without waiting for the store's answers. */
  async playNow(slug: string): Promise<void> {
    const launch = this.launching[slug];
    if (launch) launch.hurried = true;
    try {
      await playApi.playNow(slug);
    } catch (error) {
      toastError(`Couldn't start ${this.named(slug)} without the check.`, error);
    }
  }
}

export const launcher = new LauncherState();
