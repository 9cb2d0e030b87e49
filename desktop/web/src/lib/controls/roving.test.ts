import { describe, expect, it } from 'vitest';
import { nextRovingIndex, type RovingMode } from './roving.svelte';

describe('nextRovingIndex', () => {
  // [mode, key, from, count, columns, ctrl, expected]
  it.each<[RovingMode, string, number, number, number, boolean, number | null]>([
    ['grid', 'ArrowDown', 5, 7, 3, false, 5],
    ['grid', 'ArrowDown', 1, 7, 3, false, 4],
    ['grid', 'ArrowUp', 1, 7, 3, false, 1],
    ['grid', 'ArrowUp', 4, 7, 3, false, 1],
    ['grid', 'End', 6, 7, 3, false, 6],
    ['grid', 'End', 3, 7, 3, false, 5],
    ['grid', 'Home', 5, 7, 3, false, 3],
    ['grid', 'End', 0, 7, 3, true, 6],
    ['grid', 'Home', 5, 7, 3, true, 0],
    ['grid', 'ArrowRight', 2, 7, 3, false, 3],
    ['grid', 'ArrowRight', 6, 7, 3, false, 6],
    ['grid', 'ArrowLeft', 0, 7, 3, false, 0],
    ['grid', 'Enter', 0, 7, 3, false, null],
    ['horizontal', 'ArrowLeft', 0, 4, 1, false, 3],
    ['horizontal', 'ArrowRight', 3, 4, 1, false, 0],
    ['horizontal', 'ArrowDown', 1, 4, 1, false, null],
    ['horizontal', 'End', 1, 4, 1, true, 3],
    ['vertical', 'ArrowDown', 3, 4, 1, false, 0],
    ['vertical', 'ArrowUp', 0, 4, 1, false, 3],
    ['vertical', 'ArrowRight', 0, 4, 1, false, null],
    ['vertical', 'Home', 2, 4, 1, false, 0],
    ['grid', 'ArrowDown', 0, 0, 1, false, null],
  ])('%s %s from %i of %i (%i columns, ctrl %s) → %s', (mode, key, i, n, columns, ctrl, want) => {
    expect(nextRovingIndex(key, i, n, columns, mode, ctrl)).toBe(want);
  });
});
