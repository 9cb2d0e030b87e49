// What a screen reader hears as games start, are being stopped or go on in the background: the card's
// and the play bar's texts change in place, without focus going there. A game's end is said by its
// "play:state" (`LauncherState`), once, when it has happened. All of it is said under the game's key,
// so the live regions hold only its last words.
import type { Announcer } from './announcer.svelte';

/** The key a game's play status is told under. */
export const playKey = (slug: string): string => `play:${slug}`;

/** What the news reads of a running game. */
export interface PlayLook {
  stopping?: boolean;
  background?: boolean;
}

/** The news between two looks at the running games (by slug), one sentence per change, each with its
 *  game, in the order of `now`; empty when nothing changed that a player would see. */
export function playNews(
  before: ReadonlyMap<string, PlayLook>,
  now: ReadonlyMap<string, PlayLook>,
  title: (slug: string) => string,
): [slug: string, text: string][] {
  const news: [string, string][] = [];
  for (const [slug, look] of now) {
    const was = before.get(slug);
    const background = `${title(slug)} is still running in the background: its window has closed, but a process it started hasn't.`;
    if (look.stopping && !was?.stopping) news.push([slug, `Stopping ${title(slug)}…`]);
    else if (!was) news.push([slug, `${title(slug)} is running.`]);
    // A stop that ended without the game's end: it runs on.
    else if (was.stopping && !look.stopping) news.push([slug, look.background ? background : `${title(slug)} is running.`]);
    else if (look.background && !was.background && !look.stopping) news.push([slug, background]);
  }
  return news;
}

/** Tells the running games' news as the list changes; a game gone from the list takes its words with
 *  it, unless its end was said since (those are the end's words). */
export class PlayTeller {
  #looks = new Map<string, PlayLook>();
  #told = new Map<string, string>();

  constructor(
    readonly announcer: Announcer,
    readonly title: (slug: string) => string,
  ) {}

  see(now: ReadonlyMap<string, PlayLook>): void {
    for (const [slug, text] of playNews(this.#looks, now, this.title)) {
      this.announcer.announce(text, 'polite', { key: playKey(slug) });
      this.#told.set(slug, text);
    }
    for (const slug of this.#looks.keys()) {
      if (now.has(slug)) continue;
      const told = this.#told.get(slug);
      if (told !== undefined) this.announcer.forget(playKey(slug), told);
      this.#told.delete(slug);
    }
    this.#looks = new Map(now);
  }
}
