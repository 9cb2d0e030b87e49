// The address's hash as page state. The root sets it on every hashchange before it moves focus,
// so a page that shows a game from the address has rendered the new game by then: listeners of
// their own would run after the root's focus step.
export const address = $state({ hash: globalThis.location?.hash ?? '' });
