// One tab stop for a list or grid; the arrow keys move inside it.

export type RovingMode = 'grid' | 'horizontal' | 'vertical';

/** The elements of a list or grid that take part, in document order. */
export function rovingItems(container: Element): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>('[data-roving]')];
}

/** Columns of a laid-out grid: the items whose top is within 4px of the first one's. */
export function gridColumns(items: readonly Element[]): number {
  const first = items[0];
  if (items.length < 2 || !first) return 1;
  const box = first.getBoundingClientRect();
  if (box.width === 0 && box.height === 0) return 1;
  let columns = 0;
  for (const item of items) {
    if (Math.abs(item.getBoundingClientRect().top - box.top) >= 4) break;
    columns += 1;
  }
  return Math.max(1, columns);
}

/** The index a key moves to from `i` among `n` items, or null when the key is not ours. */
export function nextRovingIndex(
  key: string,
  i: number,
  n: number,
  columns: number,
  mode: RovingMode,
  ctrl: boolean,
): number | null {
  if (n === 0) return null;
  const last = n - 1;
  if (mode === 'grid') {
    switch (key) {
      case 'ArrowRight':
        return Math.min(i + 1, last);
      case 'ArrowLeft':
        return Math.max(i - 1, 0);
      // Leaving the grid upwards or downwards stays put, but the key is still ours.
      case 'ArrowDown':
        return i + columns <= last ? i + columns : i;
      case 'ArrowUp':
        return i - columns >= 0 ? i - columns : i;
      case 'Home':
        return ctrl ? 0 : i - (i % columns);
      case 'End':
        return ctrl ? last : Math.min(i - (i % columns) + columns - 1, last);
      default:
        return null;
    }
  }
  const [forward, back] = mode === 'horizontal' ? ['ArrowRight', 'ArrowLeft'] : ['ArrowDown', 'ArrowUp'];
  switch (key) {
    case forward:
      return i === last ? 0 : i + 1;
    case back:
      return i === 0 ? last : i - 1;
    case 'Home':
      return 0;
    case 'End':
      return last;
    default:
      return null;
  }
}

export class RovingFocus {
  active = $state(0);
  readonly mode: RovingMode;
  readonly onmove: ((index: number) => void) | undefined;

  constructor(mode: RovingMode = 'grid', onmove?: (index: number) => void) {
    this.mode = mode;
    this.onmove = onmove;
  }

  tab = (index: number): number => (index === this.active ? 0 : -1);

  clamp = (count: number): void => {
    if (this.active > count - 1) this.active = Math.max(0, count - 1);
  };

  onfocusin = (event: FocusEvent): void => {
    const container = event.currentTarget as Element;
    const index = rovingItems(container).indexOf(event.target as HTMLElement);
    if (index >= 0) this.active = index;
  };

  onkeydown = (event: KeyboardEvent): void => {
    if (event.altKey || event.metaKey || event.shiftKey) return;
    const items = rovingItems(event.currentTarget as Element);
    const current = items.indexOf(document.activeElement as HTMLElement);
    if (current < 0) return;
    const columns = this.mode === 'grid' ? gridColumns(items) : 1;
    const next = nextRovingIndex(event.key, current, items.length, columns, this.mode, event.ctrlKey);
    if (next === null) return;
    event.preventDefault();
    this.active = next;
    const item = items[next]!;
    item.focus();
    item.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
    this.onmove?.(next);
  };
}
