// Focus never falls to the document when the focused control of a card goes (Install becomes "See
// download", Play becomes a disabled "Playing", a finished job's row leaves the queue).
//
// Markup: a card is `[data-focus-card]`; the place inside it whose controls swap is `[data-focus-slot]`
// (the card itself when it has none); the card's own stop is `[data-focus-home]` inside it, else the
// card (which then needs tabindex="-1"). When the focused control goes or can no longer take focus,
// focus moves to the control now at its place in the slot, else (that one disabled or none there) to the
// nearest one after it or before it that can take focus, else to the card's home; when the whole card
// went, to the control at that place in the card now at the card's place in its list, else to that
// card's home; with no card left, to the page's heading. A control marked `[data-focus-to-lead]` hands
// focus to its card's `[data-focus-lead]` control instead, when that can take it (a game stopped gives
// focus to Play, not to what happens to stand where Stop was). Focus the user moved elsewhere, to a
// dialog or to nothing, is left where it is.

const controlSelector = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

/** Where the focused control was: its card, the card's list and place in it, the slot and its place. */
export interface FocusSpot {
  control: HTMLElement;
  card: HTMLElement;
  list: Element;
  cardAt: number;
  slotAt: number;
  controlAt: number;
  toLead: boolean;
}

const listOf = (card: Element, root: Element): Element => card.parentElement?.closest('ul, ol') ?? root;

function cardsIn(list: Element, root: Element): HTMLElement[] {
  return [...list.querySelectorAll<HTMLElement>('[data-focus-card]')].filter((c) => listOf(c, root) === list);
}

function slotsOf(card: HTMLElement): HTMLElement[] {
  const slots = [...card.querySelectorAll<HTMLElement>('[data-focus-slot]')];
  return slots.length > 0 ? slots : [card];
}

const controlsOf = (slot: HTMLElement): HTMLElement[] => [...slot.querySelectorAll<HTMLElement>(controlSelector)];

/** Whether `e` can take focus now: in the document, enabled, shown, not inert. */
export function canFocus(e: HTMLElement): boolean {
  if (!e.isConnected || e.matches(':disabled') || e.closest('[inert], [hidden]')) return false;
  // Without layout (no checkVisibility) nothing is known to be hidden.
  return typeof e.checkVisibility !== 'function' || e.checkVisibility();
}

/** The spot of `control` when it is inside a card of `root`, else null. */
export function spotOf(control: Element | null, root: Element): FocusSpot | null {
  if (!(control instanceof HTMLElement)) return null;
  const card = control.closest<HTMLElement>('[data-focus-card]');
  if (!card || !root.contains(card)) return null;
  const list = listOf(card, root);
  const slots = slotsOf(card);
  const slotAt = Math.max(0, slots.findIndex((s) => s.contains(control)));
  return {
    control,
    card,
    list,
    cardAt: cardsIn(list, root).indexOf(card),
    slotAt,
    controlAt: controlsOf(slots[slotAt]!).indexOf(control),
    toLead: control.hasAttribute('data-focus-to-lead'),
  };
}

function homeOf(card: HTMLElement): HTMLElement | null {
  const home = card.querySelector<HTMLElement>('[data-focus-home]');
  if (home && canFocus(home)) return home;
  return card.hasAttribute('tabindex') && canFocus(card) ? card : null;
}

/** The control at `at` when it can take focus, else the nearest after it that can, else before it: a
 *  disabled control in the place (Play's "Playing" while the game runs) hands focus on to its neighbour
 *  ("Stop game") rather than to the card. */
function nearestUsable(controls: HTMLElement[], at: number): HTMLElement | undefined {
  for (let i = at; i < controls.length; i++) if (canFocus(controls[i]!)) return controls[i];
  for (let i = Math.min(at, controls.length) - 1; i >= 0; i--) if (canFocus(controls[i]!)) return controls[i];
  return undefined;
}

/** Where focus goes now that the control of `spot` went: the control in its place, else the card's home. */
export function replacementFor(spot: FocusSpot, root: Element): HTMLElement | null {
  let card: HTMLElement | undefined = spot.card;
  if (!card.isConnected) {
    const cards = spot.list.isConnected ? cardsIn(spot.list, root) : [];
    card = cards[spot.cardAt] ?? cards[spot.cardAt - 1];
  }
  if (!card) return null;
  const lead = spot.toLead ? card.querySelector<HTMLElement>('[data-focus-lead]') : null;
  if (lead && canFocus(lead)) return lead;
  const slot = slotsOf(card)[spot.slotAt];
  const control = slot && spot.controlAt >= 0 ? nearestUsable(controlsOf(slot), spot.controlAt) : undefined;
  return control ?? homeOf(card);
}

/** Focuses `e` for a move the page made itself (the focused control went, or the next step of an action
 *  took its place): the ring shows however the person last acted, so they see where focus went. */
export function moveFocus(e: HTMLElement | null | undefined): void {
  // Not yet in this TypeScript's DOM types; an engine without it ignores it.
  e?.focus({ focusVisible: true } as FocusOptions);
}

/** Watches `root` (an attachment): keeps focus in a card whose focused control goes. */
export function keepFocus(root: HTMLElement): () => void {
  let spot: FocusSpot | null = null;

  const onfocusin = (event: FocusEvent) => {
    spot = spotOf(event.target as Element | null, root);
  };
  // Focus moved to nothing while the control stays usable: the user's doing (a click on blank space).
  const onfocusout = (event: FocusEvent) => {
    if (event.relatedTarget) return;
    const left = event.target;
    queueMicrotask(() => {
      if (spot?.control === left && canFocus(spot.control) && document.activeElement !== spot.control) spot = null;
    });
  };

  function mend() {
    const at = spot;
    if (!at || canFocus(at.control)) return;
    const active = document.activeElement;
    spot = null;
    if (active && active !== document.body && active !== at.control) return;
    moveFocus(replacementFor(at, root) ?? root.querySelector<HTMLElement>('h1[tabindex]'));
  }

  const watcher = new MutationObserver(mend);
  watcher.observe(root, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['disabled', 'hidden', 'inert', 'href', 'tabindex'],
  });
  root.addEventListener('focusin', onfocusin);
  root.addEventListener('focusout', onfocusout);
  return () => {
    watcher.disconnect();
    root.removeEventListener('focusin', onfocusin);
    root.removeEventListener('focusout', onfocusout);
  };
}
