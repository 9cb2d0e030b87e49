import { describe, expect, it } from 'vitest';
import { firstScreen, gridSlice, spareRows } from './grid-window';

describe('gridSlice', () => {
  const shape = { columns: 4, stride: 100 };

  it.each([
    ['not measured yet: the first screen', 100_000, { columns: 1, stride: 0 }, 0, 700, { start: 0, end: firstScreen, before: 0, after: 0 }],
    ['nothing to build', 0, shape, 0, 700, { start: 0, end: 0, before: 0, after: 0 }],
    ['the grid below the band', 100, shape, -300, 400, { start: 0, end: 4 * (4 + spareRows + 1), before: 0, after: 1700 }],
    ['in the middle, whole rows with spares', 100_000, shape, 50_050, 50_750, { start: 4 * 497, end: 4 * 512, before: 49_700, after: 2_448_800 }],
    ['far past the end: the last rows', 10, shape, 1e9, 1e9 + 700, { start: 8, end: 10, before: 200, after: 0 }],
  ])('%s', (_, count, s, top, bottom, want) => {
    const slice = gridSlice(count, s, top, bottom);
    expect(slice).toEqual(want);
    // The padding and the built rows always make up the whole grid.
    if (s.stride > 0 && count > 0) {
      const builtRows = Math.ceil((slice.end - slice.start) / s.columns);
      expect(slice.before + builtRows * s.stride + slice.after).toBe(Math.ceil(count / s.columns) * s.stride);
    }
  });
});
