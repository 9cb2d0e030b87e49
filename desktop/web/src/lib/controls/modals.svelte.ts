// How many modal dialogs are open: while one is, the page around them (the skip link, the navigation)
// is inert, so it is out of the accessibility tree as well as out of reach of the keys.
export const modals = $state({ open: 0 });
