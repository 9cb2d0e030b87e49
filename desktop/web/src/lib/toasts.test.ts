import { describe, expect, it } from 'vitest';
import { Toasts } from './toasts.svelte';

// A timer the test runs by hand; a cancelled one never runs.
function manualTimers() {
  const pending: { fn: () => void; ms: number; cancelled: boolean }[] = [];
  return {
    schedule: (fn: () => void, ms: number) => {
      const timer = { fn, ms, cancelled: false };
      pending.push(timer);
      return () => void (timer.cancelled = true);
    },
    live: () => pending.filter((t) => !t.cancelled).map((t) => t.ms),
    runAll: () => pending.splice(0).forEach((t) => t.cancelled || t.fn()),
  };
}

const shown = (t: Toasts) => t.items.map((x) => [x.text, x.count]);

describe('Toasts', () => {
  it('numbers toasts from 1 and keeps the oldest first', () => {
    const t = new Toasts(manualTimers().schedule);
    expect(t.push('a')).toBe(1);
    expect(t.push('b', 'success')).toBe(2);
    expect(t.items.map((x) => [x.id, x.kind, x.text, x.count])).toEqual([
      [1, 'info', 'a', 1],
      [2, 'success', 'b', 1],
    ]);
  });

  it('removes other toasts after their time but keeps errors and ms 0', () => {
    const timers = manualTimers();
    const t = new Toasts(timers.schedule);
    t.push('goes');
    t.push('stays', 'info', 0);
    t.push('error stays', 'error', 10);
    expect(timers.live()).toEqual([5000]);
    timers.runAll();
    expect(t.items.map((x) => x.text)).toEqual(['stays', 'error stays']);
  });

  it('dismisses by id, leaves the others, and ignores an unknown or already removed id', () => {
    const timers = manualTimers();
    const t = new Toasts(timers.schedule);
    const a = t.push('a');
    t.push('b', 'error');
    t.dismiss(a);
    t.dismiss(99);
    expect(timers.live()).toEqual([]);
    timers.runAll();
    expect(t.items.map((x) => x.text)).toEqual(['b']);
    t.clear();
    expect(t.items).toEqual([]);
    expect(t.tellings).toEqual([]);
    expect(t.push('c')).toBe(3);
  });

  it('shows a repeated text once, counted and moved last, and tells every push', () => {
    const timers = manualTimers();
    const t = new Toasts(timers.schedule);
    for (let i = 0; i < 12; i++) t.push("Couldn't install A. You're offline.", 'error');
    const other = t.push('B failed.', 'error');
    expect(t.push("Couldn't install A. You're offline.", 'error')).toBe(1);
    // The same words of another kind are another toast.
    t.push('B failed.', 'info');
    expect(shown(t)).toEqual([
      ['B failed.', 1],
      ["Couldn't install A. You're offline.", 13],
      ['B failed.', 1],
    ]);
    expect(t.items[0]!.id).toBe(other);
    // The live regions keep the last four tellings, each a new one.
    expect(t.tellings.map((x) => [x.n, x.kind, x.text])).toEqual([
      [12, 'error', "Couldn't install A. You're offline."],
      [13, 'error', 'B failed.'],
      [14, 'error', "Couldn't install A. You're offline."],
      [15, 'info', 'B failed.'],
    ]);
    // A toast dismissed takes its tellings with it.
    t.dismiss(other);
    expect(t.tellings.map((x) => x.n)).toEqual([12, 14, 15]);
  });

  it('a repeated toast gets its whole time again; held toasts stay and get it again when let go', () => {
    const timers = manualTimers();
    const t = new Toasts(timers.schedule);
    t.push('Saved.', 'success', 4000);
    t.push('Saved.', 'success', 4000);
    expect(timers.live()).toEqual([4000]);
    t.hold(true);
    t.push('Later.');
    expect(timers.live()).toEqual([]);
    timers.runAll();
    expect(shown(t)).toEqual([
      ['Saved.', 2],
      ['Later.', 1],
    ]);
    t.hold(true);
    t.hold(false);
    expect(timers.live()).toEqual([4000, 5000]);
    timers.runAll();
    expect(t.items).toEqual([]);
  });
});
