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

/** One push, for the live regions: every push is told once, a repeated text included. */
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

// The live regions keep the last few tellings of the toasts still shown: enough for pushes that come
// together to be heard, few enough that reading the region doesn't repeat every toast. Taking a
// telling out is not announced.
const tellingsKept = 4;

export class Toasts {
  items = $state<Toast[]>([]);
  tellings = $state<Telling[]>([]);
  #nextId = 1;
  #told = 0;
  #schedule: Schedule;
  #held = false;
  // The time of each toast that goes by itself, and the call that stops its running timer.
  #timed = new Map<number, { ms: number; cancel: (() => void) | null }>();

  constructor(schedule: Schedule = pageTimer) {
    this.#schedule = schedule;
  }

  push(text: string, kind: ToastKind = 'info', ms = 5000): number {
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
    this.tellings = [...this.tellings, { n: ++this.#told, id, kind, text }].slice(-tellingsKept);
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
    if (this.tellings.some((t) => t.id === id)) this.tellings = this.tellings.filter((t) => t.id !== id);
  }

  clear(): void {
    for (const id of this.#timed.keys()) this.#stop(id);
    this.#timed.clear();
    this.items.length = 0;
    this.tellings = [];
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

export const toasts = new Toasts();
