import { expect, it } from 'vitest';

// Under the page's policy a static style="…" attribute is refused (or applied differently by the
// engines), so markup sets styles only from script (style: directives) or through classes.
const sources = import.meta.glob('/src/**/*.svelte', { query: '?raw', import: 'default', eager: true });

it('has svelte sources to check', () => {
  expect(Object.keys(sources).length).toBeGreaterThan(0);
});

it.each(Object.entries(sources))('%s has no style attribute', (_file, text) => {
  const markup = String(text).replace(/<script[\s\S]*?<\/script>|<style[\s\S]*?<\/style>/g, '');
  expect(markup).not.toMatch(/<[A-Za-z][^>]*\sstyle\s*=/);
});
