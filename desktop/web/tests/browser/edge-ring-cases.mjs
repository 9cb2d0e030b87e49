// Focus rings at the edges of the boxes that scroll: Tab brings each control into view with room for its
// whole ring, at the page area's top and bottom as in a strip that scrolls sideways.
import assert from 'node:assert/strict';
import { base } from './frame-cases.mjs';
import { gamePage, news, post } from './game-cases.mjs';
import { entry, installed, libraryAnswers } from './library-cases.mjs';
import { answers as settingsAnswers } from './settings-cases.mjs';
import { gameAnswers, page as storePage, picture, summary } from './store-cases.mjs';
import { job } from './downloads-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;

/**
 * The focused control's ring against the visible box of every box around it that scrolls or clips, up to
 * the page area: the part of the ring each one cuts, or null when it shows whole. A control larger than
 * such a box can't show whole in it and is passed over.
 */
const ringCut = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || !e.closest('main') || e.tagName === 'MAIN' || !e.matches(':focus-visible')) return null;
    const s = getComputedStyle(e);
    if (s.outlineStyle === 'none') return null;
    const out = parseFloat(s.outlineWidth) + parseFloat(s.outlineOffset);
    const r = e.getBoundingClientRect();
    const label = e.getAttribute('aria-label') ?? e.textContent.trim().slice(0, 40);
    for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
      const as = getComputedStyle(a);
      if (as.overflowX === 'visible' && as.overflowY === 'visible') continue;
      const b = a.getBoundingClientRect();
      const box = { left: b.left + a.clientLeft, top: b.top + a.clientTop, right: b.left + a.clientLeft + a.clientWidth, bottom: b.top + a.clientTop + a.clientHeight };
      if (r.width > box.right - box.left || r.height > box.bottom - box.top) return null;
      const cut = Math.max(box.left - (r.left - out), box.top - (r.top - out), r.right + out - box.right, r.bottom + out - box.bottom);
      if (cut > 0.5) return `"${label}" by ${Math.round(cut)} px at the edge of ${a.tagName.toLowerCase()}.${[...a.classList].filter((c) => !c.startsWith('svelte-')).join('.')}`;
      if (a.tagName === 'MAIN') break;
    }
    return null;
  });

export function registerEdgeRingCases(test) {
  test('a ring shows whole where Tab scrolls its control to an edge of the page area or of the screenshot strip', async (t) => {
    const shots = ['#884422', '#224488', '#448822', '#882244', '#228844', '#442288', '#884488', '#448888'].map((fill, i) => ({ id: `s${i}`, kind: 'screenshot', url: picture(fill), altText: `Shot ${i}`, captionsUrl: null }));
    const jobs = ['alder', 'bramble', 'cedar', 'dunmore', 'elm', 'fallow'].map((g, i) => job(i + 2, g, 'queued'));
    const views = [
      ['the settings', { path: '#/settings', answers: settingsAnswers() }, 'Signed in with Tarvel ID.'],
      ['the downloads', { path: '#/downloads', answers: { ...base, [cmd('downloads', 'queue')]: { value: [job(1, 'hollow-pines', 'running'), ...jobs] } } }, 'Fallow'],
      ['a store game', { path: '#/store/hollow-pines', answers: gameAnswers({ media: shots }) }, 'Hollow Pines'],
      ['the game page', gamePage({ [cmd('play', 'news')]: { value: news([post('n1', 'Patch 1.3'), post('n2', 'Winter event')]) } }), 'Winter event'],
      ['the library', { answers: libraryAnswers([entry('alder', 'Alder'), entry('bramble', 'Bramble')], { [cmd('downloads', 'installed_games')]: { value: [installed('alder')] } }) }, 'Bramble'],
      ['the store', { path: '#/store', answers: gameAnswers({}, { [cmd('account', 'store_games')]: storePage([1, 2, 3, 4, 5, 6].map((n) => summary(n))) }) }, 'Game 6'],
    ];
    const found = [];
    for (const [view, options, shown] of views) {
      for (const width of [1100, 600]) {
        const { page } = await t.open({ ...options, viewport: { width, height: 400 } });
        await page.getByText(shown, { exact: false }).first().waitFor();
        await page.locator('main').focus();
        // Down through the page with Tab, then back up with Shift+Tab: each control is scrolled to the
        // bottom edge on the way down and to the top edge on the way up.
        for (const key of ['Tab', 'Shift+Tab']) {
          for (let i = 0; i < 60; i++) {
            await page.keyboard.press(key);
            if (!(await page.evaluate(() => document.activeElement?.closest('main') !== null && document.activeElement !== document.querySelector('main')))) break;
            const cut = await ringCut(page);
            if (cut) found.push(`${view} at ${width}, ${key}: ${cut}`);
          }
        }
        // Along the screenshot strip with the arrows, to its far end and back.
        const thumbs = page.locator('.strip [data-roving]');
        if ((await thumbs.count()) > 0) {
          await thumbs.first().focus();
          for (const key of [...Array(8).fill('ArrowRight'), ...Array(8).fill('ArrowLeft')]) {
            await page.keyboard.press(key);
            const cut = await ringCut(page);
            if (cut) found.push(`${view} at ${width}, ${key}: ${cut}`);
          }
        }
        await t.closePage(page);
      }
    }
    assert.deepEqual([...new Set(found)], [], found.join('\n'));
  });
}
