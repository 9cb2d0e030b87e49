import { render, screen, within } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { flushSync } from 'svelte';
import { afterEach, beforeEach, expect, it, onTestFinished, vi } from 'vitest';
import { FakeTransport } from '../../test/fake-transport';
import { signedIn } from '../../test/records';
import { setTransport } from '../../lib/host/transport';
import type { InstalledGame, LibraryEntry } from '../../lib/host/records';
import { firstScreen } from '../../lib/grid-window';
import { launcher } from '../../lib/state.svelte';
import LibraryList from './LibraryList.svelte';

const entry = (i: number): LibraryEntry => ({
  game: { id: `g${i}`, slug: `g${i}`, title: `Game ${i}` },
  channels: { 'linux-x64': [{ channel: 'stable', buildId: 'b2', version: '1.1' }] },
  playtime: { totalSeconds: 0, lastPlayedAt: null },
  cloudSaves: false,
});
const installed = (gameSlug: string, buildId: string): InstalledGame => ({
  gameSlug,
  library: '/l',
  dir: `/l/${gameSlug}`,
  buildId,
  version: '1.0',
  channel: 'stable',
  platform: 'linux-x64',
  installedAt: 0,
  sizeBytes: 1,
  launchExe: 'run',
});

beforeEach(() => setTransport(new FakeTransport()));
afterEach(() => {
  launcher.reset();
  setTransport(null);
});

it('builds a first screen of cards for a large library, yet counts, searches and filters every game', async () => {
  const n = 20_000;
  launcher.status = signedIn;
  launcher.library = { data: { items: Array.from({ length: n }, (_, i) => entry(i)) }, offline: false, cachedAt: null };
  launcher.installed = [installed('g19999', 'b1'), installed('g5', 'b2')];
  launcher.libraryLoaded = true;
  // The titles are lower-cased for the first search, not before the first screen.
  const lowered = vi.spyOn(String.prototype, 'toLowerCase');
  onTestFinished(() => lowered.mockRestore());
  const titlesLowered = () => lowered.mock.contexts.filter((s) => String(s).startsWith('Game ')).length;
  render(LibraryList);

  screen.getByText(`${n} games shown`);
  expect(titlesLowered()).toBe(0);
  const grid = screen.getByRole('list', { name: 'Your games' });
  const cards = within(grid).getAllByRole('listitem');
  expect(cards.length).toBe(firstScreen);
  expect(cards[0]!.getAttribute('aria-setsize')).toBe(String(n));
  expect(within(cards[0]!).getByRole('heading').textContent).toBe('Game 0');
  expect(document.querySelector('.chips .count')?.textContent).toBe('1');

  const user = userEvent.setup();
  await user.type(screen.getByLabelText('Search your games'), 'game 1999');
  screen.getByText('11 games shown');
  expect(titlesLowered()).toBe(n);
  await user.click(screen.getByText('Updates'));
  screen.getByText('1 game shown');
  within(grid).getByRole('button', { name: 'Update Game 19999 to 1.1' });
  await user.click(screen.getByText('Installed'));
  await user.clear(screen.getByLabelText('Search your games'));
  screen.getByText('2 games shown');
});

it('gives its cards the same ids each time it is shown, not new ones that the page process keeps', () => {
  launcher.status = signedIn;
  launcher.library = { data: { items: Array.from({ length: 40 }, (_, i) => entry(i)) }, offline: false, cachedAt: null };
  launcher.libraryLoaded = true;
  const ids = () => {
    const link = screen.getByRole('link', { name: 'Game 0' });
    const status = document.getElementById(link.getAttribute('aria-describedby') ?? '');
    expect(status?.textContent).toBe('Not installed');
    return [...screen.getByRole('list', { name: 'Your games' }).querySelectorAll('[id]')].map((e) => e.id);
  };
  const first = render(LibraryList);
  const before = ids();
  first.unmount();
  render(LibraryList);
  expect(ids()).toEqual(before);
});

it('keeps the tab stop on its game while a search narrows the list and after it is cleared', async () => {
  launcher.status = signedIn;
  launcher.library = { data: { items: Array.from({ length: 40 }, (_, i) => entry(i)) }, offline: false, cachedAt: null };
  launcher.libraryLoaded = true;
  render(LibraryList);
  const user = userEvent.setup();
  const stop = () => {
    flushSync();
    return document.querySelector('ul[aria-label="Your games"] a[tabindex="0"] h2')?.textContent;
  };

  // Sorted by title: Game 0, Game 1, Game 10, …, Game 19, Game 2, …
  screen.getByRole('link', { name: 'Game 25' }).focus();
  expect(stop()).toBe('Game 25');
  const search = screen.getByLabelText('Search your games');
  await user.type(search, 'game 3');
  screen.getByText('11 games shown');
  await user.clear(search);
  screen.getByText('40 games shown');
  expect(stop()).toBe('Game 25');

  // A card chosen among the results keeps the stop once the search is cleared.
  await user.type(search, 'game 3');
  screen.getByRole('link', { name: 'Game 37' }).focus();
  await user.clear(search);
  expect(stop()).toBe('Game 37');
});

it('signed out, a game still running is named with the way to its page and its Stop', () => {
  launcher.status = { ...signedIn, signedIn: false };
  launcher.titles = { 'hollow-pines': 'Hollow Pines' };
  launcher.running = [{ gameSlug: 'hollow-pines', sessionId: 's', pid: 7, startedAt: '2026-12-15T10:00:00Z' }];
  render(LibraryList);
  const running = screen.getByRole('list', { name: 'Running now' });
  expect(within(running).getByRole('link', { name: 'Hollow Pines' }).getAttribute('href')).toBe('#/library/hollow-pines');
  expect(running.textContent).toContain('is running');
  screen.getByRole('button', { name: 'Sign in with Tarvel ID' });
});

it("signed in, a game someone else started here and this person doesn't own is named with the way to its Stop", () => {
  launcher.status = signedIn;
  launcher.library = { data: { items: [entry(1)] }, offline: false, cachedAt: null };
  launcher.libraryLoaded = true;
  launcher.titles = { 'hollow-pines': 'Hollow Pines' };
  launcher.running = [
    { gameSlug: 'hollow-pines', sessionId: 's', pid: 7, startedAt: '2026-12-15T10:00:00Z' },
    { gameSlug: 'g1', sessionId: 't', pid: 8, startedAt: '2026-12-15T10:00:00Z' },
  ];
  render(LibraryList);
  const running = screen.getByRole('list', { name: 'Running now' });
  expect(within(running).getAllByRole('link').map((a) => a.getAttribute('href'))).toEqual(['#/library/hollow-pines']);
  screen.getByText('Game 1');
});

it('calls a saved copy offline only while the store is away, not while it says it is busy', () => {
  launcher.status = signedIn;
  launcher.libraryLoaded = true;
  const saved = { data: { items: [entry(1)] }, offline: true, cachedAt: null };
  launcher.library = saved;
  const { unmount } = render(LibraryList);
  expect(screen.getByText('Offline copy')).toBeTruthy();
  unmount();
  launcher.library = { ...saved, busyRetrySecs: 10 };
  render(LibraryList);
  expect(screen.getByText('Saved copy, the store is busy')).toBeTruthy();
  expect(screen.queryByText(/Offline/)).toBeNull();
});
