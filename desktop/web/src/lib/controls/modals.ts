// A modal dialog, while open, stands in the root's dialog layer and everything else at the root (the
// skip link, the navigation, the page, the toasts, a dialog under it) is inert: out of the accessibility
// tree as well as out of reach of the keys. The page's live regions stay outside all of that, so what is
// said while a dialog is open is heard then. (aria-modal would hide them as well: the window's engine
// takes everything outside such a dialog out of the tree.)

// The open modals, the newest (the one in use) last.
const stack: HTMLElement[] = [];

/**
 * Lifts `modal`, a dialog's outermost element, into the root's dialog layer and makes the rest inert,
 * until the call answered is made. Without a layer (a view shown on its own) it stays where it is.
 */
export function liftModal(modal: HTMLElement): () => void {
  const layer = document.querySelector<HTMLElement>('[data-modal-layer]');
  if (layer && modal.parentElement !== layer) {
    // Moving an element takes focus out of it: what had it gets it back.
    const focused = document.activeElement;
    layer.append(modal);
    if (focused instanceof HTMLElement && modal.contains(focused) && document.activeElement !== focused) focused.focus();
  }
  stack.push(modal);
  settle(layer);
  return () => {
    const at = stack.lastIndexOf(modal);
    if (at >= 0) stack.splice(at, 1);
    // A view that goes takes away what it drew where it drew it: a dialog it lifted out is taken here.
    if (layer && modal.parentElement === layer) modal.remove();
    settle(layer);
  };
}

function settle(layer: HTMLElement | null): void {
  const root = layer?.parentElement;
  if (!layer || !root) return;
  const top = [...stack].reverse().find((m) => m.parentElement === layer);
  for (const part of root.children) {
    if (part !== layer && !part.hasAttribute('data-live-regions')) part.toggleAttribute('inert', top !== undefined);
  }
  for (const part of layer.children) part.toggleAttribute('inert', top !== undefined && part !== top);
}
