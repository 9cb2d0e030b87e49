import { describe, expect, it } from 'vitest';
import { anchorAt, anchorTop, firstScreen, gridSlice, pageTarget, resumePlace, rowInBand, spareRows } from './grid-window';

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

describe('anchors', () => {
  it('keep the first game in view across a change of columns and row height', () => {
    const wide = { columns: 3, stride: 300 };
    const narrow = { columns: 1, stride: 420 };
    const at = anchorAt(10_000, wide, 1666 * 300 + 150);
    expect(at).toEqual({ index: 4998, into: 0.5 });
    // Card 4,998 heads its row in either shape, as far into the row as before.
    expect(anchorTop(narrow, at!)).toBe(4998 * 420 + 210);
    expect(anchorTop(wide, anchorAt(10_000, narrow, 4998 * 420 + 210)!)).toBe(1666 * 300 + 150);
  });

  it('are none while the grid starts in the band or is not measured', () => {
    expect(anchorAt(100, { columns: 3, stride: 300 }, -20)).toBeNull();
    expect(anchorAt(100, { columns: 1, stride: 0 }, 500)).toBeNull();
  });
});

describe('resumePlace', () => {
  const items = ['a', 'b', 'c', 'd', 'e', 'f', 'g'];
  const shape = { columns: 2, stride: 100 };
  it.each([
    ['both found', { first: 'e', into: 0.25, active: 'f', shape }, { index: 4, into: 0.25 }, 5, true],
    ['the active game gone: the first in view', { first: 'e', into: 0, active: 'zz', shape }, { index: 4, into: 0 }, 4, false],
    ['left at the top', { first: null, into: 0, active: 'c', shape }, null, 2, true],
    ['no active card in view: the first row wholly in view', { first: 'c', into: 0.25, active: null, shape }, { index: 2, into: 0.25 }, 4, false],
    ['a row a pixel into the view counts as wholly in it', { first: 'c', into: 0.01, active: null, shape }, { index: 2, into: 0.01 }, 2, false],
    ['the row below is the last, short one', { first: 'e', into: 0.5, active: null, shape }, { index: 4, into: 0.5 }, 6, false],
    ['left at the top with no active card', { first: null, into: 0, active: null, shape }, null, 0, false],
  ])('%s', (_, place, anchor, active, reveal) => {
    const got = resumePlace(place, items, (s) => s, 700);
    expect(got?.anchor).toEqual(anchor);
    expect(got?.active).toBe(active);
    expect(got?.reveal).toBe(reveal);
  });

  it('starts nothing without a place or items', () => {
    expect(resumePlace(null, items, (s) => s, 700)).toBeNull();
    expect(resumePlace({ first: 'a', into: 0, active: 'a', shape }, [], (s: string) => s, 700)).toBeNull();
  });
});

describe('rowInBand', () => {
  // Rows of 3 cards, 100px apart.
  const shape = { columns: 3, stride: 100 };
  it.each([
    ['a row inside the band', 4, shape, 50, 400, true],
    ['a row partly above the band', 4, shape, 150, 400, true],
    ['a row wholly above the band', 1, shape, 100, 400, false],
    ['a row wholly below the band', 13, shape, 0, 400, false],
    ['an unmeasured grid says nothing otherwise', 900, { columns: 1, stride: 0 }, 0, 400, true],
  ])('%s', (_, index, at, top, bottom, want) => {
    expect(rowInBand(index, at, top, bottom)).toBe(want);
  });
});

describe('pageTarget', () => {
  // 10 cards in rows of 3 (the last row holds card 9 only), rows 100px apart.
  const shape = { columns: 3, stride: 100 };
  it.each([
    ['the first row wholly in view, in the same column', 1, 150, true, true, 7],
    ['a row scrolled exactly to the top counts', 1, 200, true, true, 7],
    ['the band still above the grid: the first row', 4, -80, false, true, 1],
    ['a short last row: its last card', 2, 300, true, true, 9],
    ['focus far from the band goes to the band', 8, 50, false, true, 5],
    ['at the end already: the last row', 4, 700, true, false, 9],
    ['at the top already: the first row', 7, 0, false, false, 1],
  ])('%s', (_, from, top, forward, moved, want) => {
    expect(pageTarget(10, shape, from, top, forward, moved)).toBe(want);
  });
});
