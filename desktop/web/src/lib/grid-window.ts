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

/** A place in the grid that survives a change of its shape: the first card of the row at the band's
 *  top, and how far into that row (in rows) the band's top lies. */
export interface GridAnchor {
  index: number;
  into: number;
}

/** The anchor of a band whose top lies `top` pixels below the grid's top edge; null while the grid's top
 *  is still in the band (nothing above to keep) or the grid hasn't been measured. */
export function anchorAt(count: number, shape: GridShape, top: number): GridAnchor | null {
  if (shape.stride <= 0 || top <= 0 || count === 0) return null;
  const columns = Math.max(1, shape.columns);
  const rows = Math.ceil(count / columns);
  const row = Math.min(rows - 1, Math.floor(top / shape.stride));
  return { index: row * columns, into: (top - row * shape.stride) / shape.stride };
}

/** Where the band's top goes, in pixels below the grid's top edge, to show `anchor` in a grid of `shape`. */
export function anchorTop(shape: GridShape, anchor: GridAnchor): number {
  const row = Math.floor(anchor.index / Math.max(1, shape.columns));
  return Math.max(0, (row + anchor.into) * shape.stride);
}

/** Where a grid was left, to be taken up again by a new grid of the same items: the first card in view
 *  (by key) and how far into its row the view began, the card that held the tab stop while it was in
 *  view (null when it was not: the view had been scrolled away from it), and the shape. */
export interface GridPlace {
  first: string | null;
  into: number;
  active: string | null;
  shape: GridShape;
}

/** Whether any of card `index`'s row lies in a band from `top` to `bottom` pixels below the grid's top
 *  edge; true while the grid has not been measured (nothing says otherwise). */
export function rowInBand(index: number, shape: GridShape, top: number, bottom: number): boolean {
  if (shape.stride <= 0) return true;
  const rowTop = Math.floor(index / Math.max(1, shape.columns)) * shape.stride;
  return rowTop + shape.stride > top && rowTop < bottom;
}

/** A grid's start from where an earlier grid was left, `place`, among `items` (which may have changed:
 *  games are found by key): the anchor, the active card and whether it must be brought into view (the
 *  card left, found; else the first wholly in view, which is), and the shape and a band of `height` to
 *  build with before the new grid is measured. */
export function resumePlace<T>(
  place: GridPlace | null,
  items: readonly T[],
  key: (item: T) => string,
  height: number,
): {
  anchor: GridAnchor | null;
  active: number;
  reveal: boolean;
  shape: GridShape;
  band: { top: number; bottom: number };
} | null {
  if (!place || items.length === 0) return null;
  let first = -1;
  let active = -1;
  for (let i = 0; i < items.length && (first < 0 || (active < 0 && place.active !== null)); i++) {
    const k = key(items[i]!);
    if (first < 0 && k === place.first) first = i;
    if (active < 0 && place.active !== null && k === place.active) active = i;
  }
  const anchor = first >= 0 && place.shape.stride > 0 ? { index: first, into: place.into } : null;
  const top = anchor ? anchorTop(place.shape, anchor) : 0;
  // The first row wholly in view: the anchor's, unless more than a pixel of it is above the view.
  const below = anchor && anchor.into * place.shape.stride > 1 ? place.shape.columns : 0;
  return {
    anchor,
    active: active >= 0 ? active : Math.min(items.length - 1, Math.max(0, first) + below),
    reveal: active >= 0,
    shape: anchor ? place.shape : { columns: 1, stride: 0 },
    band: { top, bottom: top + height },
  };
}

/** The card PageDown (`forward`) or PageUp moves focus to from card `from`, once the view has paged to a
 *  band whose top lies `top` pixels below the grid's top edge: the first row wholly below the band's top,
 *  in `from`'s column (the last card when that row is short). When the view could not move (`moved` false:
 *  already at that end) the last or first row. */
export function pageTarget(count: number, shape: GridShape, from: number, top: number, forward: boolean, moved: boolean): number {
  if (count === 0) return 0;
  const columns = Math.max(1, shape.columns);
  const rows = Math.ceil(count / columns);
  let row: number;
  if (!moved || shape.stride <= 0) row = forward ? rows - 1 : 0;
  // A pixel's slack: a row scrolled exactly to the top counts as in view.
  else row = Math.min(rows - 1, Math.max(0, Math.ceil((top - 1) / shape.stride)));
  return Math.min(count - 1, row * columns + (from % columns));
}
