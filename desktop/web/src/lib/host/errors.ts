// Reading a rejected command: an error record {code, message} from the plugins, or a plain text
// from the settings plugin and from the host itself.
import { withoutOsCodes } from '../format';
import { toasts } from '../toasts.svelte';

const fallback = 'Something went wrong. Try again.';

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function nonBlank(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

/** The record's `code` when it is a text; null for anything else, plain texts included. */
export function errorCode(error: unknown): string | null {
  return isObject(error) && typeof error.code === 'string' ? error.code : null;
}

/** How many seconds a "store-busy" record says to wait before asking again; null for anything else. */
export function retryAfter(error: unknown): number | null {
  return isObject(error) && typeof error.retryAfter === 'number' && error.retryAfter >= 0 ? error.retryAfter : null;
}

/** The text to show for a rejection; never empty. */
export function errorMessage(error: unknown): string {
  if (nonBlank(error)) return withoutOsCodes(error);
  if (isObject(error) && nonBlank(error.message)) return withoutOsCodes(error.message);
  if (error instanceof Error && error.message !== '') return withoutOsCodes(error.message);
  return fallback;
}

/** Shows "{prefix} {message}" as an error toast, which stays until dismissed. */
export function toastError(prefix: string, error: unknown): number {
  return toasts.push(`${prefix} ${errorMessage(error)}`, 'error');
}
