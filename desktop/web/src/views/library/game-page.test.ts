import { render, screen, waitFor, within } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeTransport } from '../../test/fake-transport';
import { job, signedIn } from '../../test/records';
import { setTransport } from '../../lib/host/transport';
import type { LibraryEntry } from '../../lib/host/records';
import { announcer } from '../../lib/announcer.svelte';
import { launcher } from '../../lib/state.svelte';
import { toasts } from '../../lib/toasts.svelte';
import LaunchCheckBanner from '../../lib/frame/LaunchCheckBanner.svelte';
import LaunchNews from '../../lib/LaunchNews.svelte';
import LibraryGamePage from './LibraryGamePage.svelte';

/** A paragraph by its whole text, which may run through several elements. */
const paragraph = (text: string) => (_: string, e: Element | null) => e?.tagName === 'P' && e.textContent === text;

const entry = (channels: LibraryEntry['channels']): LibraryEntry => ({
  game: { id: 'g', slug: 'hollow-pines', title: 'Hollow Pines' },
  channels,
  playtime: { totalSeconds: 7200, lastPlayedAt: null },
  cloudSaves: true,
});
const stable = { channel: 'stable' as const, buildId: 'b1', version: '1.0' };
const beta = { channel: 'beta' as const, buildId: 'b2', version: '1.1' };

let host: FakeTransport;
beforeEach(() => {
  host = new FakeTransport();
  setTransport(host);
});
afterEach(() => {
  launcher.reset();
  toasts.clear();
  announcer.reset();
  setTransport(null);
});

function show(item: LibraryEntry) {
  launcher.status = signedIn;
  launcher.library = { data: { items: [item] }, offline: false, cachedAt: null };
  launcher.libraryLoaded = true;
  return render(LibraryGamePage, { slug: 'hollow-pines' });
}
/** Starts the store (its event subscriptions) with `item` in the library, once its first answers are in. */
async function started(item: LibraryEntry, running: unknown[] = []) {
  host.answers.set('plugin:account|status', () => signedIn);
  host.answers.set('plugin:account|library', () => ({ data: { items: [item] }, offline: false, cachedAt: null }));
  host.answers.set('plugin:play|running', () => launcher.running);
  launcher.start();
  await waitFor(() => expect(launcher.entry(item.game.slug)).toBeDefined());
  launcher.running = running as typeof launcher.running;
  await new Promise((resolve) => setTimeout(resolve, 0));
}
const installs = () => host.calls.filter(([n]) => n === 'plugin:downloads|enqueue_install').map(([, a]) => a);

describe('LibraryGamePage', () => {
  it("tells a download's progress in order, once per step, and nothing after its end was said", async () => {
    const item = entry({ 'linux-x64': [stable] });
    host.answers.set('plugin:account|status', () => signedIn);
    host.answers.set('plugin:account|library', () => ({ data: { items: [item] }, offline: false, cachedAt: null }));
    // The queue answers when the test says, as a busy launcher may: each ask waits for `answer`.
    const asks: ((queue: unknown) => void)[] = [];
    host.answers.set('plugin:downloads|queue', () => new Promise((resolve) => asks.push(resolve)));
    const running = (phase: string, bytesDone: number, bytesTotal: number) => [
      job({ progress: { phase: phase as 'preparing', bytesDone, bytesTotal, bytesPerSecond: 0, etaSeconds: null } }),
    ];
    launcher.start();
    const said: string[] = [];
    const step = async (act: () => void) => {
      act();
      await new Promise((resolve) => setTimeout(resolve, 0));
      const now = announcer.items.filter((a) => a.text.startsWith('Hollow Pines:')).at(-1)?.text;
      if (now && now !== said.at(-1)) said.push(now);
    };
    await step(() => asks.shift()!(running('preparing', 0, 0)));
    render(LibraryGamePage, { slug: 'hollow-pines' });
    const state = (s: string) => () => host.emit('download:state', { gameSlug: 'hollow-pines', buildId: 'b1', state: s, error: null });
    const progress = (done: number) => () =>
      host.emit('download:progress', { gameSlug: 'hollow-pines', buildId: 'b1', bytesDone: done, bytesTotal: 100, bytesPerSecond: 0 });
    await step(() => {});
    await step(state('downloading'));
    await step(progress(50));
    await step(progress(100));
    await step(state('installing'));
    await step(progress(0));
    // Answers asked before the last events come late.
    await step(() => asks.shift()!(running('preparing', 0, 0)));
    await step(progress(100));
    await step(state('done'));
    await step(() => asks.shift()!(running('installing', 90, 100)));
    expect(toasts.items.map((t) => t.text)).toEqual(['Hollow Pines is ready to play.']);
    expect(said).toEqual([
      'Hollow Pines: Getting ready',
      'Hollow Pines: Downloading, 50%',
      'Hollow Pines: Downloading, 100%',
      'Hollow Pines: Installing',
      'Hollow Pines: Installing, 100%',
    ]);
  });

  it('keeps the play time when the saves status fails', async () => {
    host.answers.set('plugin:play|saves_status', () => {
      throw { code: 'io', message: 'x' };
    });
    host.answers.set('plugin:play|playtime', () => ({ totalSeconds: 600, lastPlayedAt: null, unsyncedSessions: 2 }));
    show(entry({ 'linux-x64': [stable] }));
    const time = screen.getByRole('region', { name: 'Play time' });
    await within(time).findByText('10 min');
    within(time).getByText("2 sessions waiting to upload when you're online.");
    within(screen.getByRole('region', { name: 'Cloud saves' })).getByText('Checking…');
  });

  it('installs at once with one folder and one channel; asks for the channel when there are two', async () => {
    const user = userEvent.setup();
    host.answers.set('plugin:downloads|list_libraries', () => [{ path: '/games', isDefault: true, availableBytes: null, key: '/games' }]);
    host.answers.set('plugin:downloads|enqueue_install', () => ({ id: 1 }));
    const one = show(entry({ 'linux-x64': [stable] }));
    await screen.findByText(paragraph('Installs to /games (free space unknown).'));
    await user.click(screen.getByRole('button', { name: 'Install' }));
    await waitFor(() => expect(installs()).toEqual([{ gameSlug: 'hollow-pines', library: '/games', channel: 'stable' }]));
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(toasts.items.map((t) => t.text)).toEqual(['Hollow Pines is downloading.']));
    one.unmount();
    launcher.reset();

    show(entry({ 'linux-x64': [stable, beta] }));
    await screen.findByText(paragraph('Installs to /games (free space unknown).'));
    await user.selectOptions(screen.getByLabelText('Channel'), 'beta');
    await user.click(screen.getByRole('button', { name: 'Install' }));
    const dialog = screen.getByRole('dialog', { name: 'Install Hollow Pines' });
    expect(within(dialog).queryByRole('group', { name: 'Where' })).toBeNull();
    // The card's choice is the dialog's.
    expect((within(dialog).getByRole('radio', { name: /Beta/ }) as HTMLInputElement).checked).toBe(true);
    await user.click(within(dialog).getByRole('radio', { name: /Stable/ }));
    await user.click(within(dialog).getByRole('button', { name: 'Install' }));
    await waitFor(() => expect(installs().at(-1)).toEqual({ gameSlug: 'hollow-pines', library: '/games', channel: 'stable' }));
  });

  // A folder whose path is not UTF-8 reaches the page with U+FFFD in its text, which names no folder: the
  // page shows that text and names the folder back by its key.
  it('installs into a folder by its key, the folder shown by its path', async () => {
    const user = userEvent.setup();
    const odd = { path: '/home/u\uFFFD/Tarvel Games', isDefault: true, availableBytes: null, totalBytes: null, games: 0, key: 'bytes:/home/u%FF/Tarvel Games' };
    const other = { path: '/home/u\uFFFD/More', isDefault: false, availableBytes: null, totalBytes: null, games: 0, key: 'bytes:/home/u%FE/More' };
    host.answers.set('plugin:downloads|enqueue_install', () => ({ id: 1 }));
    for (const [folders, pick, sent] of [
      [[odd], null, odd.key],
      [[odd, other], other, other.key],
      [[odd, other], odd, odd.key],
    ] as const) {
      host.answers.set('plugin:downloads|list_libraries', () => folders);
      const page = show(entry({ 'linux-x64': [stable] }));
      await screen.findByText(paragraph(`Installs to ${odd.path} (free space unknown).`));
      await user.click(screen.getByRole('button', { name: 'Install' }));
      if (pick) {
        const dialog = screen.getByRole('dialog', { name: 'Install Hollow Pines' });
        await user.click(within(dialog).getByRole('radio', { name: new RegExp(pick.path.replace('\uFFFD', '.')) }));
        await user.click(within(dialog).getByRole('button', { name: 'Install' }));
      }
      await waitFor(() => expect(installs().at(-1)).toEqual({ gameSlug: 'hollow-pines', library: sent, channel: 'stable' }));
      page.unmount();
      launcher.reset();
    }
    expect(installs()).toHaveLength(3);
  });

  // A game quit by a signal of its own (the player's "End process") ends with a code: still the answer.
  it.each([null, 'The game exited with code 143.'])('the stop dialog gives way when the game ends by itself, its end said once as the answer (%s)', async (error) => {
    const user = userEvent.setup();
    const game = { gameSlug: 'hollow-pines', sessionId: 's', pid: 7, startedAt: '2026-12-15T10:00:00Z' };
    await started(entry({ 'linux-x64': [stable] }), [game]);
    render(LibraryGamePage, { slug: 'hollow-pines' });
    await user.click(screen.getByRole('button', { name: 'Stop game' }));
    screen.getByRole('dialog', { name: 'Stop Hollow Pines?' });
    // The list may say it first: the dialog goes, the end waits for its event.
    launcher.running = [];
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(toasts.items).toEqual([]);
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'exited', error });
    expect(toasts.items.map((t) => t.text)).toEqual(['Hollow Pines has already stopped.']);
    expect(announcer.items.map((a) => a.text)).toEqual(['Hollow Pines has already stopped.']);
    expect(host.calls.some(([n]) => n === 'plugin:play|force_stop')).toBe(false);
    // The question was answered: a later end of the game is said as an end.
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'exited', error: null });
    expect(announcer.items.at(-1)?.text).toBe('Hollow Pines has ended.');
  });

  it('stopping the game from the dialog ends it without a notice, with focus on Play', async () => {
    const user = userEvent.setup();
    let running = [{ gameSlug: 'hollow-pines', sessionId: 's', pid: 7, startedAt: '2026-12-15T10:00:00Z' }];
    host.answers.set('plugin:play|running', () => running);
    host.answers.set('plugin:play|force_stop', () => {
      running = [];
      launcher.running = [];
      return null;
    });
    launcher.running = running;
    launcher.installed = [
      { gameSlug: 'hollow-pines', library: '/l', dir: '/l/hp', buildId: 'b1', version: '1.0', channel: 'stable', platform: 'linux-x64', installedAt: 0, sizeBytes: 1, launchExe: 'run' },
    ];
    show(entry({ 'linux-x64': [stable] }));
    await user.click(screen.getByRole('button', { name: 'Stop game' }));
    await user.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Stop game' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(host.calls.filter(([n]) => n === 'plugin:play|force_stop')).toHaveLength(1);
    expect(toasts.items).toEqual([]);
    // Not "Launch options", which stands where Stop game stood.
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Play' }));
  });

  it('says while a stop waits, with Stop off, and when only a process the game left still runs', async () => {
    const game = { gameSlug: 'hollow-pines', sessionId: 's', pid: 7, startedAt: '2026-12-15T10:00:00Z' };
    launcher.running = [{ ...game, background: true }];
    show(entry({ 'linux-x64': [stable] }));
    const bar = screen.getByRole('region', { name: 'Play' });
    within(bar).getByText('is still running in the background', { exact: false });
    expect(within(bar).getByRole('button', { name: 'Stop game' })).toHaveProperty('disabled', false);

    launcher.running = [{ ...game, background: true, stopping: true }];
    await waitFor(() => within(bar).getByRole('button', { name: 'Stopping…' }));
    expect(within(bar).getByRole('button', { name: 'Stop game' })).toHaveProperty('disabled', true);
    within(bar).getByText('Stopping', { exact: false, selector: 'p' });
  });

  // A game that ignores the polite signal runs on after the stop is asked: its end is said once it has
  // ended, once, signed in or not.
  it.each([
    ['signed out', false],
    ['signed in', true],
  ])('the end of a stop is said when the game has ended, once (%s)', async (_, signed) => {
    const user = userEvent.setup();
    const game = { gameSlug: 'hollow-pines', sessionId: 's', pid: 7, startedAt: '2026-12-15T10:00:00Z' };
    host.answers.set('plugin:play|force_stop', () => {
      launcher.running = [{ ...game, stopping: true }];
      return null;
    });
    await started(entry({ 'linux-x64': [stable] }), [game]);
    render(LibraryGamePage, { slug: 'hollow-pines' });
    if (!signed) launcher.status = { ...signedIn, signedIn: false };
    if (!signed) await screen.findByText('Sign in to play Hollow Pines and keep its saves in the cloud.', { exact: false });
    const bar = screen.getByRole('region', { name: 'Play' });
    await user.click(within(bar).getByRole('button', { name: 'Stop game' }));
    await user.click(within(screen.getByRole('dialog', { name: 'Stop Hollow Pines?' })).getByRole('button', { name: 'Stop game' }));
    await waitFor(() => within(bar).getByRole('button', { name: 'Stopping…' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(toasts.items).toEqual([]);

    launcher.running = [];
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'exited', error: 'The game exited with code -15.' });
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Stopping…' })).toBeNull());
    expect(toasts.items.map((t) => t.text)).toEqual(['Hollow Pines has stopped.']);
    expect(announcer.items.filter((a) => /Hollow Pines has (stopped|ended)/.test(a.text)).map((a) => a.text)).toEqual([
      'Hollow Pines has stopped.',
    ]);
  });

  it('a game still running after the sign-out stays in view and can be stopped', async () => {
    const user = userEvent.setup();
    host.answers.set('plugin:play|force_stop', () => {
      launcher.running = [];
      return null;
    });
    await started(entry({ 'linux-x64': [stable] }), [{ gameSlug: 'hollow-pines', sessionId: 's', pid: 7, startedAt: '2026-12-15T10:00:00Z' }]);
    render(LibraryGamePage, { slug: 'hollow-pines' });
    launcher.status = { ...signedIn, signedIn: false };
    await screen.findByText('Sign in to play Hollow Pines and keep its saves in the cloud.', { exact: false });
    const bar = screen.getByRole('region', { name: 'Play' });
    within(bar).getByRole('button', { name: 'Playing' });
    await user.click(within(bar).getByRole('button', { name: 'Stop game' }));
    await user.click(within(screen.getByRole('dialog', { name: 'Stop Hollow Pines?' })).getByRole('button', { name: 'Stop game' }));
    await waitFor(() => expect(screen.queryByRole('region', { name: 'Play' })).toBeNull());
    expect(host.calls.filter(([n]) => n === 'plugin:play|force_stop')).toEqual([
      ['plugin:play|force_stop', { gameSlug: 'hollow-pines', confirm: true }],
    ]);
    // No Play comes back in its place: focus goes on to the control below, and the end is said.
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: /^Sign in/ })));
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'exited', error: null });
    expect(toasts.items.map((t) => t.text)).toEqual(['Hollow Pines has stopped.']);
  });

  it("a game someone else started here, outside this person's library, can be stopped from its page", async () => {
    const user = userEvent.setup();
    host.answers.set('plugin:account|status', () => signedIn);
    host.answers.set('plugin:account|library', () => ({ data: { items: [] }, offline: false, cachedAt: null }));
    host.answers.set('plugin:play|running', () => launcher.running);
    launcher.start();
    await waitFor(() => expect(launcher.libraryLoaded).toBe(true));
    host.answers.set('plugin:play|force_stop', () => {
      launcher.running = [];
      return null;
    });
    launcher.running = [{ gameSlug: 'hollow-pines', sessionId: 's', pid: 7, startedAt: '2026-12-15T10:00:00Z' }];
    render(LibraryGamePage, { slug: 'hollow-pines' });
    await screen.findByText("isn't in your library", { exact: false });
    const bar = screen.getByRole('region', { name: 'Play' });
    await user.click(within(bar).getByRole('button', { name: 'Stop game' }));
    await user.click(within(screen.getByRole('dialog', { name: /^Stop / })).getByRole('button', { name: 'Stop game' }));
    await waitFor(() => expect(screen.queryByRole('region', { name: 'Play' })).toBeNull());
    expect(host.calls.filter(([n]) => n === 'plugin:play|force_stop')).toEqual([
      ['plugin:play|force_stop', { gameSlug: 'hollow-pines', confirm: true }],
    ]);
    // No Play comes back in its place: focus goes on to the control below, and the end is said.
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('link', { name: 'See it in the store' })));
    host.emit('play:state', { gameSlug: 'hollow-pines', state: 'exited', error: null });
    expect(toasts.items.map((t) => t.text)).toEqual(['Hollow pines has stopped.']);
  });

  // The dialog says the saves here are another account's: the alert and the card say the same, never
  // that both sides changed (also with no cloud save of one's own).
  it("says another account's saves are theirs on the alert and the card", async () => {
    const side = { time: null, deviceName: '', size: 0, revisionId: null };
    host.answers.set('plugin:play|saves_status', () => ({
      enabled: true, root: '/saves', slot: 'default', baseRevisionId: null, syncedAt: null, localChanged: true,
      localFiles: 1, localSize: 10, localModifiedAt: null, queuedAt: null, conflict: null, lastError: null,
      backups: 0, otherAccount: true,
    }));
    await started(entry({ 'linux-x64': [stable] }));
    const conflict = { slot: 'default', local: side, cloud: side, detectedAt: '2026-12-15T10:00:00Z', cloudHead: null, otherAccount: true };
    launcher.conflicts['hollow-pines'] = conflict;
    render(LibraryGamePage, { slug: 'hollow-pines' });
    const alert = await waitFor(() => document.querySelector('.bar .alert')!);
    expect(alert.textContent).toContain("The saves on this computer are another account's.");
    // Told once: the dialog that opens by itself puts it; the alert and a toast don't say it again.
    screen.getByRole('dialog');
    host.emit('play:save-conflict', { gameSlug: 'hollow-pines', conflict });
    expect(toasts.items).toEqual([]);
    expect(announcer.items).toEqual([]);
    expect(document.body.textContent).not.toContain('changed here and in the cloud');
    const card = screen.getByRole('region', { name: 'Cloud saves' });
    await waitFor(() => expect(card.textContent).toContain("The saves on this computer are another account's"));
    expect(card.textContent).not.toContain('Needs a decision');
  });

  // Known only from the saves status, the conflict opens no dialog by itself: its alert is told, once.
  it('tells a conflict the saves status found, once', async () => {
    const side = { time: null, deviceName: 'Desk', size: 1, revisionId: null };
    host.answers.set('plugin:play|saves_status', () => ({
      enabled: true, root: '/saves', slot: 'default', baseRevisionId: null, syncedAt: null, localChanged: true,
      localFiles: 1, localSize: 10, localModifiedAt: null, queuedAt: null, lastError: null, backups: 0,
      conflict: { slot: 'default', local: side, cloud: side, detectedAt: '2026-12-15T10:00:00Z', cloudHead: null },
    }));
    show(entry({ 'linux-x64': [stable] }));
    const card = screen.getByRole('region', { name: 'Cloud saves' });
    await within(card).findByText('Needs a decision');
    launcher.tick('hollow-pines');
    await waitFor(() => expect(host.calls.filter(([n]) => n === 'plugin:play|saves_status')).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 0));
    expect(announcer.items.map((a) => [a.text, a.urgency])).toEqual([
      ['Your saves need a decision. They changed here and in the cloud since the last sync.', 'assertive'],
    ]);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  // A fresh install: no launch has stored the game's save rules here yet.
  it('the Cloud saves card before the first Play says what Play will do, or that the player turned saves off', async () => {
    const user = userEvent.setup();
    let skip = false;
    host.answers.set('plugin:play|saves_status', () => ({
      enabled: false, root: null, slot: 'default', baseRevisionId: null, syncedAt: null, localChanged: false,
      localFiles: 0, localSize: 0, localModifiedAt: null, queuedAt: null, conflict: null, lastError: null,
      backups: 0, localFolder: null, rulesKnown: false,
    }));
    host.answers.set('plugin:play|get_launch_options', () => ({ extraArgs: '', env: {}, skipCloudSaves: skip }));
    host.answers.set('plugin:play|set_launch_options', (args) => {
      skip = (args as { options: { skipCloudSaves: boolean } }).options.skipCloudSaves;
      return null;
    });
    launcher.installed = [
      { gameSlug: 'hollow-pines', library: '/l', dir: '/l/hp', buildId: 'b1', version: '1.0', channel: 'stable', platform: 'linux-x64', installedAt: 0, sizeBytes: 1, launchExe: 'run' },
    ];
    show(entry({ 'linux-x64': [stable] }));
    const card = screen.getByRole('region', { name: 'Cloud saves' });
    await within(card).findByText('Not synced on this computer yet');
    expect(card.textContent).not.toContain('Off for this game');
    await user.click(screen.getByRole('button', { name: 'Launch options' }));
    const dialog = await screen.findByRole('dialog');
    await user.click(within(dialog).getByRole('checkbox'));
    await user.click(within(dialog).getByRole('button', { name: 'Save' }));
    await within(card).findByText('Off on this computer');
  });

  it('keeps Uninstall and repair back while the game starts', async () => {
    const user = userEvent.setup();
    let answer: (result: unknown) => void = () => {};
    host.answers.set('plugin:play|launch', () => new Promise((resolve) => (answer = resolve)));
    launcher.installed = [
      { gameSlug: 'hollow-pines', library: '/l', dir: '/l/hp', buildId: 'b1', version: '1.0', channel: 'stable', platform: 'linux-x64', installedAt: 0, sizeBytes: 1, launchExe: 'run' },
    ];
    show(entry({ 'linux-x64': [stable] }));
    const uninstall = screen.getByRole('button', { name: 'Uninstall' }) as HTMLButtonElement;
    const repair = screen.getByRole('button', { name: 'Check and repair files' }) as HTMLButtonElement;
    expect(uninstall.disabled).toBe(false);
    await user.click(screen.getByRole('button', { name: 'Play' }));
    await waitFor(() => expect(uninstall.disabled).toBe(true));
    expect(repair.disabled).toBe(true);
    answer(null);
    await waitFor(() => expect(uninstall.disabled).toBe(false));
  });

  it('says so while the start puts back an interrupted update of the game, and stops once it has ended', async () => {
    const item = entry({ 'linux-x64': [stable] });
    host.answers.set('plugin:account|status', () => signedIn);
    host.answers.set('plugin:account|library', () => ({ data: { items: [item] }, offline: false, cachedAt: null }));
    // The page came after the roll-back began: it learns of it by asking.
    host.answers.set('plugin:downloads|rolling_back', () => ['hollow-pines']);
    launcher.start();
    show(item);
    const note = await screen.findByText('Putting back an interrupted update…');
    expect(note.getAttribute('role')).toBe('status');
    screen.getByRole('button', { name: 'Install' });

    host.emit('download:rolling-back', { type: 'rolling-back', gameSlugs: [] });
    await waitFor(() => expect(screen.queryByText('Putting back an interrupted update…')).toBeNull());
    host.emit('download:rolling-back', { type: 'rolling-back', gameSlugs: ['bramble'] });
    await new Promise((r) => setTimeout(r, 0));
    expect(screen.queryByText('Putting back an interrupted update…')).toBeNull();
    host.emit('download:rolling-back', { type: 'rolling-back', gameSlugs: ['bramble', 'hollow-pines'] });
    await screen.findByText('Putting back an interrupted update…');
  });

  it('while Play checks with the store, says so and offers to play now; the keyboard lands on it', async () => {
    const user = userEvent.setup();
    let answer: (result: unknown) => void = () => {};
    host.answers.set('plugin:play|launch', () => new Promise((resolve) => (answer = resolve)));
    host.answers.set('plugin:play|play_now', () => {
      answer({ sessionId: 's', offline: true, saves: { kind: 'offline' }, savesError: null });
      return true;
    });
    launcher.installed = [
      { gameSlug: 'hollow-pines', library: '/l', dir: '/l/hp', buildId: 'b1', version: '1.0', channel: 'stable', platform: 'linux-x64', installedAt: 0, sizeBytes: 1, launchExe: 'run' },
    ];
    show(entry({ 'linux-x64': [stable] }));
    screen.getByRole('button', { name: 'Play' }).focus();
    await user.keyboard('{Enter}');
    const now = screen.getByRole('button', { name: /^Play now/ });
    const note = document.getElementById(now.getAttribute('aria-describedby') ?? '');
    expect(note?.textContent?.trim()).toBe('Checking your library and cloud saves with Tarvel before the game starts…');
    await waitFor(() => expect(document.activeElement).toBe(now));
    await user.keyboard('{Enter}');
    expect(host.calls.filter(([n]) => n === 'plugin:play|play_now')).toEqual([['plugin:play|play_now', { gameSlug: 'hollow-pines' }]]);
    await waitFor(() => expect(screen.queryByRole('button', { name: /^Play now/ })).toBeNull());
    expect(note?.textContent?.trim()).toBe('');
  });

  it('a Play pressed elsewhere shows in the frame, which offers to play now, unless a view shows it; the root says it, without a control', async () => {
    const user = userEvent.setup();
    let answer: (result: unknown) => void = () => {};
    host.answers.set('plugin:play|launch', () => new Promise((resolve) => (answer = resolve)));
    host.answers.set('plugin:play|play_now', () => true);
    launcher.status = signedIn;
    render(LaunchCheckBanner);
    render(LaunchNews);
    const said = () => announcer.items.map((a) => a.text);
    const launched = launcher.launch('hollow-pines');
    await waitFor(() => expect(said()).toEqual(['Checking your library and cloud saves with Tarvel before Hollow pines starts…']));
    await user.click(screen.getByRole('button', { name: /^Play now/ }));
    expect(host.calls.filter(([n]) => n === 'plugin:play|play_now')).toEqual([['plugin:play|play_now', { gameSlug: 'hollow-pines' }]]);
    await waitFor(() => expect(said().at(-1)).toBe('Starting Hollow pines without the cloud check…'));
    answer({ sessionId: 's', offline: true, saves: { kind: 'offline' }, savesError: null });
    await launched;
    expect(screen.queryByRole('button', { name: /^Play now/ })).toBeNull();

    // A view shows the launch in place: the frame shows nothing, and the root says it all the same.
    const shown = launcher.showLaunch('hollow-pines');
    void launcher.launch('hollow-pines');
    await waitFor(() => expect(said().at(-1)).toBe('Checking your library and cloud saves with Tarvel before Hollow pines starts…'));
    expect(screen.queryByRole('button', { name: /^Play now/ })).toBeNull();
    shown();
    await screen.findByRole('button', { name: /^Play now/ });
    answer(null);
  });

  // The game page's own line shows the save coming down, as the library card and the store page do; a
  // screen reader hears it in tenths, not at every event.
  it("a save coming down before the game starts shows on the game page's line and is told in tenths", async () => {
    let answer: (result: unknown) => void = () => {};
    host.answers.set('plugin:play|launch', () => new Promise((resolve) => (answer = resolve)));
    const installed = [
      { gameSlug: 'hollow-pines', library: '/l', dir: '/l/hp', buildId: 'b1', version: '1.0', channel: 'stable', platform: 'linux-x64', installedAt: 0, sizeBytes: 1, launchExe: 'run' },
    ];
    host.answers.set('plugin:downloads|installed_games', () => installed);
    await started(entry({ 'linux-x64': [stable] }));
    await waitFor(() => expect(launcher.installed).toHaveLength(1));
    render(LibraryGamePage, { slug: 'hollow-pines' });
    render(LaunchNews);
    const launched = launcher.launch('hollow-pines');
    await screen.findByText('Checking your library and cloud saves with Tarvel before the game starts…');
    const before = announcer.items.at(-1)?.n ?? 0;
    // One event a percent, as the launcher sends them, each seen by the page before the next.
    for (let done = 0; done <= 26_880_000; done += 420_000) {
      host.emit('play:save-download', { gameSlug: 'hollow-pines', bytesDone: done, bytesTotal: 42_000_000 });
      flushSync();
    }
    await screen.findByText('Bringing down the cloud save before the game starts: 26.9 MB of 42 MB…');
    // 0 % to 60 %: seven tellings, each a tenth, the figure never finer.
    expect(announcer.items.at(-1)!.n - before).toBe(7);
    // Each tenth takes the place of the one before it in the page.
    expect(announcer.items.map((a) => a.text)).toEqual([
      'Hollow Pines: Bringing down the cloud save before the game starts: 60% of 42 MB…',
    ]);
    answer(null);
    await launched;
  });

  it('a launch under way from anywhere shows on the game page, and Play now stays while it waits though the store goes out of reach for a moment', async () => {
    let answer: (result: unknown) => void = () => {};
    host.answers.set('plugin:play|launch', () => new Promise((resolve) => (answer = resolve)));
    launcher.installed = [
      { gameSlug: 'hollow-pines', library: '/l', dir: '/l/hp', buildId: 'b1', version: '1.0', channel: 'stable', platform: 'linux-x64', installedAt: 0, sizeBytes: 1, launchExe: 'run' },
    ];
    show(entry({ 'linux-x64': [stable] }));
    const launched = launcher.launch('hollow-pines');
    const starting = await screen.findByRole('button', { name: 'Starting…' });
    expect(starting).toHaveProperty('disabled', true);
    screen.getByRole('button', { name: /^Play now/ });
    launcher.status = { ...signedIn, online: false };
    await new Promise((r) => setTimeout(r, 0));
    screen.getByRole('button', { name: /^Play now/ });
    screen.getByText('Checking your library and cloud saves with Tarvel before the game starts…');
    launcher.status = signedIn;
    answer({ sessionId: 's', offline: false, saves: null, savesError: null });
    await launched;
    await waitFor(() => expect(screen.queryByRole('button', { name: /^Play now/ })).toBeNull());
    expect(host.calls.filter(([n]) => n === 'plugin:play|launch')).toHaveLength(1);
  });

  it('the news as saved gives way to the store\'s answer once the store answers again', async () => {
    const post = { id: 'n1', gameId: 'g', title: 'Patch notes', bodyMd: 'Fixed.', publishedAt: '2026-12-15T10:00:00Z', read: false };
    let offline = true;
    host.answers.set('plugin:play|news', () => ({ items: [post], unread: 1, offline, cachedAt: offline ? new Date().toISOString() : null }));
    show(entry({ 'linux-x64': [stable] }));
    await screen.findByText('Offline: news as saved just now.');
    // The store's late answer landed: the launcher says so with an account event.
    offline = false;
    launcher.accountTicks++;
    await waitFor(() => expect(screen.queryByText('Offline: news as saved just now.')).toBeNull());
    screen.getByText('Patch notes');
  });

  it('holds Install back without a build for this computer, and says why', async () => {
    show(entry({ 'windows-x64': [stable] }));
    expect(screen.getByRole('button', { name: 'Install' })).toHaveProperty('disabled', true);
    expect(document.querySelector('.bar .muted')?.textContent).toBe("There's no build of Hollow Pines for this computer yet.");
    launcher.status = { ...signedIn, online: false };
    await screen.findByText('Installing needs a connection.');
  });
});
