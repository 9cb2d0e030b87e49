import { render, screen, waitFor } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeTransport } from '../../test/fake-transport';
import { hollowPines, signedIn } from '../../test/records';
import { setTransport } from '../../lib/host/transport';
import type { LibraryEntry } from '../../lib/host/records';
import { launcher } from '../../lib/state.svelte';
import { toasts } from '../../lib/toasts.svelte';
import StoreGamePage from './StoreGamePage.svelte';

const game = hollowPines;
const owned: LibraryEntry = {
  game: { id: 'g', slug: 'hollow-pines', title: 'Hollow Pines' },
  channels: {},
  playtime: { totalSeconds: 0, lastPlayedAt: null },
  cloudSaves: false,
};
const timedOut = { code: 'network', message: "Can't reach Tarvel (timed out)." };

let host: FakeTransport;
beforeEach(() => {
  host = new FakeTransport();
  setTransport(host);
  launcher.status = signedIn;
  launcher.library = { data: { items: [] }, offline: false, cachedAt: null };
  host.answers.set('plugin:account|game', () => ({ data: game, offline: false, cachedAt: null }));
  host.answers.set('plugin:account|claim', () => {
    throw timedOut;
  });
});
afterEach(() => {
  launcher.reset();
  toasts.clear();
  setTransport(null);
});

async function claimUnanswered() {
  render(StoreGamePage, { slug: 'hollow-pines' });
  await userEvent.click(await screen.findByRole('button', { name: 'Claim free game' }));
  await waitFor(() => expect(toasts.items.length).toBe(1));
  return toasts.items[0]!;
}

describe('a claim the store did not answer', () => {
  it('looks the library up again and reports the claim the store made', async () => {
    host.answers.set('plugin:account|library', () => ({ data: { items: [owned] }, offline: false, cachedAt: null }));
    const toast = await claimUnanswered();
    expect(toast).toMatchObject({ kind: 'success', text: 'Hollow Pines is in your library.' });
    expect(await screen.findByText('In your library')).toBeTruthy();
  });

  it('says the outcome is unknown when the library cannot tell', async () => {
    host.answers.set('plugin:account|library', () => ({ data: { items: [] }, offline: true, cachedAt: null }));
    const toast = await claimUnanswered();
    expect(toast.kind).toBe('info');
    expect(toast.text).toContain("it isn't known whether Hollow Pines was claimed");
    expect(host.calls.filter(([n]) => n === 'plugin:account|library').length).toBe(1);
  });

  it('still reports a refusal as a failure', async () => {
    host.answers.set('plugin:account|claim', () => {
      throw { code: 'not-free', message: 'This game is not free.' };
    });
    const toast = await claimUnanswered();
    expect(toast).toMatchObject({ kind: 'error', text: "Couldn't claim Hollow Pines. This game is not free." });
    expect(host.calls.some(([n]) => n === 'plugin:account|library')).toBe(false);
  });
});

describe('a claim on its way', () => {
  it('stays "Claiming…" when the page is shown again, and a second ask joins it', async () => {
    let answer: (value: unknown) => void = () => {};
    host.answers.set('plugin:account|claim', () => new Promise((resolve) => (answer = resolve)));
    host.answers.set('plugin:account|library', () => ({ data: { items: [owned] }, offline: false, cachedAt: null }));
    const first = render(StoreGamePage, { slug: 'hollow-pines' });
    await userEvent.click(await screen.findByRole('button', { name: 'Claim free game' }));
    first.unmount();
    render(StoreGamePage, { slug: 'hollow-pines' });
    const button = await screen.findByRole('button', { name: 'Claiming…' });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    const again = launcher.claim('hollow-pines');
    answer({ game: owned.game, source: 'claim', acquiredAt: '2026-01-01T00:00:00Z' });
    expect(await again).toBe(true);
    expect(host.calls.filter(([n]) => n === 'plugin:account|claim').length).toBe(1);
    await waitFor(() => expect(toasts.items.length).toBe(1));
  });
});

describe('a page shown from its saved copy', () => {
  it('takes the fresh answer once the store answers, without being left', async () => {
    host.answers.set('plugin:account|game', () => ({ data: game, offline: true, cachedAt: '2026-01-01T00:00:00Z' }));
    render(StoreGamePage, { slug: 'hollow-pines' });
    expect(await screen.findByText(/Offline: showing this page as saved/)).toBeTruthy();
    host.answers.set('plugin:account|game', () => ({ data: game, offline: false, cachedAt: null }));
    launcher.accountTicks++;
    await waitFor(() => expect(screen.queryByText(/Offline: showing this page as saved/)).toBeNull());
  });
});
