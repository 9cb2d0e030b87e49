// How every view lays out in the browser with long texts (titles with and without spaces,
// right-to-left and CJK titles, paths, errors, descriptions with long URLs, words and code) and
// long toast texts: they wrap inside their boxes without running under a control or over other
// text, pictures stay in their boxes, and only the main element scrolls.
import assert from 'node:assert/strict';
import { base, online } from './frame-cases.mjs';
import { page as storePage, picture, summary, gameAnswers } from './store-cases.mjs';
import { entry as libraryEntry, installed as installedGame, libraryAnswers } from './library-cases.mjs';
import { entry as gameEntry, installed, gamePage, news, post, saves } from './game-cases.mjs';
import { job, withSettings } from './downloads-cases.mjs';
import { answers as settingsAnswers } from './settings-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;

// The long texts a person can give the page: titles with nowhere to break, long titles with spaces,
// right-to-left and CJK titles, a long folder path and error, and a description with a long URL, a
// long word in a heading and a wide code block.
const long = 'Wanderlust'.repeat(9);
const spaced = 'The Long Road Home Through the Hollow Pines and the Quiet Lakes '.repeat(4).slice(0, 200).trim();
const rtl = 'حكاية الغابة المظلمة والنجوم البعيدة';
const cjk = '静かな森の奥深くに眠る古代遺跡と失われた王国の物語';
const longPath = `/home/u/${'Spielebibliothek'.repeat(18)}/games`;
const folderName = 'Spielebibliothek'.repeat(6);
const longError = `Couldn't write to /home/u/${folderName}/hollow-pines/data.pak: the disk is full.`;
const url = `https://tarvel.games/${'manuals-and-guides/'.repeat(5)}hollow-pines-for-beginners.html`;
const word = 'Abenteuerlust'.repeat(7);
const codeLine = `./hollow-pines --profile=${'nightwalk'.repeat(12)} --windowed`;
const description = [`## ${word}`, '', `Read the manual at ${url} before you start.`, '', `- Or the same [${url}](${url}) as a link.`, '', '```', 'cd ~/Games', codeLine, '```'].join('\n');
const needles = [long, spaced, rtl, cjk, longPath, folderName, url, word, codeLine];

/**
 * What is wrong with the page's layout as it stands (the document's own size is checked with each
 * screenshot):
 * - a box that scrolls or cuts its content sideways, or that its content runs past: only the main
 *   element scrolls, and inside it only boxes a keyboard can reach (a code block, the thumbnail
 *   strip) may scroll sideways;
 * - a picture that runs out of the box that holds it;
 * - any rendered text holding one of `needles` that runs out of one of its boxes, that a clipping box
 *   cuts, that leaves the window, that lies over other text, that something else covers, or that
 *   lies under a control of its own layer.
 */
const layoutProblems = (page, needles = []) =>
  page.evaluate((needles) => {
    const problems = [];
    const main = document.querySelector('main');
    if (main.scrollWidth > main.clientWidth) problems.push(`main scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`);

    const name = (e) => [e.tagName.toLowerCase(), ...[...e.classList].filter((c) => !c.startsWith('svelte-'))].join('.');
    const hidden = (e) => e.closest('.visually-hidden') !== null;
    // Dialogs sit in fixed layers over the page: a control is only compared with text of its own layer.
    const layer = (e) => {
      for (let a = e; a; a = a.parentElement) if (getComputedStyle(a).position === 'fixed') return a;
      return document.body;
    };
    const focusable = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';
    const clips = (s) => s.overflowX !== 'visible';
    const scrolls = (s) => s.overflowX === 'auto' || s.overflowX === 'scroll';
    const reachable = (e) => e.matches(focusable) || e.querySelector(focusable) !== null;
    const inScroller = (e) => {
      for (let a = e.parentElement; a && a !== main; a = a.parentElement) if (scrolls(getComputedStyle(a))) return true;
      return false;
    };
    const overlaps = (a, b, least = 1) =>
      Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > least;
    const short = (text, n) => `"${text.trim().slice(0, n).replace(/\s+/g, ' ')}…"`;

    for (const e of main.querySelectorAll('*')) {
      if (hidden(e) || e.getClientRects().length === 0) continue;
      const s = getComputedStyle(e);
      if (s.display.startsWith('inline') && s.display !== 'inline-block') continue;
      const over = e.scrollWidth - e.clientWidth;
      // A box may hold what it animates through itself (the indeterminate progress bar).
      if (over <= 1 || e.getAnimations({ subtree: true }).length > 0) continue;
      if (!clips(s)) problems.push(`${name(e)} runs ${over}px past its box`);
      else if (!scrolls(s)) problems.push(`${name(e)} cuts ${over}px of its content at the side`);
      else if (!reachable(e)) problems.push(`${name(e)} scrolls sideways and no keyboard can reach it`);
    }

    for (const p of main.querySelectorAll('img, .art, [role=img]')) {
      if (hidden(p) || p.getClientRects().length === 0 || inScroller(p)) continue;
      const box = p.getBoundingClientRect();
      for (let a = p.parentElement; a && a !== document.body; a = a.parentElement) {
        if (!clips(getComputedStyle(a)) && a !== main) continue;
        const outer = a.getBoundingClientRect();
        if (box.left < outer.left - 1 || box.right > outer.right + 1) {
          problems.push(`${name(p)} (${Math.round(box.width)}px wide) runs out of ${name(a)} (${Math.round(outer.width)}px)`);
        }
        break;
      }
    }

    // Every rendered text, for telling text drawn over text; the needles' are checked one by one.
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      // Screen-reader-only text is clipped to nothing on purpose.
      if (n.data.trim() === '' || hidden(n.parentElement)) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      if (rects.length > 0) texts.push({ n, rects, layer: layer(n.parentElement), scrolled: inScroller(n.parentElement) });
    }
    const found = texts.filter(({ n }) => needles.some((s) => n.data.includes(s)));

    for (const { n, rects: lines, layer: own, scrolled } of found) {
      const host = n.parentElement;
      const where = `${short(n.data, 24)} in ${name(host)}`;
      for (let a = host; a && a !== document.body; a = a.parentElement) {
        const style = getComputedStyle(a);
        // Text in a box that scrolls sideways is brought into sight by scrolling that box.
        if (scrolls(style) && a !== main) break;
        if (style.display.startsWith('inline') || style.display === 'contents') continue;
        const box = a.getBoundingClientRect();
        const left = box.left + a.clientLeft;
        const top = box.top + a.clientTop;
        const clipsY = style.overflowY === 'hidden' || style.overflowY === 'clip';
        const before = problems.length;
        for (const r of lines) {
          if (r.left < box.left - 1 || r.right > box.right + 1) problems.push(`${where} runs out of ${name(a)}`);
          else if (clips(style) && (r.left < left - 1 || r.right > left + a.clientWidth + 1)) problems.push(`${where} is cut at the side of ${name(a)}`);
          else if (clipsY && (r.top < top - 1 || r.bottom > top + a.clientHeight + 1)) problems.push(`${where} is cut at the top or bottom of ${name(a)}`);
        }
        // The innermost box it runs out of names the fault; the ones around it follow from it.
        if (problems.length > before) break;
      }
      if (scrolled) continue;
      for (const r of lines) {
        if (r.left < -1 || r.right > innerWidth + 1) problems.push(`${where} leaves the window (${Math.round(r.left)} to ${Math.round(r.right)})`);
      }
      // Lines of neighbouring texts may touch; text drawn over text covers half its height or more.
      for (const other of texts) {
        if (other.n === n || other.layer !== own || other.scrolled || other.n.parentElement === host) continue;
        if (other.rects.some((o) => lines.some((r) => overlaps(r, o, Math.min(r.height, o.height) / 2)))) {
          problems.push(`${where} and ${short(other.n.data, 16)} in ${name(other.n.parentElement)} are drawn over each other`);
        }
      }
    }

    // Scrolling moves every text, so this comes after the checks above.
    const controls = [...document.querySelectorAll('button, a[href], input, select, textarea')]
      .filter((c) => !hidden(c) && c.getClientRects().length > 0)
      .map((c) => ({ c, layer: layer(c) }));
    for (const { n, layer: own, scrolled } of found) {
      if (scrolled) continue;
      const host = n.parentElement;
      const where = `${short(n.data, 24)} in ${name(host)}`;
      const range = document.createRange();
      range.selectNodeContents(n);
      // Brought into sight, the text must be what the pointer finds there, not something drawn over it.
      host.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'instant' });
      const shown = [...range.getClientRects()].filter((q) => q.width > 0);
      for (const r of shown) {
        const x = Math.min(Math.max((r.left + r.right) / 2, 0), innerWidth - 1);
        const y = (r.top + r.bottom) / 2;
        if (y < 0 || y >= innerHeight) continue;
        const hit = document.elementFromPoint(x, y);
        if (hit && !host.contains(hit)) problems.push(`${where} is covered by ${name(hit)}`);
      }
      for (const { c } of controls.filter((x) => x.layer === own && !x.c.contains(host))) {
        const box = c.getBoundingClientRect();
        if (shown.some((r) => overlaps(r, box))) problems.push(`${where} runs under ${name(c)} "${c.textContent.trim() || c.getAttribute('aria-label')}"`);
      }
    }
    return { problems: [...new Set(problems)], seen: found.length };
  }, needles);

export function registerLayoutCases(test) {
  test('every view with long, right-to-left and CJK texts, wide and narrow, light and dark: nothing scrolls sideways, is cut or covered', async (t) => {
    const titled = (slug, title) => ({ ...libraryEntry(slug, title), cloudSaves: false });
    const entries = [titled('long-one', long), titled('spaced', spaced), titled('rtl', rtl), titled('cjk', cjk)];
    const email = `${'wanderlust'.repeat(6)}@example.com`;
    const storeGame = (title) => ({ path: '#/store/hollow-pines', answers: gameAnswers({ title, descriptionMd: description }) });
    const libraryGame = (title, capsuleUrl) =>
      gamePage(
        {
          [cmd('downloads', 'installed_games')]: { value: [installed({ dir: longPath, version: '1.2.0', buildId: 'b12' })] },
          [cmd('play', 'news')]: { value: news([post('n1', spaced), post('n2', long)]) },
        },
        gameEntry({ game: { id: 'g1', slug: 'hollow-pines', title, capsuleUrl } }),
      );
    const cover = picture('#24553c');
    // [name, how to open it, what shows once it is ready, what else it must keep]
    const views = [
      [
        'store',
        {
          path: '#/store',
          answers: {
            ...base,
            [cmd('account', 'store_games')]: storePage([
              summary(1, { slug: 'long-one', title: long, short: `Made in ${folderName} by two friends.` }),
              summary(2, { title: spaced }),
              summary(3, { title: rtl }),
              summary(4, { title: cjk }),
            ]),
          },
        },
        'a.card',
      ],
      ['store-game-long', storeGame(long), 'aside'],
      ['store-game-spaced', storeGame(spaced), 'aside'],
      ['store-game-rtl', storeGame(rtl), 'aside'],
      ['store-game-cjk', storeGame(cjk), 'aside'],
      [
        'library',
        {
          answers: libraryAnswers([libraryEntry('alder', 'Alder'), ...entries], {
            [cmd('downloads', 'installed_games')]: { value: [installedGame('alder')] },
          }),
        },
        '.chips .count',
      ],
      // With and without a picture: the stand-in's initials must stay clear of the title.
      ['library-game-long', libraryGame(long, null), '.unread'],
      ['library-game-spaced', libraryGame(spaced, cover), '.unread'],
      ['library-game-rtl', libraryGame(rtl, cover), '.unread'],
      ['library-game-cjk', libraryGame(cjk, null), '.unread'],
      [
        'downloads',
        {
          path: '#/downloads',
          answers: {
            ...base,
            ...withSettings(null),
            [cmd('account', 'status')]: { value: online },
            [cmd('account', 'library')]: { value: { data: { items: entries }, offline: false, cachedAt: null } },
            [cmd('downloads', 'queue')]: {
              value: [
                job(1, 'long-one', 'running', {
                  library: longPath,
                  progress: { phase: 'downloading', bytesDone: 1.2e9, bytesTotal: 3.4e9, bytesPerSecond: 5.1e6, etaSeconds: 431 },
                }),
                job(2, 'spaced', 'queued', { error: { code: 'disk', message: longError } }),
                job(3, 'rtl', 'paused'),
                job(4, 'cjk', 'queued'),
                job(5, 'long-one', 'failed', { error: { code: 'disk', message: longError } }),
                job(6, 'cjk', 'done'),
                job(7, 'rtl', 'failed', { error: { code: 'disk', message: 'The disk is full.' } }),
              ],
            },
          },
        },
        '.done li',
      ],
      [
        'settings',
        {
          path: '#/settings',
          answers: settingsAnswers('light', {
            [cmd('account', 'status')]: { value: { ...online, person: { sub: 'u1', name: spaced, email } } },
            [cmd('downloads', 'list_libraries')]: {
              value: [
                { path: longPath, isDefault: true, availableBytes: 120e9, totalBytes: 500e9, games: 3, key: longPath },
                { path: `/mnt/${folderName}`, isDefault: false, availableBytes: 2e12, totalBytes: 4e12, games: 0, key: `/mnt/${folderName}` },
              ],
            },
          }),
        },
        '.libs li',
        async (page) => {
          const avatar = await page.locator('.avatar').boundingBox();
          return avatar.width === 48 && avatar.height === 48 ? [] : [`the avatar is ${avatar.width}×${avatar.height}, not a 48px circle`];
        },
      ],
    ];
    const texts = [...needles, email, longError];

    // Every view is looked at before the first problem fails the case, so one run names them all.
    const found = [];
    for (const [view, opening, ready, keeps] of views) {
      const { page } = await t.open(opening);
      await page.locator(ready).first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      for (const theme of ['light', 'dark']) {
        await t.switchTheme(theme, page);
        for (const width of [1100, 600]) {
          await page.setViewportSize({ width, height: 720 });
          const { problems, seen } = await layoutProblems(page, texts);
          if (keeps) problems.push(...(await keeps(page)));
          found.push(...problems.map((p) => `${view} in ${theme} at ${width}: ${p}`));
          assert.ok(seen > 0, `${view} shows the long texts`);
          // The check scrolled each text into sight; the picture shows the whole page from its top.
          await page.locator('main').evaluate((m) => (m.scrollTop = 0));
          const tall = await page.evaluate(() => document.querySelector('main').scrollHeight + document.querySelector('main').getBoundingClientRect().top);
          await page.setViewportSize({ width, height: Math.min(Math.max(720, Math.ceil(tall)), 4000) });
          await t.shot(`layout-${view}-${theme}-${width}`, page).catch((e) => found.push(e.message));
          await page.setViewportSize({ width, height: 720 });
        }
        // Colours change with the theme, the layout with the width: each theme is checked at one width.
        await t.axe(`${view} in ${theme}`, page).catch((e) => found.push(e.message));
      }
      if (view.startsWith('store-game')) {
        // The trailer's address is another origin, which the policy refuses by design.
        const refused = await t.takeViolations(page);
        assert.ok(refused.every((v) => v.directive === 'media-src'), JSON.stringify(refused));
      }
      // A wheel over the navigation moves nothing; one over the page scrolls the page.
      if (view === 'store-game-long') {
        await page.locator('main').evaluate((m) => (m.scrollTop = 0));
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
      await t.closePage(page);
    }
    assert.deepEqual(found, [], `${found.length} problems:\n${found.join('\n')}`);
  });

  // The store's own texts where the page's words hold them: a screenshot's text when its picture can't
  // load, and a save rule's folder (with a right-to-left override in it) in the saves card's sentence.
  test("a screenshot's long text with its picture failing, and a save folder's, stay inside their boxes and in order", async (t) => {
    const broken = 'data:image/png;base64,AAAA';
    const alt = `A screenshot of ${'Wanderlust'.repeat(30)}`;
    const shots = [1, 2].map((n) => ({ id: `s${n}`, kind: 'screenshot', url: broken, altText: alt, captionsUrl: null }));
    const folder = `/home/u/${'Spielstände'.repeat(20)}/\u202eevil`;
    const found = [];
    const store = await t.open({ path: '#/store/hollow-pines', answers: gameAnswers({ media: shots }) });
    await store.page.getByRole('button', { name: /^Enlarge screenshot 1 of 2/ }).getByText("The picture can't load right now.").waitFor();
    const library = await t.open(gamePage({ [cmd('play', 'saves_status')]: { value: saves({ localFolder: 'missing', root: folder }) } }));
    const line = library.page.locator('p', { hasText: 'Nothing is uploaded or downloaded until' });
    await line.waitFor();
    for (const [view, page, needle] of [['store-game', store.page, 'Wanderlust'.repeat(30)], ['saves-card', library.page, 'Spielstände'.repeat(20)]]) {
      for (const width of [1100, 700]) {
        await page.setViewportSize({ width, height: 720 });
        const { problems, seen } = await layoutProblems(page, [needle]);
        const wide = await page.evaluate(() => document.scrollingElement.scrollWidth - innerWidth);
        if (wide > 0) problems.push(`the window scrolls ${wide}px sideways`);
        found.push(...problems.map((p) => `${view} at ${width}: ${p}`));
        assert.ok(seen > 0, `${view} shows the long text`);
        await t.shot(`store-texts-${view}-${width}`, page);
      }
    }
    // The folder stands isolated: the words after it keep their order.
    const text = await line.textContent();
    if (!text.includes(`\u2068${folder}\u2069 is back, and syncing goes on by itself then.`)) found.push(`saves-card: the folder isn't isolated: ${text}`);
    await t.closePage(store.page);
    await t.closePage(library.page);
    assert.deepEqual(found, [], `${found.length} problems:\n${found.join('\n')}`);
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
      const toast = page.locator('.toast');
      await toast.waitFor();
      const { problems } = await layoutProblems(page, [hash]);
      assert.deepEqual(problems, [], `at ${width}`);
      const close = page.getByRole('button', { name: /^Dismiss/ });
      for (const part of [toast, close]) {
        const box = await part.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= width, `${await part.evaluate((e) => e.className)} spans ${box.x} to ${box.x + box.width} in ${width}`);
      }
      // The button stands in its toast, beside the text.
      const [outer, button, words] = await Promise.all([toast.boundingBox(), close.boundingBox(), toast.locator('.words').boundingBox()]);
      assert.ok(
        button.x > words.x + words.width && button.x + button.width < outer.x + outer.width && button.y > outer.y && button.y + button.height < outer.y + outer.height,
        `at ${width}: the button ${JSON.stringify(button)} in the toast ${JSON.stringify(outer)} beside its text ${JSON.stringify(words)}`,
      );
      await t.shot(`toast-long-${width}`, page);
      await close.click();
      await toast.waitFor({ state: 'detached' });
    }
  });
}
