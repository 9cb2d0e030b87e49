// Small and zoomed windows: at 320×240 CSS px (a 640×480 window at 200 %) the page's own area keeps most
// of the height on every view, the navigation, banners and toasts giving up room, and nothing is drawn
// over the page; with the text alone at 200 % no view scrolls sideways.
import assert from 'node:assert/strict';
import { base, online } from './frame-cases.mjs';
import { gamePage, news, post } from './game-cases.mjs';
import { entry, installed, libraryAnswers } from './library-cases.mjs';
import { answers as settingsAnswers } from './settings-cases.mjs';
import { gameAnswers, page as storePage, picture, summary } from './store-cases.mjs';
import { job } from './downloads-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;

const update = {
  [cmd('update', 'update_status')]: {
    value: {
      currentVersion: '1.0.0',
      method: 'appimage',
      available: { version: '1.2.0', notes: 'Faster starts.', pubDate: '2026-01-01T00:00:00Z', size: 48_200_000, channel: 'stable', mandatory: false, method: 'appimage', ready: false },
    },
  },
};
const offline = { [cmd('account', 'status')]: { value: { ...online, online: false, serverReachable: false } } };

/** Every view, each with the update banner (and one with the offline banner too), and a text it shows once ready. */
const views = () => {
  const shots = ['#884422', '#224488'].map((fill, i) => ({ id: `s${i}`, kind: 'screenshot', url: picture(fill), altText: `Shot ${i}`, captionsUrl: null }));
  return [
    ['the game page', gamePage({ ...update, [cmd('play', 'news')]: { value: news([post('n1', 'Patch 1.3')]) } }), 'Patch 1.3'],
    ['the library', { answers: libraryAnswers([entry('alder', 'Alder'), entry('bramble', 'Bramble')], { ...update, ...offline, [cmd('downloads', 'installed_games')]: { value: [installed('alder')] } }) }, 'Bramble'],
    ['the store', { path: '#/store', answers: gameAnswers({}, { ...update, [cmd('account', 'store_games')]: storePage([summary(1), summary(2)]) }) }, 'Game 2'],
    ['a store game', { path: '#/store/hollow-pines', answers: gameAnswers({ media: shots }, update) }, 'Hollow Pines'],
    ['the downloads', { path: '#/downloads', answers: { ...base, ...update, [cmd('downloads', 'queue')]: { value: [job(1, 'hollow-pines', 'running'), job(2, 'alder', 'queued')] } } }, 'Alder'],
    ['the settings', { path: '#/settings', answers: settingsAnswers('light', update) }, 'Signed in with Tarvel ID.'],
  ];
};

/**
 * The frame's geometry: the share of the window's height the page's area keeps, whether the toasts or
 * the navigation lie over it, whether it scrolls sideways, what of the toasts' row something else covers,
 * and every text or control of the page that something outside the page is drawn over.
 */
const frame = (page) =>
  page.evaluate(() => {
    const main = document.querySelector('main');
    const m = main.getBoundingClientRect();
    const overlap = (a, b) => Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5 && Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5;
    const over = [];
    for (const [name, e] of [['the navigation', document.querySelector('nav')], ['the toasts', document.querySelector('.toasts > *')]]) {
      if (e && overlap(e.getBoundingClientRect(), m)) over.push(`${name} over the page`);
    }
    // Sampled points of every visible text and control of the page and of the toasts: each shows there itself.
    const covered = [];
    const check = (e, where) => {
      for (const r of e.getClientRects()) {
        const x = r.left + r.width / 2;
        for (const y of [r.top + 2, r.top + r.height / 2, r.bottom - 2]) {
          if (x < where.left || x > where.right || y < where.top || y > where.bottom || y < 0 || y > innerHeight) continue;
          const hit = document.elementFromPoint(x, y);
          if (hit && !e.contains(hit) && !hit.contains(e)) covered.push(`"${e.textContent.trim().slice(0, 30)}" under ${hit.tagName.toLowerCase()}.${hit.className}`);
        }
      }
    };
    const whole = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
    for (const e of main.querySelectorAll('h1, h2, p, button, a, input, dd, li > span')) check(e, m);
    for (const e of document.querySelectorAll('.toasts span, .toasts button')) check(e, e.closest('.stack')?.getBoundingClientRect() ?? whole);
    return { share: m.height / innerHeight, over, covered: [...new Set(covered)], sideways: main.scrollWidth - main.clientWidth };
  });

const failures = (page, n) =>
  page.evaluate((n) => {
    for (let i = 0; i < n; i++) window.__fakeHost.emit('download:state', { gameSlug: `game-${i}`, buildId: null, state: 'failed', error: 'the disk is full.' });
  }, n);

export function registerSmallWindowCases(test) {
  test('a 320×240 window: the page keeps most of the height on every view, and toasts never lie over it', async (t) => {
    const found = [];
    for (const [view, options, shown] of views()) {
      const { page } = await t.open({ ...options, viewport: { width: 320, height: 240 } });
      await page.getByText(shown, { exact: false }).first().waitFor();
      await page.getByRole('region', { name: 'Launcher update: version 1.2.0' }).waitFor();
      const alone = await frame(page);
      if (alone.share < 0.7) found.push(`${view}: the page keeps ${Math.round(alone.share * 240)} of 240 px`);
      for (const o of [...alone.over, ...alone.covered]) found.push(`${view}: ${o}`);
      await t.shot(`small ${view}`, page);

      // One failure, then five (three shown, two counted above them).
      for (const [n, more] of [[1, null], [5, '2 more above']]) {
        await failures(page, n);
        await (more ? page.locator('.toasts').getByText(more) : page.locator('.toast')).waitFor();
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        const now = await frame(page);
        if (now.share < 0.5) found.push(`${view} with ${n} toasts: the page keeps ${Math.round(now.share * 240)} of 240 px`);
        for (const o of [...now.over, ...now.covered]) found.push(`${view} with ${n} toasts: ${o}`);
        // The newest toast shows whole in its row.
        const newest = await page.locator('.toast').last().evaluate((e) => {
          const r = e.getBoundingClientRect();
          const row = e.closest('.stack').getBoundingClientRect();
          return r.top >= row.top - 0.5 && r.bottom <= row.bottom + 0.5 && r.bottom <= innerHeight;
        });
        if (!newest) found.push(`${view} with ${n} toasts: the newest toast is out of sight`);
        await t.shot(`small ${view} with ${n} toasts`, page);
        await page.evaluate(() => document.querySelector('.toasts .text-button:last-child, .toasts button.close')?.click());
        await page.locator('.toast').first().waitFor({ state: 'detached' });
      }
      await t.closePage(page);
    }
    assert.deepEqual(found, [], found.join('\n'));
  });

  test('text at 200 %: no view scrolls sideways, in a wide window or a small one', async (t) => {
    const found = [];
    for (const [view, options, shown] of views()) {
      const { page } = await t.open(options);
      await page.getByText(shown, { exact: false }).first().waitFor();
      // The text alone grows: every size the page gives in the text's units follows it, as with the engine's text zoom.
      await page.evaluate(() => (document.documentElement.style.fontSize = '200%'));
      for (const [width, height] of [[1100, 720], [640, 480]]) {
        await page.setViewportSize({ width, height });
        const { sideways } = await frame(page);
        if (sideways > 0) found.push(`${view} at ${width}×${height} scrolls sideways by ${sideways} px`);
        await t.shot(`text 200 ${view} ${width}`, page);
      }
      await t.closePage(page);
    }
    assert.deepEqual(found, [], found.join('\n'));
  });
}
