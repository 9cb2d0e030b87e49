// The page-wide list of toasts. Errors stay until dismissed; other toasts go after their time.

export type ToastKind = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

/** Runs `fn` once after `ms` milliseconds (the page's timer; tests hand in their own). */
export type Schedule = (fn: () => void, ms: number) => void;

export class Toasts {
  items = $state<Toast[]>([]);
  #nextId = 1;
  #schedule: Schedule;

  constructor(schedule: Schedule = (fn, ms) => void setTimeout(fn, ms)) {
    this.#schedule = schedule;
  }

  push(text: string, kind: ToastKind = 'info', ms = 5000): number {
    const id = this.#nextId++;
    this.items.push({ id, kind, text });
    if (kind !== 'error' && ms > 0) this.#schedule(() => this.dismiss(id), ms);
    return id;
  }

  dismiss(id: number): void {
    const index = this.items.findIndex((t) => t.id === id);
    if (index >= 0) this.items.splice(index, 1);
  }

  clear(): void {
    this.items.length = 0;
  }
}

export const toasts = new Toasts();
