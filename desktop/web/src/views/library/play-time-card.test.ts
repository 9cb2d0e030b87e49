import { render, screen } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import type { LibraryEntry, PlaytimeView } from '../../lib/host/records';
import { launcher } from '../../lib/state.svelte';
import PlayTimeCard from './PlayTimeCard.svelte';

afterEach(() => launcher.reset());

const entry: LibraryEntry = {
  game: { id: 'g', slug: 'tidepool', title: 'Tidepool' },
  channels: {},
  playtime: { totalSeconds: 0 },
  cloudSaves: false,
};
const view = (over: Partial<PlaytimeView>): PlaytimeView => ({
  totalSeconds: 0,
  lastPlayedAt: null,
  unsyncedSeconds: 0,
  unsyncedSessions: 0,
  runningSince: null,
  recent: [],
  ...over,
});

describe('PlayTimeCard', () => {
  // The first session's start is the last played before any time is counted: never "Not played yet" then.
  it.each([
    ['the first play under way', true, view({ lastPlayedAt: new Date().toISOString(), runningSince: new Date().toISOString() }), 'First play under way'],
    ['a play ended, its time not counted yet', false, view({ lastPlayedAt: new Date().toISOString() }), 'No time counted yet'],
    ['never played', false, view({}), 'Not played yet'],
    ['played before, playing now', true, view({ totalSeconds: 600, lastPlayedAt: new Date().toISOString() }), '10 min'],
  ])('%s', (_, running, playtime, figure) => {
    if (running) launcher.running = [{ gameSlug: 'tidepool', sessionId: 's', pid: 1, startedAt: new Date().toISOString() }];
    render(PlayTimeCard, { entry, playtime });
    expect(document.querySelector('.big-number')?.textContent).toBe(figure);
    if (figure !== 'Not played yet') expect(screen.queryByText('Not played yet')).toBeNull();
  });
});
