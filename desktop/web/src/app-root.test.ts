import { render, screen, waitFor } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import AppRoot from './AppRoot.svelte';
import { announcer } from './lib/announcer.svelte';
import { setTransport } from './lib/host/transport';
import { launcher } from './lib/state.svelte';
import { toasts } from './lib/toasts.svelte';
import { FakeTransport } from './test/fake-transport';
import { job, signedIn } from './test/records';
import type { RunningGame } from './lib/host/records';

let host: FakeTransport;
beforeEach(() => {
  host = new FakeTransport();
  host.answers.set('plugin:account|status', () => ({ ...signedIn, person: { sub: 'p1', name: 'Ann', email: null } }));
  setTransport(host);
  location.hash = '#/settings';
});
afterEach(() => {
  launcher.reset();
  toasts.clear();
  announcer.reset();
  setTransport(null);
});

/** Whether a screen reader can be told what is added to `e`: nothing inert or hidden around it, and no
 *  aria-modal dialog that leaves it out (the window's engine prunes all else from the tree then). */
function reachable(e: Element): boolean {
  if (e.closest('[inert], [aria-hidden="true"]')) return false;
  return [...document.querySelectorAll('[aria-modal="true"]')].every((m) => m.contains(e));
}

const told = (text: string) =>
  [...document.querySelectorAll('[aria-live] > p')].find((p) => p.textContent === text) ?? null;

describe('the page root with a dialog open', () => {
  it('keeps the live regions heard and the page behind out of reach, and gives it all back on closing', async () => {
    const user = userEvent.setup();
    render(AppRoot);
    const signOut = await screen.findByRole('button', { name: 'Sign out' });
    await user.click(signOut);
    const dialog = screen.getByRole('dialog', { name: 'Sign out?' });

    announcer.announce('Tidepool is running.', 'polite', { key: 'play:tidepool' });
    toasts.push("Couldn't stop Tidepool.", 'error');
    flushSync();
    for (const text of ['Tidepool is running.', "Couldn't stop Tidepool."]) expect(reachable(told(text)!)).toBe(true);
    expect(reachable(dialog)).toBe(true);
    for (const behind of [screen.getByText('Skip to content'), document.querySelector('nav')!, document.querySelector('main')!]) {
      expect(reachable(behind)).toBe(false);
    }

    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(reachable(document.querySelector('main')!)).toBe(true);
    expect(reachable(document.querySelector('nav')!)).toBe(true);
    await waitFor(() => expect(document.activeElement).toBe(signOut));
  });
});

describe('the page root when a view with an open dialog goes', () => {
  it('takes the dialog with it and gives the page back', async () => {
    const user = userEvent.setup();
    render(AppRoot);
    await user.click(await screen.findByRole('button', { name: 'Sign out' }));
    expect(screen.getByRole('dialog', { name: 'Sign out?' })).toBeTruthy();
    location.hash = '#/downloads';
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    await screen.findByRole('heading', { name: 'Downloads', level: 1 });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(reachable(document.querySelector('main')!)).toBe(true);
  });
});

/** The words now in the live regions, and every telling added to them from here on. */
function regions() {
  const added: string[] = [];
  const watcher = new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1) added.push(n.textContent!);
  });
  for (const region of document.querySelectorAll('[aria-live]')) watcher.observe(region, { childList: true });
  return {
    added,
    now: () => [...document.querySelectorAll('[aria-live] > p')].map((p) => p.textContent!),
  };
}

const plain = (text: string) => text.replace(/[\u2066-\u2069]/g, '');

describe('the page root telling statuses', () => {
  it("says a game's running and its stop under the game, and leaves none of it once the game has stopped", async () => {
    let running: RunningGame[] = [];
    host.answers.set('plugin:play|running', () => running);
    render(AppRoot);
    await waitFor(() => expect(launcher.status).not.toBeNull());
    const live = regions();
    const game: RunningGame = { gameSlug: 'tidepool', sessionId: 's1', pid: 10, startedAt: '2026-01-05T10:00:00Z' };
    launcher.running = [game];
    flushSync();
    launcher.running = [{ ...game, stopping: true }];
    flushSync();
    running = [];
    host.emit('play:state', { type: 'play-state', gameSlug: 'tidepool', state: 'exited', error: null });
    await waitFor(() => expect(launcher.running).toEqual([]));
    flushSync();
    await Promise.resolve();
    expect(live.added.map(plain)).toEqual(['Tidepool is running.', 'Stopping Tidepool…', 'Tidepool has stopped.']);
    expect(live.now().map(plain)).toEqual(['Tidepool has stopped.']);
  });

  it('leaves the words of a game gone from the running list without its end, and keeps those of its end', async () => {
    render(AppRoot);
    await waitFor(() => expect(launcher.status).not.toBeNull());
    const live = regions();
    const game = (slug: string): RunningGame => ({ gameSlug: slug, sessionId: slug, pid: 10, startedAt: '2026-01-05T10:00:00Z' });
    launcher.titles['lantern-keep'] = 'Lantern Keep';
    launcher.running = [game('tidepool'), game('lantern-keep')];
    flushSync();
    // Lantern Keep's end is heard; Tidepool leaves the list without a word (another person's game).
    host.emit('play:state', { type: 'play-state', gameSlug: 'lantern-keep', state: 'exited', error: null });
    launcher.running = [];
    flushSync();
    await Promise.resolve();
    expect(live.now().map(plain)).toEqual(['Lantern Keep has ended.']);
  });

  it("says a job's steps under the job, and leaves none of them once it has ended", async () => {
    location.hash = '#/downloads';
    render(AppRoot);
    await waitFor(() => expect(launcher.status).not.toBeNull());
    const live = regions();
    launcher.titles['hollow-pines'] = 'Hollow Pines';
    const progress = { phase: 'installing', bytesDone: 100, bytesTotal: 100, bytesPerSecond: 0, etaSeconds: null } as const;
    launcher.queue = [job({ id: 7, progress: { ...progress, phase: 'preparing', bytesDone: 0, bytesTotal: 0 } })];
    flushSync();
    launcher.queue = [job({ id: 7, progress })];
    flushSync();
    launcher.queue = [job({ id: 7, status: 'done', progress })];
    flushSync();
    await Promise.resolve();
    expect(live.added.map(plain)).toEqual(['Hollow Pines: Getting ready', 'Hollow Pines: Installing, 100%']);
    expect(live.now()).toEqual([]);
  });
});
