// The colour theme on the document: `data-theme` is "light" or "dark", and the style sheet keys
// every colour on it. "system" follows the computer's colour scheme while it is applied.
import { settingsApi } from './host/bridge';

export type Release = () => void;

const darkQuery = '(prefers-color-scheme: dark)';

export function resolveTheme(theme: string, prefersDark: boolean): string {
  return theme === 'system' ? (prefersDark ? 'dark' : 'light') : theme;
}

/** Sets the attribute now; for "system" keeps following the computer until released. */
export function applyTheme(theme: string, element: HTMLElement = document.documentElement): Release {
  const query = typeof window.matchMedia === 'function' ? window.matchMedia(darkQuery) : null;
  const set = () => element.setAttribute('data-theme', resolveTheme(theme, query?.matches ?? false));
  set();
  if (theme !== 'system' || !query) return () => {};
  query.addEventListener('change', set);
  return () => query.removeEventListener('change', set);
}

/**
 * Follows the saved theme from now on: applies it once, then again on every "settings:changed".
 * `initial` releases what is applied until the settings are known. Rejects when the first read
 * of the settings fails; later failures keep the theme that is applied.
 */
export async function syncTheme(initial: Release = () => {}): Promise<void> {
  let held = initial;
  const apply = async () => {
    held();
    const settings = await settingsApi.get();
    // Reads may overlap; releasing again here keeps at most one "system" listener alive.
    held();
    held = applyTheme(settings.theme);
  };
  await apply();
  await settingsApi.onChanged(() => {
    apply().catch(() => {});
  });
}
