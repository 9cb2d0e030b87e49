import { render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, expect, it } from 'vitest';
import { signedIn } from '../../test/records';
import { announcer } from '../announcer.svelte';
import { launcher } from '../state.svelte';
import OfflineBanner from './OfflineBanner.svelte';

afterEach(() => {
  launcher.reset();
  announcer.reset();
});

// The banner's coming, its change and its going are told, its words without the badge's: the badge
// is only looks.
it('tells the offline banner in its own words, and going back online', () => {
  launcher.status = signedIn;
  render(OfflineBanner);
  const told = () => announcer.items.map((a) => a.text);
  launcher.status = { ...signedIn, online: false, offlineMode: true };
  flushSync();
  screen.getByText('Offline mode is on.');
  expect(told()).toEqual([
    'Offline mode is on. Installed games still play. The store, downloads and cloud saves wait until you go back online.',
  ]);
  // A second banner (the next page's) says nothing new.
  render(OfflineBanner);
  flushSync();
  expect(told()).toHaveLength(1);
  launcher.status = signedIn;
  flushSync();
  expect(told().at(-1)).toBe("You're back online.");
  expect(told().some((t) => t.startsWith('Offline Offline'))).toBe(false);
});
