// One press, one action, for the whole page. Pressing a control often swaps it for another at the same
// place, or moves focus on (Play gives way to "Play now without the check", Pause turns into Resume,
// "Download update" hands focus to "Cancel download"), and the answer that does so may come at once or
// late. So the engine's extra presses of one gesture never act:
// - a key held down: its repeats (the key's own flag, or a second press without the key coming up in
//   between, as some engines send them) press nothing, wherever focus has gone meanwhile. Held keys
//   still type where they type (Space in a text field, Enter in a text area).
// - the second and third click of a double or triple click on a control: the first click acted; the
//   rest land on it again, or on whatever took its place. A first click that reached no control (a
//   gap beside it, or a card the list drew anew between press and release) acted on nothing, so the
//   gesture's next click is the one that acts. A control marked `data-each-press` (a step through
//   pictures) takes every click.

const activationKeys = new Set(['Enter', ' ']);

// The input types a key presses rather than types into.
const pressedInputs = new Set(['button', 'submit', 'reset', 'checkbox', 'radio', 'image', 'file', 'color']);

const clickable = 'button, a[href], [role="button"], input, summary, label';

/** Whether a held `key` types in `target` (each repeat a character or a line), so its repeats are kept. */
function typesIn(target: EventTarget | null, key: string): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target instanceof HTMLTextAreaElement) return true;
  return key === ' ' && target instanceof HTMLInputElement && !pressedInputs.has(target.type);
}

// Nothing of the page's own sees it; a listener put on the window after this guard (a test's record of
// the keys) still does, and finds it cancelled.
function swallow(event: Event): void {
  event.preventDefault();
  event.stopPropagation();
}

/** Puts the page's guard on `win`; answers the call that takes it off. */
export function guardPresses(win: Window): () => void {
  // The activation keys down now, by physical key, so a repeat without its flag is known too.
  const down = new Set<string>();

  const onkeydown = (event: KeyboardEvent) => {
    if (!activationKeys.has(event.key) || event.isComposing) return;
    const which = event.code || event.key;
    const repeat = event.repeat || down.has(which);
    down.add(which);
    if (repeat && !typesIn(event.target, event.key)) swallow(event);
  };
  const onkeyup = (event: KeyboardEvent) => down.delete(event.code || event.key);
  // A key let go while the window had no focus sends it no key-up.
  const onblur = () => down.clear();
  // Whether a click of the gesture under way has reached a control. A gesture starts with a press of
  // count one; its first click may never come (released elsewhere).
  let acted = false;
  const onmousedown = (event: MouseEvent) => {
    if (event.detail <= 1) acted = false;
  };
  const onclick = (event: MouseEvent) => {
    const control = event.target instanceof Element ? event.target.closest(clickable) : null;
    if (event.detail > 1 && acted && control && !control.closest('[data-each-press]')) swallow(event);
    else if (control) acted = true;
  };

  win.addEventListener('keydown', onkeydown, true);
  win.addEventListener('keyup', onkeyup, true);
  win.addEventListener('blur', onblur);
  win.addEventListener('mousedown', onmousedown, true);
  win.addEventListener('click', onclick, true);
  return () => {
    win.removeEventListener('keydown', onkeydown, true);
    win.removeEventListener('keyup', onkeyup, true);
    win.removeEventListener('blur', onblur);
    win.removeEventListener('mousedown', onmousedown, true);
    win.removeEventListener('click', onclick, true);
  };
}
