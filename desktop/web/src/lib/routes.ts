// The page's hash routes, in the order of the navigation and of the Alt+1 to Alt+4 shortcuts.

export type RouteId = 'store' | 'library' | 'downloads' | 'settings';

export interface Route {
  id: RouteId;
  label: string;
}

export const routes: readonly Route[] = Object.freeze([
  { id: 'store', label: 'Store' },
  { id: 'library', label: 'Library' },
  { id: 'downloads', label: 'Downloads' },
  { id: 'settings', label: 'Settings' },
]);

export const defaultRoute: Route = routes[1]!;

/** "#/store/any-game" is the store; anything unknown, the empty hash included, the library. */
export function routeFromHash(hash: string): Route {
  const rest = hash.replace(/^#\/?/, '');
  const id = rest.split(/[/?]/, 1)[0];
  return routes.find((r) => r.id === id) ?? defaultRoute;
}

/** The game slug in "#/{section}/{slug}", decoded; null for another section, no slug or a bad escape. */
export function slugFromHash(hash: string, section: string): string | null {
  const parts = hash.replace(/^#\/?/, '').split('/');
  if (parts[0] !== section || !parts[1]) return null;
  try {
    return decodeURIComponent(parts[1]);
  } catch {
    return null;
  }
}

export const storeHref = (slug: string): string => `#/store/${encodeURIComponent(slug)}`;
export const libraryHref = (slug: string): string => `#/library/${encodeURIComponent(slug)}`;
