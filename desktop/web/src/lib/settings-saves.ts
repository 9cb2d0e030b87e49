// The page's changes to the settings on their way to the launcher. A save sends only the members the user
// changed, which the launcher lays over its live record, so a change saved meanwhile by another command
// (offline mode, the speed limit) is never written back to its old value. Every change is kept here until
// a save has carried it, shown at once and laid over every record the launcher answers meanwhile; the
// saves go one at a time, each carrying every change made so far.
import type { Settings } from './host/records';

interface Change {
  value: unknown;
  /** Which change this is: a save carried it only if no later change of the same member came since. */
  n: number;
  /** The words for it in the toast when its save fails, as in "Couldn't save {what}." */
  what: string;
}

export interface SettingsRoad {
  /** The launcher's live record. */
  get(): Promise<Settings | null | undefined>;
  /** Lays `changes` over the launcher's live record; answers the record saved. */
  change(changes: Partial<Settings>): Promise<Settings | null | undefined>;
  /** The record to show, the changes not yet saved laid over it. */
  show(settings: Settings): void;
  /** Says that the changes named `what` were not saved. */
  failed(what: string, error: unknown): void;
}

export class SettingsSaves {
  #changes = new Map<string, Change>();
  #count = 0;
  #saving: Promise<boolean> | null = null;
  // The launcher's last record, for a save when it can't be asked.
  #known: Settings | null = null;
  #road: SettingsRoad;

  constructor(road: SettingsRoad) {
    this.#road = road;
  }

  /** Takes `settings` as the launcher's latest record; answers it with every change not yet saved. */
  received(settings: Settings): Settings {
    this.#known = settings;
    return this.#over(settings);
  }

  #over(settings: Settings): Settings {
    if (this.#changes.size === 0) return settings;
    const out: Settings = { ...settings };
    for (const [key, change] of this.#changes) out[key] = change.value;
    return out;
  }

  /**
   * Shows `patch` at once and saves it after every earlier change. Resolves once no change is left
   * to save: true if every save since the last time nothing was left went through.
   */
  save(patch: Partial<Settings>, what: string): Promise<boolean> {
    for (const [key, value] of Object.entries(patch)) this.#changes.set(key, { value, n: ++this.#count, what });
    if (this.#known) this.#road.show(this.#over(this.#known));
    this.#saving ??= this.#run();
    return this.#saving;
  }

  /** Forgets every change not yet saved (the page's state is reset). */
  clear(): void {
    this.#changes.clear();
    this.#known = null;
  }

  async #run(): Promise<boolean> {
    let ok = true;
    // Ends in the same step as the check that nothing is left, so a change made later starts a new run.
    while (this.#changes.size > 0) {
      const carried = new Map(this.#changes);
      const changes: Partial<Settings> = {};
      for (const [key, change] of carried) changes[key] = change.value;
      try {
        const answer = await this.#road.change(changes);
        this.#settle(carried);
        const saved = answer ?? (this.#known ? { ...this.#known, ...changes } : null);
        if (saved) this.#road.show(this.received(saved));
      } catch (error) {
        ok = false;
        const whats = new Set(this.#settle(carried).map((c) => c.what));
        for (const what of whats) this.#road.failed(what, error);
        const live = (await this.#fresh()) ?? this.#known;
        if (live) this.#road.show(this.received(live));
      }
    }
    this.#saving = null;
    return ok;
  }

  async #fresh(): Promise<Settings | null> {
    try {
      const live = await this.#road.get();
      if (live) this.#known = live;
      return live ?? null;
    } catch {
      return null;
    }
  }

  /** Drops the changes a save carried, those changed again since kept; answers the ones dropped. */
  #settle(carried: Map<string, Change>): Change[] {
    const dropped: Change[] = [];
    for (const [key, change] of carried) {
      if (this.#changes.get(key)?.n !== change.n) continue;
      this.#changes.delete(key);
      dropped.push(change);
    }
    return dropped;
  }
}
