// How every view lays out in the browser with long unbroken titles, paths and toast texts: they
// wrap inside the window without running under a control, and only the main element scrolls.
import assert from 'node:assert/strict';
import { base, online } from './frame-cases.mjs';
import { page as storePage, summary, gameAnswers } from './store-cases.mjs';
import { entry as libraryEntry, installed as installedGame, libraryAnswers } from './library-cases.mjs';
import { entry as gameEntry, installed, gamePage, news, post } from './game-cases.mjs';
import { job, withSettings } from './downloads-cases.mjs';
import { answers as settingsAnswers } from './settings-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;

// Ninety characters with nowhere to break, as a title or a folder name can be.
const long = 'Wanderlust'.repeat(9);
const longPath = `/home/u/${'Spielebibliothek'.repeat(6)}`;

/**
 * What is wrong with the page's layout as it stands (the document's own size is checked with each
 * screenshot): the main element scrolling sideways, and any rendered text holding one of `needles`
 * that a clipping box cuts, that leaves the window, that something else covers, or that lies under
 * a control of its own layer.
 */
const layoutProblems = (page, needles = []) =>
  page.evaluate((needles) => {
    const problems = [];
    const main = document.querySelector('main');
    if (main.scrollWidth > main.clientWidth) problems.push(`main scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`);

    const name = (e) => [e.tagName.toLowerCase(), ...[...e.classList].filter((c) => !c.startsWith('svelte-'))].join('.');
    // Dialogs and toasts sit in fixed layers over the page: a control is only compared with text of its own layer.
    const layer = (e) => {
      for (let a = e; a; a = a.parentElement) if (getComputedStyle(a).position === 'fixed') return a;
      return document.body;
    };
    const overlaps = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
    const controls = [...document.querySelectorAll('button, a[href], input, select, textarea')]
      .filter((c) => !c.closest('.visually-hidden') && c.getClientRects().length > 0)
      .map((c) => ({ c, layer: layer(c) }));

    let seen = 0;
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!needles.some((s) => n.data.includes(s))) continue;
      const host = n.parentElement;
      // Screen-reader-only text is clipped to nothing on purpose.
      if (host.closest('.visually-hidden')) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const lines = [...range.getClientRects()].filter((r) => r.width > 0);
      if (lines.length === 0) continue;
      seen += 1;
      const where = `"${n.data.slice(0, 24)}…" in ${name(host)}`;
      for (const r of lines) {
        if (r.left < -1 || r.right > innerWidth + 1) problems.push(`${where} leaves the window (${Math.round(r.left)} to ${Math.round(r.right)})`);
      }
      for (let a = host; a && a !== document.body; a = a.parentElement) {
        const style = getComputedStyle(a);
        if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
        const box = a.getBoundingClientRect();
        const left = box.left + a.clientLeft;
        const top = box.top + a.clientTop;
        // A scrolling box hides nothing up or down, but text past its sides is out of sight.
        const clipsY = style.overflowY === 'hidden' || style.overflowY === 'clip';
        for (const r of lines) {
          if (r.left < left - 1 || r.right > left + a.clientWidth + 1) problems.push(`${where} is cut at the side of ${name(a)}`);
          else if (clipsY && (r.top < top - 1 || r.bottom > top + a.clientHeight + 1)) problems.push(`${where} is cut at the top or bottom of ${name(a)}`);
        }
      }
      // Brought into sight, the text must be what the pointer finds there, not something drawn over it.
      host.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'instant' });
      for (const r of [...range.getClientRects()].filter((q) => q.width > 0)) {
        const x = Math.min(Math.max((r.left + r.right) / 2, 0), innerWidth - 1);
        const y = (r.top + r.bottom) / 2;
        if (y < 0 || y >= innerHeight) continue;
        const hit = document.elementFromPoint(x, y);
        if (hit && !host.contains(hit)) problems.push(`${where} is covered by ${name(hit)}`);
      }
      const own = layer(host);
      const shown = [...range.getClientRects()].filter((q) => q.width > 0);
      for (const { c } of controls.filter((x) => x.layer === own && !x.c.contains(host))) {
        const box = c.getBoundingClientRect();
        if (shown.some((r) => overlaps(r, box))) problems.push(`${where} runs under ${name(c)} "${c.textContent.trim() || c.getAttribute('aria-label')}"`);
      }
    }
    return { problems: [...new Set(problems)], seen };
  }, needles);

export function registerLayoutCases(test) {
  test('every view, wide and narrow, light and dark: only the main element scrolls; long titles and paths wrap clear of controls', async (t) => {
    const longEntry = { ...libraryEntry('long-one', long), cloudSaves: false };
    const running = job(1, 'long-one', 'running', {
      library: longPath,
      progress: { phase: 'downloading', bytesDone: 1.2e9, bytesTotal: 3.4e9, bytesPerSecond: 5.1e6, etaSeconds: 431 },
    });
    const views = {
      store: [{ path: '#/store', answers: { ...base, [cmd('account', 'store_games')]: storePage([summary(1, { slug: 'long-one', title: long }), summary(2), summary(3)]) } }, 'a.card'],
      'store-game': [{ path: '#/store/hollow-pines', answers: gameAnswers({ title: long }) }, 'aside'],
      library: [
        {
          answers: libraryAnswers([libraryEntry('alder', 'Alder'), longEntry], {
            [cmd('downloads', 'installed_games')]: { value: [installedGame('alder')] },
          }),
        },
        '.chips .count',
      ],
      'library-game': [
        gamePage(
          {
            [cmd('downloads', 'installed_games')]: { value: [installed({ dir: `${longPath}/hollow-pines` })] },
            [cmd('play', 'news')]: { value: news([post('n1', 'Patch 1.3')]) },
          },
          gameEntry({ game: { id: 'g1', slug: 'hollow-pines', title: long, capsuleUrl: null } }),
        ),
        '.unread',
      ],
      downloads: [
        {
          path: '#/downloads',
          answers: {
            ...base,
            ...withSettings(null),
            [cmd('account', 'status')]: { value: online },
            [cmd('account', 'library')]: { value: { data: { items: [longEntry] }, offline: false, cachedAt: null } },
            [cmd('downloads', 'queue')]: { value: [running, job(2, 'long-one', 'failed', { error: { code: 'disk', message: 'The disk is full.' } })] },
          },
        },
        '.done li',
      ],
      settings: [
        {
          path: '#/settings',
          answers: settingsAnswers('light', {
            [cmd('downloads', 'list_libraries')]: {
              value: [{ path: longPath, isDefault: true, availableBytes: 120e9, totalBytes: 500e9, games: 3 }],
            },
          }),
        },
        '.libs li',
      ],
    };

    // Every view is looked at before the first problem fails the case, so one run names them all.
    const found = [];
    for (const [view, [opening, ready]] of Object.entries(views)) {
      const { page } = await t.open(opening);
      await page.locator(ready).first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      for (const theme of ['light', 'dark']) {
        await t.switchTheme(theme, page);
        for (const width of [1100, 600]) {
          await page.setViewportSize({ width, height: 720 });
          const { problems, seen } = await layoutProblems(page, [long, longPath]);
          found.push(...problems.map((p) => `${view} in ${theme} at ${width}: ${p}`));
          assert.ok(seen > 0, `${view} shows the long title or path`);
          // The check scrolled each text into sight; the picture shows the top of the page.
          await page.locator('main').evaluate((m) => (m.scrollTop = 0));
          await t.shot(`layout-${view}-${theme}-${width}`, page).catch((e) => found.push(e.message));
        }
      }
      // A wheel over the navigation moves nothing; one over the page scrolls the page.
      if (view === 'store-game') {
        await page.locator('main').evaluate((m) => (m.scrollTop = 0));
        // The trailer's address is another origin, which the policy refuses by design.
        const refused = await t.takeViolations(page);
        assert.ok(refused.every((v) => v.directive === 'media-src'), JSON.stringify(refused));
        for (const width of [1100, 600]) {
          await page.setViewportSize({ width, height: 720 });
          const nav = await page.getByRole('navigation').boundingBox();
          await page.mouse.move(nav.x + 10, nav.y + nav.height - 10);
          for (let i = 0; i < 6; i++) await page.mouse.wheel(0, 200);
          const main = await page.locator('main').boundingBox();
          await page.mouse.move(main.x + main.width / 2, main.y + main.height / 2);
          await page.mouse.wheel(0, 200);
          // Wheels are handled in order: once something moved after the last one, the ones over the navigation were handled.
          await page.waitForFunction(() => document.querySelector('main').scrollTop > 0 || document.scrollingElement.scrollTop > 0);
          const scrolled = await page.evaluate(() => document.scrollingElement.scrollTop);
          if (scrolled !== 0) found.push(`${view} at ${width}: a wheel over the navigation scrolled the window by ${scrolled}px`);
          await page.locator('main').evaluate((m) => (m.scrollTop = 0));
        }
      }
    }
    assert.deepEqual(found, [], `${found.length} problems:\n${found.join("\n")}`);
  });

  test('an error toast with a long unbroken text stays in the window and closes by mouse', async (t) => {
    const hash = 'chunk 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08e3b0c44298fc1c149afbf4c8996fb924 failed its check';
    const { page } = await t.open({
      path: '#/downloads',
      answers: {
        ...base,
        [cmd('downloads', 'queue')]: { value: [job(1, 'hollow-pines', 'running')] },
        [cmd('downloads', 'pause')]: { error: { code: 'integrity', message: hash } },
      },
    });
    for (const width of [1100, 600]) {
      await page.setViewportSize({ width, height: 720 });
      await page.getByRole('button', { name: 'Pause Hollow pines' }).click();
      const toast = page.getByRole('alert').locator('.toast');
      await toast.waitFor();
      const { problems } = await layoutProblems(page, [hash]);
      assert.deepEqual(problems, [], `at ${width}`);
      for (const part of [toast, toast.getByRole('button', { name: /^Dismiss/ })]) {
        const box = await part.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= width, `${await part.evaluate((e) => e.className)} spans ${box.x} to ${box.x + box.width} in ${width}`);
      }
      await t.shot(`toast-long-${width}`, page);
      await toast.getByRole('button', { name: /^Dismiss/ }).click();
      await toast.waitFor({ state: 'detached' });
    }
  });
}
