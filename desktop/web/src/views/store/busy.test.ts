import { render, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from '../../test/fake-transport';
import { hollowPines, signedIn } from '../../test/records';
import { setTransport } from '../../lib/host/transport';
import type { GameSummary } from '../../lib/host/records';
import { announcer } from '../../lib/announcer.svelte';
import { launcher } from '../../lib/state.svelte';
import StoreGamePage from './StoreGamePage.svelte';
import StoreList from './StoreList.svelte';

const summary: GameSummary = {
  id: 'g',
  slug: 'hollow-pines',
  title: 'Hollow Pines',
  short: 'A quiet forest mystery.',
  capsuleUrl: null,
  iconUrl: null,
  platforms: ['linux-x64'],
  price: { model: 'free', display: 'Free' },
  releasedAt: null,
};
const game = hollowPines;
const busy = {
  code: 'store-busy',
  message: "Tarvel's store is busy right now. Trying again in 10 seconds.",
  retryAfter: 10,
};

let host: FakeTransport;
beforeEach(() => {
  vi.useFakeTimers();
  host = new FakeTransport();
  setTransport(host);
  launcher.status = signedIn;
  launcher.library = { data: { items: [] }, offline: false, cachedAt: null };
});
afterEach(() => {
  vi.useRealTimers();
  launcher.reset();
  announcer.reset();
  setTransport(null);
});

// Lets the page's calls answer and its view update, without letting time pass.
async function settle() {
  await vi.advanceTimersByTimeAsync(0);
  await tick();
}

function asked(name: string) {
  return host.calls.filter(([n]) => n === name).length;
}

// A store that answers it is busy is there: the views show what the computer has, say when they ask
// again, never call the computer offline, and ask again then by themselves.
describe('a busy store', () => {
  it('shows the store list saved before, headed busy, and asks again when it said', async () => {
    let answer: unknown = {
      data: { items: [summary], nextCursor: null },
      offline: true,
      cachedAt: '2026-01-01T00:00:00.000Z',
      busyRetrySecs: 10,
    };
    host.answers.set('plugin:account|store_games', () => answer);
    render(StoreList);
    await settle();
    expect(screen.getByText(/The store is busy: this is the store as this computer saw it/)).toBeTruthy();
    expect(screen.getByText(/Trying again in 10 seconds\./)).toBeTruthy();
    expect(screen.queryByText(/offline/i)).toBeNull();
    expect(screen.getByText('Hollow Pines')).toBeTruthy();
    // Told, not only shown: once, however often it is asked again meanwhile.
    const told = () => announcer.items.map((a) => a.text).filter((t) => t.startsWith('The store is busy'));
    expect(told()).toHaveLength(1);
    expect(told()[0]).toMatch(/^The store is busy: this is the store as this computer saw it .*\. Trying again in 10 seconds\.$/);
    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
    expect(told()).toHaveLength(1);

    expect(asked('plugin:account|store_games')).toBe(2);

    answer = { data: { items: [summary], nextCursor: null }, offline: false, cachedAt: null };
    await vi.advanceTimersByTimeAsync(9_999);
    expect(asked('plugin:account|store_games')).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(asked('plugin:account|store_games')).toBe(3);
    expect(screen.queryByText(/The store is busy/)).toBeNull();
  });

  // A store that can't be reached (an answer of 503 with no time to come back) gives the copy saved
  // before: its note is said as it is shown, once per change of its words, and leaves with it.
  it('tells the offline note of the store list once per change, and takes it back when the store answers', async () => {
    let answer: unknown = { data: { items: [summary], nextCursor: null }, offline: true, cachedAt: '2026-01-01T00:00:00.000Z' };
    host.answers.set('plugin:account|store_games', () => answer);
    render(StoreList);
    await settle();
    const told = () => announcer.items.map((a) => a.text).filter((t) => t.startsWith("You're offline"));
    expect(told()).toEqual([screen.getByText(/^You're offline: this is the store as this computer saw it/).textContent]);
    launcher.accountTicks++;
    await settle();
    expect(asked('plugin:account|store_games')).toBe(2);
    expect(told()).toHaveLength(1);
    answer = { data: { items: [summary], nextCursor: null }, offline: true, cachedAt: '' };
    launcher.accountTicks++;
    await settle();
    expect(told()).toEqual(["You're offline: this is the store as this computer saw it."]);
    answer = { data: { items: [summary], nextCursor: null }, offline: false, cachedAt: null };
    launcher.accountTicks++;
    await settle();
    expect(screen.queryByText(/offline/)).toBeNull();
    expect(told()).toEqual([]);
  });

  it("tells a game page's offline note as it is shown", async () => {
    host.answers.set('plugin:account|game', () => ({ data: game, offline: true, cachedAt: '' }));
    render(StoreGamePage, { slug: 'hollow-pines' });
    await settle();
    expect(screen.getByText('Offline: showing this page as saved.')).toBeTruthy();
    expect(announcer.items.map((a) => a.text)).toContain('Offline: showing this page as saved.');
  });

    // The card's link is named by its texts run together: an override in the store's title stays inside it.
  it("keeps the store's title isolated in its card's name", async () => {
    const rlo = { ...summary, title: 'Pines\u202E Hollow', short: 'Quiet.' };
    host.answers.set('plugin:account|store_games', () => ({ data: { items: [rlo], nextCursor: null }, offline: false, cachedAt: null }));
    render(StoreList);
    await settle();
    const link = document.querySelector('a.card')!;
    expect(link.querySelector('h2')!.textContent).toBe('\u2068Pines\u202E Hollow\u2069');
    expect(link.textContent).toMatch(/\u2069\s*Quiet\.\s*Free/);
  });

  // A timer's delay past 2^31 - 1 ms (about 24.8 days) is run at once, and a store may say 0: neither may
  // turn into asking a busy store again and again without a pause.
  it('asks a store that says to come back in weeks, or at once, not again and again', async () => {
    for (const [secs, times] of [
      [3_000_000, 1],
      [0, 11],
    ] as const) {
      host.calls.length = 0;
      host.answers.set('plugin:account|store_games', () => ({
        data: { items: [summary], nextCursor: null },
        offline: true,
        cachedAt: '2026-01-01T00:00:00.000Z',
        busyRetrySecs: secs,
      }));
      const view = render(StoreList);
      await settle();
      await vi.advanceTimersByTimeAsync(10_000);
      expect(asked('plugin:account|store_games')).toBe(times);
      view.unmount();
    }
  });

  // "Trying again" is said for a further page too: the page it could not bring is asked for again then.
  it('asks again for a further page the busy store refused, as it said', async () => {
    const second: GameSummary = { ...summary, id: 'g2', slug: 'salt-marsh', title: 'Salt Marsh' };
    let refuse = true;
    host.answers.set('plugin:account|store_games', (args) => {
      if ((args as { cursor: string | null }).cursor === null)
        return { data: { items: [summary], nextCursor: 'c2' }, offline: false, cachedAt: null };
      if (refuse) throw busy;
      return { data: { items: [second], nextCursor: null }, offline: false, cachedAt: null };
    });
    render(StoreList);
    await settle();
    screen.getByRole('button', { name: 'Show more games' }).click();
    await settle();
    expect(screen.getByRole('alert').textContent).toContain(busy.message);

    refuse = false;
    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('Hollow Pines')).toBeTruthy();
    expect(screen.getByText('Salt Marsh')).toBeTruthy();
  });

  it('says so on a page never saved, and loads it when it asks again', async () => {
    let refuse = true;
    host.answers.set('plugin:account|game', () => {
      if (refuse) throw busy;
      return { data: game, offline: false, cachedAt: null };
    });
    host.answers.set('plugin:account|news', () => ({ data: { items: [], nextCursor: null }, offline: false, cachedAt: null }));
    render(StoreGamePage, { slug: 'hollow-pines' });
    await settle();
    expect(screen.getByRole('alert').textContent).toContain(busy.message);
    expect(screen.queryByText(/offline/i)).toBeNull();

    refuse = false;
    await vi.advanceTimersByTimeAsync(10_000);
    await settle();
    expect(asked('plugin:account|game')).toBe(2);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText('A quiet forest mystery.')).toBeTruthy();
  });
});
