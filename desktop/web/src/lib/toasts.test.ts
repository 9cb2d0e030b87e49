import { describe, expect, it } from 'vitest';
import { Toasts } from './toasts.svelte';

// A timer the test runs by hand.
function manualTimers() {
  const pending: { fn: () => void; ms: number }[] = [];
  return {
    schedule: (fn: () => void, ms: number) => void pending.push({ fn, ms }),
    pending,
    runAll: () => pending.splice(0).forEach((t) => t.fn()),
  };
}

describe('Toasts', () => {
  it('numbers toasts from 1 and keeps the oldest first', () => {
    const t = new Toasts(manualTimers().schedule);
    expect(t.push('a')).toBe(1);
    expect(t.push('b', 'success')).toBe(2);
    expect(t.items.map((x) => [x.id, x.kind, x.text])).toEqual([
      [1, 'info', 'a'],
      [2, 'success', 'b'],
    ]);
  });

  it('removes other toasts after their time but keeps errors and ms 0', () => {
    const timers = manualTimers();
    const t = new Toasts(timers.schedule);
    t.push('goes');
    t.push('stays', 'info', 0);
    t.push('error stays', 'error', 10);
    expect(timers.pending.map((p) => p.ms)).toEqual([5000]);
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
    timers.runAll();
    expect(t.items.map((x) => x.text)).toEqual(['b']);
    t.clear();
    expect(t.items).toEqual([]);
    expect(t.push('c')).toBe(3);
  });
});
