import { render } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { Announcer, announcer, tenthStep } from './announcer.svelte';
import Announcements from './controls/Announcer.svelte';

afterEach(() => announcer.reset());

describe('Announcer', () => {
  it('tells a keyed status once per change of its words, and again after it is forgotten', () => {
    const a = new Announcer();
    for (const text of ['Stopping A…', 'Stopping A…', ' Stopping A… ', 'A has stopped.', '']) a.announce(text, 'polite', { key: 'a' });
    a.announce('Stopping A…', 'polite', { key: 'b' });
    // A status's earlier words leave the page as its next ones come: only what is true stays there.
    expect(a.items.map((x) => x.text)).toEqual(['A has stopped.', 'Stopping A…']);
    a.forget('a');
    expect(a.items.map((x) => x.text)).toEqual(['Stopping A…']);
    a.announce('A has stopped.', 'polite', { key: 'a' });
    expect(a.items.at(-1)?.text).toBe('A has stopped.');
  });

  it('keeps the last few, and takes out what told a toast with it', () => {
    const a = new Announcer();
    for (let i = 1; i <= 6; i++) a.announce(`${i}`, i % 2 ? 'polite' : 'assertive', { toast: i });
    expect(a.items.map((x) => x.text)).toEqual(['3', '4', '5', '6']);
    a.withdraw(4);
    a.withdrawToasts();
    expect(a.items).toEqual([]);
  });

  // In the window's engine a text changed in place raises nothing; a node added does. Each announcement
  // is a node of its own, in the region of its urgency, and a repeat is a new node too.
  it('adds a new node for each announcement, in its region', () => {
    render(Announcements);
    const polite = document.querySelector('.tellings [role=status][aria-live=polite]')!;
    const assertive = document.querySelector('.tellings [role=alert][aria-live=assertive]')!;
    const added: string[] = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1) added.push(n.textContent!);
    }).observe(polite, { childList: true });
    announcer.announce('A is running.');
    flushSync();
    const first = polite.firstElementChild;
    announcer.announce('A is running.');
    announcer.announce('Your saves need a decision.', 'assertive');
    flushSync();
    expect(polite.firstElementChild).toBe(first);
    expect([...polite.children].map((e) => e.textContent)).toEqual(['A is running.', 'A is running.']);
    expect([...assertive.children].map((e) => e.textContent)).toEqual(['Your saves need a decision.']);
    return Promise.resolve().then(() => expect(added).toEqual(['A is running.', 'A is running.']));
  });

  it.each([
    [0, 100, 0],
    [9, 100, 0],
    [10, 100, 1],
    [99, 100, 9],
    [100, 100, 10],
    [150, 100, 10],
    [5, 0, 0],
  ])('tenthStep(%d, %d) is %d', (done, total, want) => {
    expect(tenthStep(done, total)).toBe(want);
  });
});
