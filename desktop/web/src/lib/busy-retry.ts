// A store that answers it is busy says when to ask again: the view asks then, once, by itself.
import { announcer } from './announcer.svelte';

/** "in 1 second", "in 10 seconds". */
export function inSeconds(secs: number): string {
  return `in ${secs} ${secs === 1 ? 'second' : 'seconds'}`;
}

// The longest delay a timer keeps (a longer one runs at once), and the shortest pause between asks: a
// store that says 0 is asked again after a second, not in a loop.
const longestTimerMs = 2 ** 31 - 1;
const shortestRetryMs = 1000;

/** One waiting retry: `after` replaces any waiting one (null only cancels it). */
export class BusyRetry {
  #timer: ReturnType<typeof setTimeout> | undefined;

  after(secs: number | null, again: () => void): void {
    this.cancel();
    if (secs === null) return;
    this.#timer = setTimeout(again, Math.min(Math.max(secs * 1000, shortestRetryMs), longestTimerMs));
  }

  cancel(): void {
    clearTimeout(this.#timer);
    this.#timer = undefined;
  }
}

/** Tells a view's note on the copy it shows (the store busy or out of reach) once per change of its
 *  words; `null` once the store answers, and the words leave. */
export function tellNote(text: string | null, view: string): void {
  const key = `note:${view}`;
  if (text === null) announcer.forget(key);
  else announcer.announce(text, 'polite', { key });
}
