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
