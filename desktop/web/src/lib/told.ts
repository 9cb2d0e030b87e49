// A status a view shows in words is told as well: in the window's engine an element that appears with
// its words, or whose words change in place, raises nothing for a screen reader.
import { untrack } from 'svelte';
import { announcer } from './announcer.svelte';

/** An attachment: the element's words are told under `key` as it appears and once per change of them;
 *  they leave the live regions with it. */
export function told(key: string): (node: HTMLElement) => () => void {
  return (node) => {
    let words = '';
    const say = () =>
      untrack(() => {
        const now = (node.textContent ?? '').replace(/\s+/g, ' ').trim();
        if (now === words) return;
        words = now;
        if (now === '') announcer.forget(key);
        else announcer.announce(now, 'polite', { key });
      });
    say();
    const watcher = new MutationObserver(say);
    watcher.observe(node, { subtree: true, childList: true, characterData: true });
    return () => {
      watcher.disconnect();
      if (words !== '') announcer.forget(key, words);
    };
  };
}
