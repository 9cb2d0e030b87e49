// Tab past the page's last control, or Shift+Tab before its first, would hand focus to the window around
// the page: the window has nothing of its own to show it on, so for one stop nothing looks focused. The
// page keeps Tab within itself instead and goes round to its other end, with the ring showing.
import { isTabKey } from './focus';
import { canFocus, moveFocus } from './focus-keeper';

const tabbableSelector = 'a[href], button, input, select, textarea, [tabindex]';

/** The page's Tab stops in the order Tab visits them (no page sets a positive tab index). */
export function tabStops(root: ParentNode): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(tabbableSelector)].filter((e) => e.tabIndex >= 0 && canFocus(e));
}

const follows = (a: Node, b: Node): boolean => (b.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;

/** Where Tab (or Shift+Tab) from `active` goes round to, or null when the page has a stop that way. */
export function wrapTarget(stops: HTMLElement[], active: Element | null, shift: boolean): HTMLElement | null {
  if (stops.length === 0) return null;
  const from = active && active !== document.body && active.isConnected ? active : null;
  if (shift) {
    // Nothing focused: Shift+Tab goes to the last stop, as it would coming in from outside.
    if (from && stops.some((s) => s !== from && follows(from, s))) return null;
    return stops[stops.length - 1]!;
  }
  if (!from || stops.some((s) => s !== from && follows(s, from))) return null;
  return stops[0]!;
}

/** Keeps Tab and Shift+Tab within the page. A dialog's own trap, which cancels the key, comes first. */
export function wrapTabs(win: Window): void {
  win.addEventListener('keydown', (event) => {
    if (!isTabKey(event) || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    const doc = win.document;
    const target = wrapTarget(tabStops(doc), doc.activeElement, event.shiftKey);
    if (!target) return;
    event.preventDefault();
    moveFocus(target);
  });
}
