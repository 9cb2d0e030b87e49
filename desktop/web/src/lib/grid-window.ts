// Which rows of a long grid of cards are built. A library can hold 100,000 games: building a card for
// each would take the page many seconds and gigabytes, so only the rows in and near the visible band
// exist, and the space of the others is kept as padding above and below them.
import { gridColumns } from './controls/roving.svelte';

/** Cards built before the grid has been laid out once (and wherever there is no layout). */
export const firstScreen = 60;
/** Rows built beyond each edge of the visible band, so a short scroll or an arrow key finds them ready. */
export const spareRows = 3;

export interface GridShape {
  /** Cards in a row; at least 1. */
  columns: number;
  /** Pixels from the top of one row to the top of the next; 0 until the grid has been measured. */
  stride: number;
}

export interface GridSlice {
  /** Index of the first card built. */
  start: number;
  /** Index after the last card built. */
  end: number;
  /** Padding that stands for the rows above and below the built ones, in pixels. */
  before: number;
  after: number;
}

/** The cards to build for a band of the grid, `top` and `bottom` measured from the grid's top edge
 *  (negative while the grid starts below the band). Whole rows only, so the columns stay in place. */
export function gridSlice(count: number, shape: GridShape, top: number, bottom: number): GridSlice {
  if (shape.stride <= 0) return { start: 0, end: Math.min(count, firstScreen), before: 0, after: 0 };
  const columns = Math.max(1, shape.columns);
  const rows = Math.ceil(count / columns);
  const firstRow = Math.max(0, Math.min(rows - 1, Math.floor(Math.max(0, top) / shape.stride) - spareRows));
  const lastRow = Math.max(firstRow, Math.min(rows - 1, Math.ceil(Math.max(0, bottom) / shape.stride) + spareRows));
  return {
    start: firstRow * columns,
    end: Math.min(count, (lastRow + 1) * columns),
    before: firstRow * shape.stride,
    after: Math.max(0, rows - lastRow - 1) * shape.stride,
  };
}

/** The grid's shape, measured from the cards that are built (in order, from the start of a row): the
 *  columns as the keyboard counts them, the stride the built height over the built rows. */
export function measureGrid(cards: readonly Element[], gap: number): GridShape | null {
  const first = cards[0];
  const last = cards[cards.length - 1];
  if (!first || !last) return null;
  const top = first.getBoundingClientRect();
  if (top.width === 0 && top.height === 0) return null;
  const columns = gridColumns(cards);
  const rows = Math.ceil(cards.length / columns);
  const stride = (last.getBoundingClientRect().bottom - top.top + gap) / rows;
  return stride > 0 ? { columns, stride } : null;
}
