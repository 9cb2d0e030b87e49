// What counts as focusable inside a dialog, and the focus trap for Tab.

const focusableSelector = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

export function focusables(root: Element): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(focusableSelector)];
}

/** The element Tab should move to inside `panel`, or null to let the key move focus normally. */
export function trapTarget(panel: HTMLElement, active: Element | null, shift: boolean): HTMLElement | null {
  const items = focusables(panel);
  if (items.length === 0) return panel;
  const first = items[0]!;
  const last = items[items.length - 1]!;
  if (shift && (active === first || active === panel)) return last;
  if (!shift && active === last) return first;
  return null;
}

/** Whether `event` is Tab or Shift+Tab. The window's engine names Shift+Tab's key "Unidentified" (the
 *  key's code is still "Tab"), so the key alone would miss it. */
export const isTabKey = (event: KeyboardEvent): boolean => event.key === 'Tab' || event.code === 'Tab';

/** Keeps Tab and Shift+Tab inside `panel` (other keys pass). */
export function trapTab(panel: HTMLElement, event: KeyboardEvent): void {
  if (!isTabKey(event)) return;
  const target = trapTarget(panel, document.activeElement, event.shiftKey);
  if (target) {
    event.preventDefault();
    target.focus();
  }
}
