/** The store website's secure origin, fixed when the page is built. */
declare const __TARVEL_WEBSITE__: string;
