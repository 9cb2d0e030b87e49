// What a screen reader hears when games start or end: the card's and the play bar's texts change
// without focus going there.

/** The news between two sets of running games (by slug): those that started, then those that ended;
 *  empty when nothing changed. */
export function playNews(before: ReadonlySet<string>, now: ReadonlySet<string>, title: (slug: string) => string): string {
  const started = [...now].filter((slug) => !before.has(slug)).map((slug) => `${title(slug)} is running.`);
  const ended = [...before].filter((slug) => !now.has(slug)).map((slug) => `${title(slug)} has ended.`);
  return [...started, ...ended].join(' ');
}
