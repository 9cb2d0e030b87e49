// What a screen reader hears as games start, are being stopped or go on in the background: the card's
// and the play bar's texts change in place, without focus going there. A game's end is said by its
// "play:state" (`LauncherState`), once, when it has happened.

/** What the news reads of a running game. */
export interface PlayLook {
  stopping?: boolean;
  background?: boolean;
}

/** The news between two looks at the running games (by slug), one sentence per change, in the order of
 *  `now`; empty when nothing changed that a player would see. */
export function playNews(
  before: ReadonlyMap<string, PlayLook>,
  now: ReadonlyMap<string, PlayLook>,
  title: (slug: string) => string,
): string[] {
  const news: string[] = [];
  for (const [slug, look] of now) {
    const was = before.get(slug);
    if (look.stopping && !was?.stopping) news.push(`Stopping ${title(slug)}…`);
    else if (!was) news.push(`${title(slug)} is running.`);
    else if (look.background && !was.background && !look.stopping) {
      news.push(`${title(slug)} is still running in the background: its window has closed, but a process it started hasn't.`);
    }
  }
  return news;
}
