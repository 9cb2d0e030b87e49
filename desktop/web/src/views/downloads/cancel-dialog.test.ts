import { cleanup, render, screen, waitFor } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { FakeTransport } from '../../test/fake-transport';
import { setTransport } from '../../lib/host/transport';
import type { Job } from '../../lib/host/records';
import { job } from '../../test/records';
import { announcer } from '../../lib/announcer.svelte';
import { launcher } from '../../lib/state.svelte';
import { toasts } from '../../lib/toasts.svelte';
import DownloadsPage from './DownloadsPage.svelte';

let host: FakeTransport;
// What the native queue holds; the page may ask for it at any time.
let queue: Job[] = [];
function set(jobs: Job[]) {
  queue = jobs;
  launcher.queue = jobs;
}
beforeEach(() => {
  host = new FakeTransport();
  host.answers.set('plugin:downloads|queue', () => queue);
  setTransport(host);
});
afterEach(() => {
  // The page goes first: a page left open would see the reset queue as its job ending.
  cleanup();
  launcher.reset();
  toasts.clear();
  announcer.reset();
  setTransport(null);
});

it.each(['done', 'failed', 'gone'] as const)(
  'the cancel dialog gives way to a notice when its job ends by itself (%s)',
  async (end) => {
    set([job({ id: 4 })]);
    render(DownloadsPage);
    await userEvent.click(screen.getByRole('button', { name: /^Cancel install of/ }));
    expect(screen.getByRole('dialog')).toBeTruthy();

    set(end === 'gone' ? [] : [job({ id: 4, status: end })]);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(toasts.items.map((t) => t.text)).toEqual(['Install of Hollow pines has already ended.']);
    expect(host.calls.some(([n]) => n === 'plugin:downloads|cancel')).toBe(false);
  },
);

it('the dialog stays while its job is still open', async () => {
  set([job({ id: 4 })]);
  render(DownloadsPage);
  await userEvent.click(screen.getByRole('button', { name: /^Cancel install of/ }));
  set([job({ id: 4, status: 'paused' })]);
  await new Promise((r) => setTimeout(r, 0));
  expect(screen.getByRole('dialog')).toBeTruthy();
  expect(toasts.items).toEqual([]);
});

it("the user's own cancel is not reported as the job having ended", async () => {
  set([job({ id: 4 })]);
  host.answers.set('plugin:downloads|cancel', () => {
    queue = [job({ id: 4, status: 'cancelled' })];
    return null;
  });
  render(DownloadsPage);
  await userEvent.click(screen.getByRole('button', { name: /^Cancel install of/ }));
  await userEvent.click(screen.getByRole('button', { name: 'Cancel download' }));
  await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  expect(toasts.items).toEqual([]);
  expect(announcer.items.map((a) => a.text)).toContain('Install of Hollow pines cancelled.');
});

it("a queued job's row says while its game's interrupted update is put back", async () => {
  set([job({ id: 4, status: 'queued' }), job({ id: 5, gameSlug: 'bramble', status: 'queued' })]);
  launcher.rollingBack = ['hollow-pines'];
  render(DownloadsPage);
  const rows = screen.getAllByRole('listitem');
  expect(rows.map((r) => r.textContent?.includes('Putting back an interrupted update…'))).toEqual([true, false]);
  launcher.rollingBack = [];
  await waitFor(() => expect(screen.queryByText('Putting back an interrupted update…')).toBeNull());
});

// A note that appears with its words raises nothing for a screen reader in the window's engine: it is told.
it("tells the queue's offline note as it appears, and takes it back once online", async () => {
  const note = "You're offline. Downloads carry on when the launcher can reach Tarvel again.";
  let status = { signedIn: true, online: false, offlineMode: false, person: null };
  host.answers.set('plugin:account|status', () => status);
  set([job({ id: 4, status: 'queued' })]);
  render(DownloadsPage);
  await screen.findByText(note);
  expect(announcer.items.filter((a) => a.text === note)).toHaveLength(1);
  status = { ...status, online: true };
  await launcher.refreshStatus();
  await waitFor(() => expect(screen.queryByText(note)).toBeNull());
  expect(announcer.items.filter((a) => a.text === note)).toHaveLength(0);
});
