import { describe, expect, it } from 'vitest';
import { runInSlices, runNow, sortSteps, stepSize } from './slices';

describe('sortSteps', () => {
  // Many equal keys, so the order of equals shows; sizes around a run's length and several merges.
  it.each([0, 1, stepSize - 1, stepSize, stepSize + 1, 5 * stepSize + 17])('sorts %i elements stably, as the engine does', (n) => {
    const items = Array.from({ length: n }, (_, i) => ({ key: (i * 7919) % 13, at: i }));
    const before = items.slice();
    const byKey = (a: { key: number }, b: { key: number }) => a.key - b.key;
    expect(runNow(sortSteps(items, byKey))).toEqual(items.slice().sort(byKey));
    expect(items).toEqual(before);
  });
});

describe('runInSlices', () => {
  it('lets other tasks run between slices and ends with the value', async () => {
    let ticks = 0;
    function* counted() {
      for (let i = 0; i < 50; i++) yield;
      return ticks;
    }
    const timer = setInterval(() => ticks++, 0);
    try {
      // Slices of no time: each step is a task of its own.
      expect(await runInSlices(counted(), 0)).toBeGreaterThan(0);
    } finally {
      clearInterval(timer);
    }
  });
});
