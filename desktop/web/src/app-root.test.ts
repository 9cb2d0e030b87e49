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
import { signedIn } from './test/records';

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
