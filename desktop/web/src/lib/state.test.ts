import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { LauncherState } from './state.svelte';
import { setTransport } from './host/transport';
import { toasts } from './toasts.svelte';
import { FakeTransport } from '../test/fake-transport';
import { job } from '../test/records';
import type { Job, LibraryEntry } from './host/records';

const cmd = (plugin: string, name: string) => `plugin:${plugin}|${name}`;
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let host: FakeTransport;
let store: LauncherState;

const entry = (slug: string, title: string, channels: LibraryEntry['channels'] = {}): LibraryEntry => ({
  game: { id: slug, slug, title },
  channels,
  playtime: { totalSeconds: 0 },
  cloudSaves: false,
});

const events = [
  'update:state',
  'update:progress',
  'download:progress',
  'download:state',
  'download:rolling-back',
  'play:state',
  'play:save-conflict',
  'play:saves',
  'play:session',
  'play:save-download',
  'settings:changed',
  'account:state',
];

beforeEach(() => {
  host = new FakeTransport();
  setTransport(host);
  toasts.clear();
  store = new LauncherState();
});
afterEach(() => {
  store.reset();
  setTransport(null);
});

describe('start', () => {
  it('subscribes the twelve events once and refreshes, the library after the status', async () => {
    const listened: string[] = [];
    const listen = host.listen.bind(host);
    host.listen = (name, cb) => (listened.push(name), listen(name, cb));
    store.start();
    store.start();
    expect(listened).toEqual(events);
    await settle();
    expect(host.calls.map(([name]) => name)).toEqual([
      cmd('account', 'status'),
      cmd('settings', 'get_settings'),
      cmd('downloads', 'installed_games'),
      cmd('downloads', 'queue'),
      cmd('downloads', 'rolling_back'),
      cmd('play', 'running'),
      cmd('update', 'update_status'),
      cmd('account', 'library'),
    ]);

    store.reset();
    await settle();
    expect(host.unlistened.sort()).toEqual([...events].sort());
    store.start();
    expect(listened).toHaveLength(24);
  });

  it('keeps old values and stays silent when refreshes fail', async () => {
    store.installed = [];
    for (const name of ['installed_games', 'queue']) {
      host.answers.set(cmd('downloads', name), () => {
        throw { code: 'busy', message: 'no' };
      });
    }
    host.answers.set(cmd('account', 'library'), () => {
      throw { code: 'offline-not-cached', message: 'Nothing saved yet.' };
    });
    store.queue = [job({})];
    store.start();
    await settle();
    expect(store.queue).toHaveLength(1);
    expect(toasts.items).toEqual([]);
    expect(store.libraryError).toEqual({ code: 'offline-not-cached', message: 'Nothing saved yet.' });
    expect(store.libraryLoaded).toBe(true);
  });
});

describe('refreshLibrary', () => {
  it.each([
    ['a plain text', 'server down', { code: 'error', message: 'server down' }],
    ['a record without message', { code: 'x' }, { code: 'x', message: 'Something went wrong. Try again.' }],
  ])('stores %s rejection readably', async (_name, rejection, stored) => {
    host.answers.set(cmd('account', 'library'), () => {
      throw rejection;
    });
    await store.refreshLibrary();
    expect(store.libraryError).toEqual(stored);
  });

  it('sends nothing while signed out', async () => {
    store.status = { signedIn: false, online: true } as never;
    store.library = { data: { items: [] }, offline: false, cachedAt: null };
    await store.refreshLibrary();
    expect(host.calls).toEqual([]);
    expect([store.library, store.libraryError, store.libraryLoaded]).toEqual([null, null, true]);
  });

  it('learns the titles', async () => {
    host.answers.set(cmd('account', 'library'), () => ({
      data: { items: [entry('hollow-pines', 'Hollow Pines')] },
      offline: false,
      cachedAt: null,
    }));
    await store.refreshLibrary();
    expect(store.title('hollow-pines')).toBe('Hollow Pines');
    expect(store.title('never-named')).toBe('Never named');
  });
});

describe('a library from the saved copy', () => {
  it('shows every game the picture its table carries once', async () => {
    const shared = 'https://media.test/shared.png';
    const pictured = (slug: string, capsuleUrl: string | null, iconUrl: string | null = null): LibraryEntry => ({
      ...entry(slug, slug),
      game: { id: slug, slug, title: slug, capsuleUrl, iconUrl },
    });
    host.answers.set(cmd('account', 'library'), () => ({
      data: {
        items: [
          pictured('a', shared, shared),
          pictured('b', shared),
          pictured('c', 'https://media.test/not-saved.png'),
          pictured('d', null),
        ],
      },
      offline: true,
      cachedAt: '2026-12-01T10:00:00Z',
      pictures: { [shared]: 'data:image/png;base64,AAAA' },
    }));
    await store.refreshLibrary();
    const games = store.library!.data.items.map(({ game }) => [game.capsuleUrl, game.iconUrl]);
    expect(games).toEqual([
      ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
      ['data:image/png;base64,AAAA', null],
      ['https://media.test/not-saved.png', null],
      [null, null],
    ]);
    expect(store.library).toMatchObject({ offline: true, cachedAt: '2026-12-01T10:00:00Z' });
    expect(store.library).not.toHaveProperty('pictures');
  });
});

describe('one library command', () => {
  const libraryCalls = () => host.calls.filter(([name]) => name === cmd('account', 'library')).length;
  const owned = { data: { items: [entry('hollow-pines', 'Hollow Pines')] }, offline: false, cachedAt: null };
  // An answer the test lets go when it wants.
  const held = () => {
    let release!: () => void;
    const answer = new Promise<typeof owned>((resolve) => (release = () => resolve(owned)));
    return { answer, release: () => release() };
  };

  it.each([
    ['at once', false],
    ['after a while', true],
  ])('a sign-in sends one, whatever account events it causes, with the library answering %s', async (_n, slow) => {
    let signedIn = false;
    host.answers.set(cmd('account', 'status'), () => ({ signedIn, online: true, person: signedIn ? { name: 'Ada' } : null }));
    const library = held();
    host.answers.set(cmd('account', 'library'), () => (slow ? library.answer : owned));
    store.start();
    await settle();
    // As the host does: the server is marked reachable and the state published, both before it answers.
    host.answers.set(cmd('account', 'sign_in'), () => {
      signedIn = true;
      host.emit('account:state', { signedIn: true, name: 'Ada' });
      host.emit('account:state', { signedIn: true, name: 'Ada' });
      return { sub: 'ada', name: 'Ada' };
    });
    const signing = store.signIn();
    await settle();
    library.release();
    expect(await signing).toBe(true);
    await settle();
    expect(libraryCalls()).toBe(1);
    expect(store.entries.map((e) => e.game.slug)).toEqual(['hollow-pines']);
    // Later events, with no action under way, refresh it again.
    host.emit('account:state', { signedIn: true, name: 'Ada' });
    await settle();
    expect(libraryCalls()).toBe(2);
  });

  it('asks made while an answer is on its way share it', async () => {
    const library = held();
    host.answers.set(cmd('account', 'library'), () => library.answer);
    const asks = [store.refreshLibrary(), store.refreshLibrary(), store.refreshLibrary()];
    library.release();
    await Promise.all(asks);
    expect(libraryCalls()).toBe(1);
    expect(store.entries).toHaveLength(1);
    await store.refreshLibrary();
    expect(libraryCalls()).toBe(2);
  });

  it('drops an answer still on its way when the person signs out', async () => {
    const library = held();
    host.answers.set(cmd('account', 'library'), () => library.answer);
    const asked = store.refreshLibrary();
    store.status = { signedIn: false, online: true } as never;
    await store.refreshLibrary();
    library.release();
    await asked;
    expect([store.library, store.libraryLoaded]).toEqual([null, true]);
  });

  it('turning offline mode on sends one, whatever account events it causes', async () => {
    host.answers.set(cmd('account', 'status'), () => ({ signedIn: true, online: false }));
    host.answers.set(cmd('account', 'library'), () => owned);
    host.answers.set(cmd('account', 'set_offline_mode'), () => {
      host.emit('account:state', { signedIn: true, name: 'Ada' });
      return { signedIn: true, online: false };
    });
    store.start();
    await settle();
    const before = libraryCalls();
    await store.setOfflineMode(true);
    await settle();
    expect(libraryCalls() - before).toBe(1);
  });
});

describe('reactions', () => {
  beforeEach(async () => {
    store.start();
    await settle();
    store.titles['hollow-pines'] = 'Hollow Pines';
  });

  it.each([
    ['bytes past the total', { bytesDone: 1200, bytesTotal: 1000, bytesPerSecond: 100 }, 0],
    ['no rate', { bytesDone: 10, bytesTotal: 1000, bytesPerSecond: 0 }, null],
    ['a rate', { bytesDone: 250, bytesTotal: 1000, bytesPerSecond: 300 }, 2.5],
  ])('download progress with %s', (_name, payload, eta) => {
    store.queue = [job({ progress: { phase: 'verifying', bytesDone: 0, bytesTotal: 0, bytesPerSecond: 0, etaSeconds: null } })];
    host.emit('download:progress', { gameSlug: 'hollow-pines', buildId: 'b1', ...payload });
    expect(store.queue[0]!.progress).toEqual({ phase: 'verifying', ...payload, etaSeconds: eta });
  });

  it('the games being put back come from the answer and every event; an answer older than an event is dropped', async () => {
    expect(store.rollingBack).toEqual([]);
    let answer: (slugs: string[]) => void = () => {};
    host.answers.set(cmd('downloads', 'rolling_back'), () => new Promise<string[]>((resolve) => (answer = resolve)));
    const asked = store.refreshRollingBack();
    host.emit('download:rolling-back', { type: 'rolling-back', gameSlugs: ['bramble'] });
    answer(['bramble', 'hollow-pines']);
    await asked;
    expect(store.rollingBack).toEqual(['bramble']);
    expect([store.isRollingBack('bramble'), store.isRollingBack('hollow-pines')]).toEqual([true, false]);

    host.answers.set(cmd('downloads', 'rolling_back'), () => ['hollow-pines']);
    await store.refreshRollingBack();
    expect(store.rollingBack).toEqual(['hollow-pines']);
    host.emit('download:rolling-back', { type: 'rolling-back', gameSlugs: [] });
    expect(store.isRollingBack('hollow-pines')).toBe(false);
  });

  it('an account event that says why the person was signed out tells it once, and the page follows the status', async () => {
    const why = "Tarvel ID ended your sign-in on this computer, so you're signed out. Sign in again to play online.";
    host.answers.set(cmd('account', 'status'), () => ({ signedIn: false, online: true, person: null }));
    host.emit('account:state', { type: 'account-state', signedIn: false, name: null, signedOutBecause: why });
    await settle();
    host.emit('account:state', { type: 'account-state', signedIn: false, name: null, signedOutBecause: null });
    await settle();
    expect(toasts.items.map((t) => [t.kind, t.text])).toEqual([['error', why]]);
    expect([store.signedIn, store.library, store.libraryLoaded]).toEqual([false, null, true]);
  });

  it("another person's sign-in asks for the queue again: the list held is the last person's", async () => {
    let person = { sub: 'ada', name: 'Ada' };
    host.answers.set(cmd('account', 'status'), () => ({ signedIn: true, online: true, person }));
    host.answers.set(cmd('downloads', 'queue'), () => (person.sub === 'ada' ? [job()] : []));
    host.emit('account:state', { signedIn: true, name: 'Ada' });
    await settle();
    expect(store.queue.map((j) => j.id)).toEqual([job().id]);
    person = { sub: 'bo', name: 'Bo' };
    host.emit('account:state', { signedIn: true, name: 'Bo' });
    await settle();
    expect(store.queue).toEqual([]);
  });

  it('drops progress of a game without a running job', () => {
    store.queue = [job({ status: 'queued' })];
    host.emit('download:progress', { gameSlug: 'hollow-pines', bytesDone: 1, bytesTotal: 2, bytesPerSecond: 1 });
    expect(store.queue[0]!.progress).toBeNull();
  });

  it.each([
    ['install', 'done', null, [['success', 'Hollow Pines is ready to play.']]],
    ['update', 'done', null, [['success', 'Hollow Pines is ready to play.']]],
    ['repair', 'done', null, []],
    ['uninstall', 'done', null, [['success', 'Hollow Pines is uninstalled.']]],
    ['install', 'failed', null, [['error', 'Hollow Pines: the download failed.']]],
    ['install', 'failed', 'disk full', [['error', 'Hollow Pines: disk full']]],
    ['install', 'failed', 'manifest rejected: invalid-version at version', [['error', "Hollow Pines: The game's files from the store didn't pass the launcher's checks, so nothing was installed. Try again later."]]],
    ['install', 'cancelled', null, []],
  ])('a %s job %s (error %s)', async (kind, state, error, shown) => {
    store.queue = [job({ kind: kind as Job['kind'] })];
    host.calls = [];
    host.emit('download:state', { gameSlug: 'hollow-pines', buildId: null, state, error });
    expect(toasts.items.map((t) => [t.kind, t.text])).toEqual(shown);
    expect(host.calls.map(([name]) => name)).toEqual([cmd('downloads', 'queue'), cmd('downloads', 'installed_games')]);
  });

  it("names a game or a person whose text turns words around only inside an isolate: the page's words stay out of it", async () => {
    const title = 'Evil\u2069\u202eQuest';
    const named = `\u2068Evil\u202eQuest\u2069`;
    store.library = { data: { items: [entry('evil', title)] }, offline: false, cachedAt: null };
    store.queue = [job({ gameSlug: 'evil', kind: 'install' })];
    host.emit('download:state', { gameSlug: 'evil', buildId: null, state: 'done', error: null });
    host.emit('download:state', { gameSlug: 'evil', buildId: null, state: 'failed', error: null });
    host.emit('play:state', { gameSlug: 'evil', state: 'failed', error: null });
    host.answers.set(cmd('account', 'status'), () => ({ signedIn: true, online: true, person: { name: '\u202eAda' } }));
    await store.signIn();
    expect(toasts.items.map((t) => t.text)).toEqual([
      `${named} is ready to play.`,
      `${named}: the download failed.`,
      `${named} couldn't start.`,
      'Signed in as \u2068\u202eAda\u2069.',
    ]);
  });

  // "… is downloading." is said once the command answers; by then the job may have gone past its download.
  it.each([
    [['downloading'], ['Hollow Pines is downloading.']],
    // An update checks the files it has before it downloads the rest.
    [['verifying'], ['Hollow Pines is downloading.']],
    [['downloading', 'verifying', 'installing'], []],
  ])('an install whose answer comes after the states %o says it downloads only while it does', async (states, said) => {
    const installing = job({ id: 7, kind: 'install', status: 'running' });
    host.answers.set(cmd('downloads', 'queue'), () => [installing]);
    host.answers.set(cmd('downloads', 'enqueue_install'), () => {
      for (const state of states) host.emit('download:state', { gameSlug: 'hollow-pines', buildId: null, state, error: null });
      return installing;
    });
    await store.install('hollow-pines', null, null, 'Hollow Pines is downloading.');
    expect(toasts.items.map((t) => t.text)).toEqual(said);
  });

  it('an uninstall is told from its start to its end, or only ended when it ends before its answer', async () => {
    const done = { gameSlug: 'hollow-pines', buildId: null, state: 'done', error: null };
    const uninstalling = job({ id: 7, kind: 'uninstall', status: 'running' });
    host.answers.set(cmd('downloads', 'enqueue_uninstall'), () => uninstalling);
    host.answers.set(cmd('downloads', 'queue'), () => [uninstalling]);
    await store.uninstall('hollow-pines');
    expect(toasts.items.map((t) => t.text)).toEqual(['Uninstalling Hollow Pines…']);
    host.answers.set(cmd('downloads', 'queue'), () => [{ ...uninstalling, status: 'done' }]);
    host.emit('download:state', done);
    expect(toasts.items.map((t) => t.text)).toEqual(['Uninstalling Hollow Pines…', 'Hollow Pines is uninstalled.']);

    // Over before the command answers: the queue never held it open.
    toasts.clear();
    host.answers.set(cmd('downloads', 'queue'), () => []);
    store.queue = [];
    host.answers.set(cmd('downloads', 'enqueue_uninstall'), () => {
      host.emit('download:state', done);
      return { ...uninstalling, id: 8 };
    });
    await store.uninstall('hollow-pines');
    expect(toasts.items.map((t) => t.text)).toEqual(['Hollow Pines is uninstalled.']);
  });

  it('a launch that fails is told once, by its answer, though the failed state comes first', async () => {
    const message = 'The game couldn\'t be started: the launch helper /opt/t/bin/tarvel-launch-helper: No such file.';
    host.answers.set(cmd('play', 'launch'), () => {
      host.emit('play:state', { gameSlug: 'hollow-pines', state: 'launching', error: null });
      host.emit('play:state', { gameSlug: 'hollow-pines', state: 'failed', error: message });
      throw { code: 'spawn-failed', message };
    });
    expect(await store.launch('hollow-pines')).toBeNull();
    expect(toasts.items.map((t) => t.text)).toEqual([`Couldn't start Hollow Pines. ${message}`]);
    // A failure the page did not ask for (a launch from another window) still shows.
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'failed', error: 'Gone.' });
    expect(toasts.items.map((t) => t.text)).toEqual([`Couldn't start Hollow Pines. ${message}`, "Hollow Pines couldn't start. Gone."]);
  });

  it("an exit's message is shown, unless it is only the code the player's own stop gave the game", () => {
    const game = { gameSlug: 'hollow-pines', sessionId: 's', pid: 7, startedAt: '2026-12-15T10:00:00Z' };
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'exited', error: 'The game exited with code 139.' });
    store.running = [{ ...game, stopping: true }];
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'exited', error: 'The game exited with code 143.' });
    store.running = [{ ...game, stopping: true }];
    const left = 'The game was stopped, but su (process 9) is still running: it runs as another user, so it can\'t be stopped.';
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'exited', error: left });
    // Asked here, the stop may end the game before the list says it is stopping.
    store.running = [game];
    store.stopAsked('hollow-pines');
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'exited', error: 'The game exited with code 143.' });
    // A stop's end is said as such, once per end (the second is counted on the same toast).
    expect(toasts.items.map((t) => [t.text, t.kind, t.count])).toEqual([
      ['Hollow Pines has ended. The game exited with code 139.', 'error', 1],
      [`Hollow Pines has ended. ${left}`, 'info', 1],
      ['Hollow Pines has stopped.', 'info', 2],
    ]);
  });

  it('play events', () => {
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'failed', error: null });
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'failed', error: 'No such file.' });
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'exited', error: null });
    expect(toasts.items.map((t) => t.text)).toEqual([
      "Hollow Pines couldn't start.",
      "Hollow Pines couldn't start. No such file.",
    ]);
    const conflict = { slot: 'main' };
    host.emit('play:save-conflict', { gameSlug: 'hollow-pines', conflict });
    expect(store.conflicts['hollow-pines']).toEqual(conflict);
    host.emit('play:saves', { gameSlug: 'hollow-pines', outcome: { kind: 'conflict', conflict } });
    host.emit('play:saves', { gameSlug: 'hollow-pines', outcome: null });
    expect(store.conflicts['hollow-pines']).toEqual(conflict);
    host.emit('play:saves', { gameSlug: 'hollow-pines', outcome: { kind: 'uploaded', revisionId: 'r' } });
    expect(store.conflicts['hollow-pines']).toBeUndefined();
    host.emit('play:session', { gameSlug: 'hollow-pines' });
    expect(store.playTicks['hollow-pines']).toBe(5);
  });

  // Another account's saves here are a choice, as the dialog says: never "both changed".
  it.each([
    [false, 'error', 'Hollow Pines: the saves on this computer and in the cloud both changed. Open the game to choose which to keep.'],
    [true, 'info', "Hollow Pines: the saves on this computer are another account's. Open the game to choose which saves you play on; theirs are kept for them."],
  ])('a save conflict, another account\'s %s, is said as such', (otherAccount, kind, text) => {
    host.emit('play:save-conflict', { gameSlug: 'hollow-pines', conflict: { slot: 'default', otherAccount } });
    expect(toasts.items.map((t) => [t.kind, t.text])).toEqual([[kind, text]]);
  });

  it('update states', async () => {
    host.answers.set(cmd('update', 'update_status'), () => ({ currentVersion: '1', method: 'appimage', available: null }));
    host.emit('update:state', { state: 'failed', error: 'checksum-mismatch' });
    expect([store.update.state, store.update.error]).toEqual(['failed', 'checksum-mismatch']);
    host.calls = [];
    host.emit('update:state', { state: 'available', error: 'x' });
    expect(store.update.error).toBeNull();
    expect(host.calls.map(([n]) => n)).toEqual([cmd('update', 'update_status')]);
    host.emit('update:progress', { done: 1, total: 2 });
    expect(store.update.progress).toEqual({ done: 1, total: 2 });
  });
});

describe('lookups', () => {
  const channels = {
    'linux-x64': [
      { channel: 'stable' as const, buildId: 'b2', version: '1.1' },
      { channel: 'beta' as const, buildId: 'b3', version: '1.2' },
    ],
  };
  const installed = (channel: 'stable' | 'beta' | 'internal', buildId: string) => ({
    gameSlug: 'g',
    library: '/l',
    dir: '/l/g',
    buildId,
    version: '1',
    channel,
    platform: 'linux-x64' as const,
    installedAt: 0,
    sizeBytes: 0,
    launchExe: 'g',
  });

  it.each([
    ['stable', 'b1', 'b2'],
    ['stable', 'b2', null],
    ['internal', 'b1', null],
  ] as const)('updateFor on %s from %s gives %s', (channel, buildId, want) => {
    store.library = { data: { items: [entry('g', 'G', channels)] }, offline: false, cachedAt: null };
    store.installed = [installed(channel, buildId)];
    expect(store.updateFor('g')?.buildId ?? null).toBe(want);
  });

  it('finds every game by key: asking about each of n games reads each list about once, not n times', () => {
    // Each record counts the reads of its slug: a getter, which the store's observation never caches.
    let reads = 0;
    const counted = <T extends object>(record: T, field: string): T => {
      const value = (record as Record<string, unknown>)[field];
      Object.defineProperty(record, field, { get: () => (reads++, value), enumerable: true });
      return record;
    };
    const n = 1500;
    const slugs = Array.from({ length: n }, (_, i) => `g${i}`);
    const items = slugs.map((slug) => {
      const e = entry(slug, slug.toUpperCase(), channels);
      return { ...e, game: counted(e.game, 'slug') };
    });
    store.library = { data: { items }, offline: false, cachedAt: null };
    const some = (every: number) => slugs.filter((_, i) => i % every === 0);
    store.installed = some(2).map((slug) => counted({ ...installed('stable', 'b1'), gameSlug: slug }, 'gameSlug'));
    store.queue = some(3).map((slug) => counted(job({ gameSlug: slug, status: 'queued' }), 'gameSlug'));
    store.running = some(5).map((slug) => counted({ gameSlug: slug, sessionId: slug, pid: 1, startedAt: '' }, 'gameSlug'));

    const answers = slugs.map((slug) => [
      store.entry(slug)?.game.title,
      store.installedOf(slug)?.gameSlug,
      store.updateFor(slug)?.buildId,
      store.openJob(slug)?.gameSlug,
      store.isRunning(slug),
    ]);
    expect(answers[0]).toEqual(['G0', 'g0', 'b2', 'g0', true]);
    expect(answers[1]).toEqual(['G1', undefined, undefined, undefined, false]);
    expect(answers[3]).toEqual(['G3', undefined, undefined, 'g3', false]);
    // Four lists of at most n elements: a search per question would read about n * n / 2 of them.
    expect(reads).toBeLessThan(8 * n);
  });

  it('answers the first of two elements with one slug, as a search from the front would', () => {
    store.library = { data: { items: [entry('g', 'First'), entry('g', 'Second')] }, offline: false, cachedAt: null };
    store.queue = [job({ id: 1, status: 'failed' }), job({ id: 2, status: 'paused' }), job({ id: 3, status: 'queued' })].map(
      (j) => ({ ...j, gameSlug: 'g' }),
    );
    expect(store.entry('g')?.game.title).toBe('First');
    expect(store.openJob('g')?.id).toBe(2);
    store.library = { data: { items: [entry('g', 'Third')] }, offline: false, cachedAt: null };
    expect(store.entry('g')?.game.title).toBe('Third');
  });

  it('channelsOf picks this computer’s platform only', () => {
    expect(store.channelsOf(entry('g', 'G', channels))).toEqual({ platform: 'linux-x64', channels: channels['linux-x64'] });
    const windows = navigator.userAgent;
    Object.defineProperty(navigator, 'userAgent', { value: 'Windows NT 10.0', configurable: true });
    try {
      expect(store.channelsOf(entry('g', 'G', channels))).toEqual({ platform: null, channels: [] });
    } finally {
      Object.defineProperty(navigator, 'userAgent', { value: windows, configurable: true });
    }
  });
});

describe('actions', () => {
  it('launch refused for a save conflict fills the conflict and shows nothing', async () => {
    const conflict = { slot: 'main' };
    host.answers.set(cmd('play', 'launch'), () => {
      throw { code: 'save-conflict', message: 'Saves differ.' };
    });
    host.answers.set(cmd('play', 'saves_status'), () => ({ conflict }));
    expect(await store.launch('g')).toBeNull();
    expect(store.conflicts.g).toEqual(conflict);
    expect(toasts.items).toEqual([]);
  });

  it('a launch held by a restore that cannot be finished starts once the player keeps the saves as they are', async () => {
    let held = true;
    host.answers.set(cmd('play', 'launch'), () => {
      if (held) throw { code: 'restore-waiting', message: 'Still being replaced.' };
      return { sessionId: 's', offline: false, saves: null, savesError: null };
    });
    host.answers.set(cmd('play', 'give_up_restore'), () => {
      held = false;
      return null;
    });
    expect(await store.launch('g')).toBeNull();
    expect(store.restoreWaiting.g).toBe('Still being replaced.');
    expect(await store.keepSavesAndPlay('g')).toEqual({ sessionId: 's', offline: false, saves: null, savesError: null });
    expect(host.calls.filter(([n]) => n === cmd('play', 'give_up_restore')).map(([, a]) => a)).toEqual([{ gameSlug: 'g' }]);
    expect(store.restoreWaiting.g).toBeUndefined();
  });

  // What held the last launch is no longer so once a later launch answers otherwise: the game page must not
  // offer to give up a restore that no longer waits, whatever else refuses that launch.
  it('a held restore is forgotten once a later launch answers otherwise', async () => {
    const answers: (() => unknown)[] = [
      () => {
        throw { code: 'restore-waiting', message: 'Still being replaced.' };
      },
      () => {
        throw { code: 'network', message: "Couldn't reach the Tarvel Launcher server." };
      },
      () => {
        throw { code: 'restore-waiting', message: 'Still being replaced.' };
      },
      () => ({ sessionId: 's', offline: false, saves: null, savesError: null }),
    ];
    host.answers.set(cmd('play', 'launch'), () => answers.shift()!());
    expect(await store.launch('g')).toBeNull();
    expect(store.restoreWaiting.g).toBe('Still being replaced.');
    expect(await store.launch('g')).toBeNull();
    expect(store.restoreWaiting.g).toBeUndefined();
    expect(await store.launch('g')).toBeNull();
    expect(store.restoreWaiting.g).toBe('Still being replaced.');
    expect(await store.launch('g')).not.toBeNull();
    expect(store.restoreWaiting.g).toBeUndefined();
  });

  it('a second Play while the launch waits joins it: one command, no error made up, the launch shown until it ends', async () => {
    let answer: (result: unknown) => void = () => {};
    host.answers.set(cmd('play', 'launch'), () => {
      // The launcher refuses a launch of a game already being launched.
      if (answer !== noAnswer) throw { code: 'already-running', message: 'This game is already running.' };
      return new Promise((resolve) => (answer = resolve));
    });
    const noAnswer = answer;
    store.status = { signedIn: true, online: true, offlineMode: false } as never;
    const first = store.launch('g');
    const second = store.launch('g');
    await settle();
    expect(host.calls.filter(([n]) => n === cmd('play', 'launch'))).toHaveLength(1);
    expect(toasts.items).toEqual([]);
    expect(store.launchChecks('g')).toBe(true);
    // The store goes out of reach for a moment while the launch's own requests still wait for it.
    store.status = { signedIn: true, online: false, offlineMode: false } as never;
    expect(store.launchChecks('g')).toBe(true);
    const result = { sessionId: 's', offline: false, saves: null, savesError: null };
    answer(result);
    expect(await first).toEqual(result);
    expect(await second).toEqual(result);
    expect(store.launching).toEqual({});
    expect(store.launchChecks('g')).toBe(false);
    // Begun while the store was known out of reach, the launch doesn't wait for it: nothing to check.
    host.answers.set(cmd('play', 'launch'), () => new Promise((resolve) => (answer = resolve)));
    const offline = store.launch('g');
    expect(store.launching.g).toEqual({ checks: false, hurried: false });
    expect(store.launchChecks('g')).toBe(false);
    answer(result);
    await offline;
  });

  it('shows how far the cloud save has come down while the launch waits for it', async () => {
    let answer: (r: unknown) => void = () => {};
    host.answers.set(cmd('play', 'launch'), () => new Promise((resolve) => (answer = resolve)));
    store.start();
    store.titles.g = 'Hollow Pines';
    const launch = store.launch('g');
    expect(store.launchNote('g')).toBe('Checking your library and cloud saves with Tarvel before Hollow Pines starts…');
    host.emit('play:save-download', { gameSlug: 'g', bytesDone: 1_500_000, bytesTotal: 40_000_000 });
    // Another game's download is not this launch's.
    host.emit('play:save-download', { gameSlug: 'other', bytesDone: 1, bytesTotal: 2 });
    expect(store.launchNote('g')).toBe(
      'Hollow Pines: Bringing down the cloud save before the game starts: 1.5 MB of 40 MB…',
    );
    expect(store.launching.other).toBeUndefined();
    answer({ sessionId: 's', offline: false, saves: null, savesError: null });
    await launch;
    expect(store.launching).toEqual({});
  });

  it.each([
    ['x', 'Timed out.', 'Cloud saves: Timed out. The game started with the saves on this computer.'],
    ['save-folder-missing', "The save folder isn't there.", "Cloud saves: The save folder isn't there. The game started anyway."],
  ])('launch with a saves error %s tells and answers the result', async (code, message, shown) => {
    const result = { sessionId: 's', offline: false, saves: null, savesError: { code, message } };
    host.answers.set(cmd('play', 'launch'), () => result);
    expect(await store.launch('g')).toEqual(result);
    expect(toasts.items.map((t) => t.text)).toEqual([shown]);
  });

  it.each([
    ['a cancel', { code: 'sign-in-cancelled', message: 'Cancelled.' }, []],
    ['a failure', { code: 'network', message: 'No network.' }, ["Couldn't sign in. No network."]],
  ])('signIn after %s answers false', async (_n, rejection, shown) => {
    host.answers.set(cmd('account', 'sign_in'), () => {
      throw rejection;
    });
    const pending = store.signIn();
    expect(store.signingIn).toBe(true);
    expect(await pending).toBe(false);
    expect(store.signingIn).toBe(false);
    expect(toasts.items.map((t) => t.text)).toEqual(shown);
  });

  it('signIn greets by name', async () => {
    host.answers.set(cmd('account', 'status'), () => ({ signedIn: true, online: true, person: { name: 'Ada' } }));
    expect(await store.signIn()).toBe(true);
    expect(toasts.items.map((t) => [t.kind, t.text])).toEqual([['success', 'Signed in as Ada.']]);
  });

  it('cancelSignIn passes its failure on', async () => {
    store.signingIn = true;
    host.answers.set(cmd('account', 'cancel_sign_in'), () => {
      throw 'nothing to cancel';
    });
    await expect(store.cancelSignIn()).rejects.toBe('nothing to cancel');
    expect(store.signingIn).toBe(false);
  });

  it('enqueue names the game as it was titled when called, and answers null on failure', async () => {
    store.titles.g = 'Gamma';
    host.answers.set(cmd('downloads', 'enqueue_repair'), () => {
      throw { code: 'busy', message: 'Another job runs.' };
    });
    expect(await store.repair('g')).toBeNull();
    host.answers.set(cmd('downloads', 'enqueue_install'), () => job({ id: 9 }));
    expect((await store.install('g', null, 'beta'))?.id).toBe(9);
    expect(host.calls.at(-2)).toEqual([cmd('downloads', 'enqueue_install'), { gameSlug: 'g', library: null, channel: 'beta' }]);
    expect(host.calls.at(-1)?.[0]).toBe(cmd('downloads', 'queue'));
    expect(toasts.items.map((t) => t.text)).toEqual(["Couldn't check Gamma. Another job runs."]);
  });

  it.each([
    [true, "Couldn't turn on offline mode. Nope."],
    [false, "Couldn't go back online. Nope."],
  ])('setOfflineMode(%s) failing', async (on, text) => {
    host.answers.set(cmd('account', 'set_offline_mode'), () => {
      throw { code: 'x', message: 'Nope.' };
    });
    await store.setOfflineMode(on);
    expect(toasts.items.map((t) => t.text)).toEqual([text]);
  });
});
