import { Announcer, announcer as pageAnnouncer } from './announcer.svelte';
import { withoutOsCodes } from './format';

// The page-wide list of toasts. Errors stay until dismissed; other toasts go after their time, which
// stands still while the person is reading them (`hold`). A text shown again is not shown twice: the
// toast already showing it counts the repeat and comes last, as the newest.

export type ToastKind = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  /** How many times the text was pushed while its toast stayed. */
  count: number;
}

/** One push, as the announcer tells it: every push is told once, a repeated text included. */
export interface Telling {
  n: number;
  /** The toast it told; its tellings leave the regions with it. */
  id: number;
  kind: ToastKind;
  text: string;
}

/** Runs `fn` once after `ms` milliseconds and answers a function that calls it off (tests hand in their own). */
export type Schedule = (fn: () => void, ms: number) => () => void;

const pageTimer: Schedule = (fn, ms) => {
  const handle = setTimeout(fn, ms);
  return () => clearTimeout(handle);
};

export class Toasts {
  items = $state<Toast[]>([]);
  #nextId = 1;
  #schedule: Schedule;
  #announcer: Announcer;
  #held = false;
  // The time of each toast that goes by itself, and the call that stops its running timer.
  #timed = new Map<number, { ms: number; cancel: (() => void) | null }>();

  constructor(schedule: Schedule = pageTimer, announcer: Announcer = new Announcer()) {
    this.#schedule = schedule;
    this.#announcer = announcer;
  }

  /** What the announcer holds of the toasts still shown: the last few pushes. */
  get tellings(): Telling[] {
    return this.#announcer.items
      .filter((a) => a.toast !== undefined)
      .map((a) => ({ n: a.n, id: a.toast!, kind: a.urgency === 'assertive' ? 'error' : this.#kindOf(a.toast!), text: a.text }));
  }

  #kinds = new Map<number, ToastKind>();
  #kindOf(id: number): ToastKind {
    return this.#kinds.get(id) ?? 'info';
  }

  push(said: string, kind: ToastKind = 'info', ms = 5000): number {
    // Events carry the system's words too (a game's end, a job's failure).
    const text = withoutOsCodes(said);
    const at = this.items.findIndex((t) => t.kind === kind && t.text === text);
    let id: number;
    if (at >= 0) {
      const [same] = this.items.splice(at, 1);
      same!.count += 1;
      this.items.push(same!);
      id = same!.id;
    } else {
      id = this.#nextId++;
      this.items.push({ id, kind, text, count: 1 });
    }
    this.#kinds.set(id, kind);
    this.#announcer.announce(text, kind === 'error' ? 'assertive' : 'polite', { toast: id });
    if (kind !== 'error' && ms > 0) {
      this.#stop(id);
      this.#timed.set(id, { ms, cancel: null });
      this.#start(id);
    }
    return id;
  }

  dismiss(id: number): void {
    this.#stop(id);
    this.#timed.delete(id);
    const index = this.items.findIndex((t) => t.id === id);
    if (index >= 0) this.items.splice(index, 1);
    this.#kinds.delete(id);
    this.#announcer.withdraw(id);
  }

  clear(): void {
    for (const id of this.#timed.keys()) this.#stop(id);
    this.#timed.clear();
    this.items.length = 0;
    this.#kinds.clear();
    this.#announcer.withdrawToasts();
  }

  /** While held (pointed at or focused), no toast goes; let go, each gets its whole time again. */
  hold(on: boolean): void {
    if (on === this.#held) return;
    this.#held = on;
    for (const id of this.#timed.keys()) {
      if (on) this.#stop(id);
      else this.#start(id);
    }
  }

  #start(id: number): void {
    const timed = this.#timed.get(id);
    if (!timed || this.#held) return;
    timed.cancel = this.#schedule(() => this.dismiss(id), timed.ms);
  }

  #stop(id: number): void {
    const timed = this.#timed.get(id);
    timed?.cancel?.();
    if (timed) timed.cancel = null;
  }
}

export const toasts = new Toasts(pageTimer, pageAnnouncer);
