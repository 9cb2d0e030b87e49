// The page's one road to a screen reader. In the window's engine a text changed in place raises no
// event, while a node added to a live region does: every announcement is a new node in one of two
// regions, the last few kept (those added together are all heard) and older ones taken out, which is
// not announced. A status that changes in place tells its changes here, under a key, so the same words
// for the same key are told once, however often the view draws them; its earlier words leave the page
// as its next ones come, and all of them once it is over, so no status lingers there untrue.

export type Urgency = 'polite' | 'assertive';

export interface Announcement {
  n: number;
  urgency: Urgency;
  text: string;
  /** The toast it tells, whose announcements leave with it. */
  toast?: number;
  /** The status it tells, whose earlier words leave as its next ones come. */
  key?: string;
}

const kept = 4;

export class Announcer {
  items = $state<Announcement[]>([]);
  #told = 0;
  // The words last told under each key.
  #last = new Map<string, string>();

  /** Tells `text`. With a `key`, text equal to the key's last is not told again. */
  announce(text: string, urgency: Urgency = 'polite', options: { key?: string; toast?: number } = {}): void {
    const words = text.trim();
    if (words === '') return;
    if (options.key !== undefined) {
      if (this.#last.get(options.key) === words) return;
      this.#last.set(options.key, words);
    }
    const item: Announcement = { n: ++this.#told, urgency, text: words };
    if (options.toast !== undefined) item.toast = options.toast;
    if (options.key !== undefined) item.key = options.key;
    const others = options.key === undefined ? this.items : this.items.filter((a) => a.key !== options.key);
    this.items = [...others, item].slice(-kept);
  }

  /** The key's status is over: its words leave the page, and its next words are told even when they
   *  repeat the last. With `words`, only when those are still the key's last (later words tell more). */
  forget(key: string, words?: string): void {
    if (words !== undefined && this.#last.get(key) !== words.trim()) return;
    this.#last.delete(key);
    if (this.items.some((a) => a.key === key)) this.items = this.items.filter((a) => a.key !== key);
  }

  /** Takes out what told the toast `id`. */
  withdraw(id: number): void {
    if (this.items.some((a) => a.toast === id)) this.items = this.items.filter((a) => a.toast !== id);
  }

  /** Forgets everything (a test's end). */
  reset(): void {
    this.items = [];
    this.#last.clear();
  }

  withdrawToasts(): void {
    if (this.items.some((a) => a.toast !== undefined)) this.items = this.items.filter((a) => a.toast === undefined);
  }
}

export const announcer = new Announcer();

/** `done` of `total` in steps of a tenth, for telling progress no finer than an install does. */
export function tenthStep(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(10, Math.max(0, Math.floor((done / total) * 10)));
}
