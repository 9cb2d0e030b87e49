// A library of 10,000 games for the keyboard and the eye: focus stays in the grid while it scrolls and
// pages with the view, Tab and every way back to the list (a game page, the nav, the history, from a
// search too) return to the last active card in view, a resize keeps the games in view, and the
// focused card's ring shows on all four sides. Beside such a library: the install dialog with
// long paths, a cancel dialog whose job ends by itself, controls that give way to others while focused,
// and texts of a megabyte where no Markdown clips.
import assert from 'node:assert/strict';
import { base, online } from './frame-cases.mjs';
import { installed as installedGame, libraryAnswers } from './library-cases.mjs';
import { entry as gameEntry, folder, gamePage, installed as pageInstalled, news, post } from './game-cases.mjs';
import { job } from './downloads-cases.mjs';
import { page as storePage, summary, gameAnswers } from './store-cases.mjs';
import { contrast, readPng } from './png.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;
const count = 10_000;
const title = (i) => `Game ${String(i).padStart(5, '0')}`;

/** All `count` games of the library (none played, card n showing game n − 1), after `first`; made
 *  inside the page, like the long texts below: handing them to the page's start script takes seconds. */
const games = (first = [], capsuleUrl = null) => ({ $games: { count, first, capsuleUrl } });
const repeated = (text, times) => ({ $repeat: [text, times] });
const libraryOf = (items) => ({ [cmd('account', 'library')]: { value: { data: { items }, offline: false, cachedAt: null } } });

/** The Downloads page beside the whole library: game 1 running, game 2 `second`, game 3 queued. */
const openQueue = (t, second) =>
  open(t, {
    path: '#/downloads',
    answers: {
      ...base,
      [cmd('account', 'status')]: { value: online },
      ...libraryOf(games()),
      [cmd('downloads', 'queue')]: { value: [job(1, 'g1', 'running'), job(2, 'g2', second), job(3, 'g3', 'queued')] },
    },
  });

/** Opens a page whose answers may hold `games` and `repeated`: those answers are held until the page
 *  asks, then made and given there. */
async function open(t, opening) {
  const heavy = Object.entries(opening.answers).filter(([, a]) => JSON.stringify(a).includes('"$'));
  const answers = { ...opening.answers };
  for (const [name] of heavy) answers[name] = { hold: true };
  const { page } = await t.open({ ...opening, answers });
  for (const [name, answer] of heavy) {
    await page.waitForFunction((n) => window.__fakeHost.held(n), name);
    await page.evaluate(
      ([n, a]) => {
        const game = (i, capsuleUrl) => ({
          game: { id: `g${i}`, slug: `g${i}`, title: `Game ${String(i).padStart(5, '0')}`, capsuleUrl },
          channels: {},
          playtime: { totalSeconds: 0, lastPlayedAt: null },
          cloudSaves: false,
        });
        const made = (v) => {
          if (Array.isArray(v)) return v.map(made);
          if (!v || typeof v !== 'object') return v;
          if (v.$repeat) return v.$repeat[0].repeat(v.$repeat[1]);
          if (v.$games) {
            const first = made(v.$games.first);
            return [...first, ...Array.from({ length: v.$games.count - first.length }, (_, i) => game(i + first.length, v.$games.capsuleUrl))];
          }
          return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, made(x)]));
        };
        const answer = made(a);
        window.__fakeHost.answers[n] = answer;
        window.__fakeHost.release(n, answer);
      },
      [name, answer],
    );
  }
  return page;
}

/** The library list with `count` games. */
async function library(t, viewport) {
  const page = await open(t, { answers: libraryAnswers([], libraryOf(games())), viewport });
  await page.getByText(`${count} games shown`).waitFor();
  await page.getByRole('heading', { name: title(0) }).waitFor();
  return page;
}

/** Where focus is: the place of its card in the grid (0 when it is elsewhere), and the element's name. */
const focus = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    const li = e?.closest('ul[aria-label="Your games"] > li');
    return { at: li ? Number(li.getAttribute('aria-posinset')) : 0, tag: e?.tagName ?? 'none' };
  });

/** The focused element: its card's place in the grid (0 elsewhere), tag and name, or "BODY". */
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return 'BODY';
    const li = e.closest('ul[aria-label="Your games"] > li');
    const name = e.getAttribute('aria-label') ?? (e.querySelector('h2') ?? e).textContent.replace(/\s+/g, ' ').trim();
    return `${li ? `card ${li.getAttribute('aria-posinset')}: ` : ''}${e.tagName} ${name}`;
  });

/** Sets answers in the page's fake host. */
const answer = (page, answers) => page.evaluate((a) => Object.assign(window.__fakeHost.answers, a), answers);

/** The focused element once `changed` has happened to the page: waits for the page to take it in. */
async function focusAfter(page, changed) {
  await page.waitForFunction(changed);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  return focused(page);
}

/** The places of the cards wholly in view in the main element, in order. */
const inView = (page) =>
  page.evaluate(() => {
    const view = document.querySelector('main').getBoundingClientRect();
    return [...document.querySelectorAll('ul[aria-label="Your games"] > li')]
      .filter((li) => {
        const r = li.getBoundingClientRect();
        return r.height > 0 && r.top >= view.top - 1 && r.bottom <= view.bottom + 1;
      })
      .map((li) => Number(li.getAttribute('aria-posinset')))
      .sort((a, b) => a - b);
  });

/** The columns of the grid as laid out now. */
const columns = (page) =>
  page.evaluate(() => getComputedStyle(document.querySelector('ul[aria-label="Your games"]')).gridTemplateColumns.split(' ').length);

/** Waits until the main element has stopped scrolling (smooth scrolls take some frames). */
const settled = (page) =>
  page.evaluate(
    () =>
      new Promise((done) => {
        const main = document.querySelector('main');
        let last = -1;
        let same = 0;
        const step = () => {
          same = main.scrollTop === last ? same + 1 : 0;
          last = main.scrollTop;
          if (same >= 5) done(last);
          else requestAnimationFrame(step);
        };
        requestAnimationFrame(step);
      }),
  );

/** Scrolls the library to its middle: the cards wholly in view then, around card 5,000. */
async function toMiddle(p) {
  await p.locator('main').evaluate((m) => (m.scrollTop = m.scrollHeight / 2));
  await settled(p);
  await p.waitForFunction(() => document.querySelector('ul[aria-label="Your games"] > li[aria-posinset="5000"]'));
  const shown = await inView(p);
  assert.ok(shown[0] > 4000 && shown[0] < 6000, `cards ${shown[0]} to ${shown.at(-1)} in view`);
  return shown;
}

/** Waits until focus is in card `n` of the grid. */
const focusReaches = (p, n) => p.waitForFunction((want) => document.activeElement?.closest('li')?.getAttribute('aria-posinset') === String(want), n);

export function registerManyGamesCases(test) {
  test('10,000 games: PageDown and PageUp move focus with the view; the next key acts on the card in view', async (t) => {
    const p = await library(t);
    const grid = p.getByRole('list', { name: 'Your games' });
    await grid.getByRole('link', { name: title(1) }).focus();
    const cols = await columns(p);
    // Each page: focus on a card wholly in view, further on, in the same column.
    const paged = async (key, times, further) => {
      let at = (await focus(p)).at;
      for (let i = 0; i < times; i++) {
        await p.keyboard.press(key);
        await settled(p);
        const now = (await focus(p)).at;
        const shown = await inView(p);
        assert.ok(further(now, at) && shown.includes(now), `${key} ${i + 1}: focus on card ${now} (from ${at}), cards ${shown[0]} to ${shown.at(-1)} in view`);
        assert.equal((now - 1) % cols, 1, `${key} ${i + 1}: card ${now} is in the second column`);
        at = now;
      }
      return at;
    };
    const down = await paged('PageDown', 8, (now, at) => now > at);
    assert.ok(down > 20, `eight pages went past the first screen (card ${down})`);
    // From a card's button too.
    await p.keyboard.press('Tab');
    assert.deepEqual(await focus(p), { at: down, tag: 'BUTTON' });
    await p.keyboard.press('PageDown');
    await p.keyboard.press('PageUp');
    await settled(p);
    assert.deepEqual(await focus(p), { at: down, tag: 'A' });

    // The next key goes on from there and the view stays; Enter opens the game in view.
    await p.keyboard.press('ArrowDown');
    await settled(p);
    assert.equal((await focus(p)).at, down + cols);
    const after = await inView(p);
    assert.ok(after.includes(down + cols), `card ${down + cols}, moved to, is in view (${after[0]} to ${after.at(-1)})`);
    await p.keyboard.press('Enter');
    await p.getByRole('heading', { level: 1, name: title(down + cols - 1) }).waitFor();
    await p.goBack();
    await focusReaches(p, down + cols);

    // Back up to the top: the last PageUp, with the view at the top already, reaches the first row.
    await paged('PageUp', 7, (now, at) => now < at);
    for (let i = 0; i < 8 && (await focus(p)).at !== 2; i++) await p.keyboard.press('PageUp');
    assert.deepEqual(await focus(p), { at: 2, tag: 'A' });
    await settled(p);
    assert.ok((await inView(p)).includes(2), 'the first row is in view');
  });

  test('10,000 games: wheeling away from the focused card keeps focus on it; the keys go on from there', async (t) => {
    const p = await library(t);
    const grid = p.getByRole('list', { name: 'Your games' });
    await grid.getByRole('link', { name: title(1) }).focus();
    await p.keyboard.press('ArrowLeft');
    assert.equal((await focus(p)).at, 1);

    const main = await p.locator('main').boundingBox();
    await p.mouse.move(main.x + main.width / 2, main.y + main.height / 2);
    for (let i = 0; i < 10; i++) await p.mouse.wheel(0, 600);
    await settled(p);
    assert.ok((await inView(p))[0] > 20, 'the first card is far out of view');
    assert.deepEqual(await focus(p), { at: 1, tag: 'A' }, 'focus after the wheel');

    // The next key moves on from the focused card and brings it into view.
    const cols = await columns(p);
    await p.keyboard.press('ArrowDown');
    await focusReaches(p, 1 + cols);
    await settled(p);
    assert.ok((await inView(p)).includes(1 + cols), 'the card moved to is in view');
  });

  test('10,000 games: back from a game opened from a search, by its link, the history or the nav, focus is on its card in view', async (t) => {
    const p = await library(t);
    const grid = p.getByRole('list', { name: 'Your games' });
    const search = p.getByLabel('Search your games');
    const opened = 7503;
    for (const [way, back] of [
      ['the page\'s link', () => p.keyboard.press('Shift+Tab').then(() => p.keyboard.press('Enter'))],
      ['the history', () => p.goBack()],
      ['the nav', () => p.keyboard.press('Alt+2')],
    ]) {
      await search.fill('Game 0750');
      await p.getByText('10 games shown').waitFor();
      await grid.getByRole('link', { name: title(7501) }).focus();
      await p.keyboard.press('ArrowRight');
      await p.keyboard.press('Enter');
      await p.getByRole('heading', { level: 1, name: title(opened - 1) }).waitFor();
      await p.waitForFunction(() => document.activeElement?.tagName === 'H1');
      await back();
      await p.getByText(`${count} games shown`).waitFor();
      await focusReaches(p, opened);
      await settled(p);
      const shown = await inView(p);
      assert.ok(shown.includes(opened), `back by ${way}: card ${opened} has focus, cards ${shown[0]} to ${shown.at(-1)} are in view`);
    }
    // Enter acts on the card the user sees.
    await p.keyboard.press('Enter');
    await p.getByRole('heading', { level: 1, name: title(opened - 1) }).waitFor();
  });

  test('10,000 games: the list keeps its place across the nav and the history, and its card across a search cleared', async (t) => {
    const p = await library(t);
    const before = await toMiddle(p);
    const active = before[Math.floor(before.length / 2)];
    await p.getByRole('link', { name: title(active - 1), exact: true }).focus();
    const kept = async (way) => {
      await p.getByText(`${count} games shown`).waitFor();
      await settled(p);
      assert.deepEqual(await inView(p), before, `after ${way}`);
    };
    const nav = p.getByRole('navigation', { name: 'Main' });

    // Downloads by the nav, then Back.
    await nav.getByRole('link', { name: 'Downloads' }).click();
    await p.getByRole('heading', { level: 1, name: 'Downloads' }).waitFor();
    await p.goBack();
    await kept('Downloads and Back');
    await focusReaches(p, active);

    // Settings by its key, then the nav's Library.
    await p.keyboard.press('Alt+4');
    await p.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
    await nav.getByRole('link', { name: 'Library' }).click();
    await kept('Settings and the nav\'s Library');
    await focusReaches(p, active);

    // A search typed and cleared: the list shows its top while focus is in the search field above it,
    // and the card left holds the tab stop again, so Tab takes the user back to it.
    const search = p.getByLabel('Search your games');
    await search.fill('Game 0001');
    await p.getByText('10 games shown').waitFor();
    await search.fill('');
    await p.getByText(`${count} games shown`).waitFor();
    for (let i = 0; i < 3; i++) await p.keyboard.press('Tab');
    assert.equal((await focus(p)).at, active, 'the card left holds the tab stop');
    await settled(p);
    assert.ok((await inView(p)).includes(active), 'and is in view');
  });

  test('10,000 games: scrolled by the mouse with no card focused, the list keeps its place across every way out and back', async (t) => {
    const p = await library(t);
    const nav = p.getByRole('navigation', { name: 'Main' });
    const main = await p.locator('main').boundingBox();
    // To the middle, then on by the wheel with the pointer over the list; the card focused, if any, stays behind.
    const scrolled = async () => {
      await p.locator('main').evaluate((m) => (m.scrollTop = m.scrollHeight / 2 - 3000));
      await p.mouse.move(main.x + main.width / 2, main.y + main.height / 2);
      for (let i = 0; i < 5; i++) await p.mouse.wheel(0, 600);
      await settled(p);
      const shown = await inView(p);
      assert.ok(shown[0] > 4000 && shown[0] < 6000, `cards ${shown[0]} to ${shown.at(-1)} in view`);
      return shown;
    };
    const ways = [
      ['Downloads by the nav, the nav\'s Library', 'Downloads', () => nav.getByRole('link', { name: 'Downloads' }).click(), () => nav.getByRole('link', { name: 'Library' }).click()],
      ['the Store by the nav, Back', 'Store', () => nav.getByRole('link', { name: 'Store' }).click(), () => p.goBack()],
      ['Settings by the nav, Alt+2', 'Settings', () => nav.getByRole('link', { name: 'Settings' }).click(), () => p.keyboard.press('Alt+2')],
      ['Downloads by Alt+3, Back', 'Downloads', () => p.keyboard.press('Alt+3'), () => p.goBack()],
    ];
    for (const [way, heading, out, back] of ways) {
      const before = await scrolled();
      await out();
      await p.getByRole('heading', { level: 1, name: heading }).waitFor();
      await back();
      await p.getByText(`${count} games shown`).waitFor();
      await settled(p);
      const after = await inView(p);
      assert.deepEqual(after, before, `after ${way}`);
      // The next key acts where the user looks.
      const at = (await focus(p)).at;
      assert.ok(after.includes(at), `after ${way}: focus on card ${at}, in view`);
    }

    // A card focused at the top, then the list wheeled far from it: the place is the one in view.
    await p.locator('main').evaluate((m) => (m.scrollTop = 0));
    await p.getByRole('link', { name: title(0), exact: true }).focus();
    const before = await scrolled();
    assert.equal((await focus(p)).at, 1, 'focus stayed on the first card');
    await nav.getByRole('link', { name: 'Downloads' }).click();
    await p.getByRole('heading', { level: 1, name: 'Downloads' }).waitFor();
    await p.goBack();
    await p.getByText(`${count} games shown`).waitFor();
    await settled(p);
    assert.deepEqual(await inView(p), before, 'after a card focused far above');
  });

  test('100,000 games: the page takes in the library a slice at a time, other tasks running between', async (t) => {
    const { page: p } = await t.open({ answers: libraryAnswers([], { [cmd('account', 'library')]: { hold: true } }) });
    await p.waitForFunction(() => window.__fakeHost.held('plugin:account|library'));
    // Tasks counted from the answer to the first card in the list.
    const between = await p.evaluate(
      () =>
        new Promise((done) => {
          const items = Array.from({ length: 100_000 }, (_, i) => ({
            game: { id: `g${i}`, slug: `g${i}`, title: `Game ${String(99_999 - i).padStart(5, '0')}`, capsuleUrl: null },
            channels: {},
            playtime: { totalSeconds: 0, lastPlayedAt: i === 500 ? '2026-03-01T10:00:00Z' : null },
            cloudSaves: false,
          }));
          let tasks = 0;
          let counting = true;
          const count = () => {
            if (!counting) return;
            tasks++;
            setTimeout(count, 0);
          };
          new MutationObserver((_, seen) => {
            if (!document.querySelector('ul[aria-label="Your games"] > li')) return;
            seen.disconnect();
            counting = false;
            done(tasks);
          }).observe(document.body, { childList: true, subtree: true });
          window.__fakeHost.release('plugin:account|library', { value: { data: { items }, offline: false, cachedAt: null } });
          setTimeout(count, 0);
        }),
    );
    assert.ok(between >= 5, `${between} other tasks ran while the page took in the library`);
    // In its order all the same: the one played first, then by title.
    await p.getByText('100000 games shown').waitFor();
    const grid = p.getByRole('list', { name: 'Your games' });
    assert.deepEqual((await grid.locator('.cover h2').allTextContents()).slice(0, 3), ['Game 99499', 'Game 00000', 'Game 00001']);
  });

  test('10,000 games: when the focused game leaves the library, focus goes to the card that took its place', async (t) => {
    const p = await library(t);
    await toMiddle(p);
    // The cards of the rows built above the view change the place of the focused one among the elements.
    for (let i = 0; i < 3; i++) await p.mouse.wheel(0, 400);
    await settled(p);
    const shown = await inView(p);
    const at = shown[Math.floor(shown.length / 2)];
    await p.getByRole('link', { name: title(at - 1), exact: true }).focus();
    await p.evaluate((gone) => {
      const answer = window.__fakeHost.answers['plugin:account|library'];
      const items = answer.value.data.items.filter((e) => e.game.slug !== gone);
      window.__fakeHost.answers['plugin:account|library'] = { value: { ...answer.value, data: { items } } };
      window.__fakeHost.emit('account:state', { type: 'account-state', signedIn: true, name: 'Ada' });
    }, `g${at - 1}`);
    await p.getByText(`${count - 1} games shown`).waitFor();
    assert.equal(await focusAfter(p, () => true), `card ${at}: A ${title(at)}`);
  });

  test('10,000 games: Tab out of the grid and back returns to the last active card, in view', async (t) => {
    const p = await library(t);
    const grid = p.getByRole('list', { name: 'Your games' });
    await grid.getByRole('link', { name: title(0) }).focus();
    await p.keyboard.press('Control+End');
    await focusReaches(p, count);
    await p.keyboard.press('ArrowUp');
    const want = count - (await columns(p));
    assert.equal((await focus(p)).at, want);

    await p.keyboard.press('Shift+Tab');
    assert.equal((await focus(p)).at, 0, 'Shift+Tab left the grid');
    await settled(p);
    assert.ok(!(await inView(p)).includes(want), 'the card is out of view');
    await p.keyboard.press('Tab');
    assert.deepEqual(await focus(p), { at: want, tag: 'A' });
    await settled(p);
    assert.ok((await inView(p)).includes(want), 'the card is in view');

    // The same from the filters after a scroll to the top.
    await p.locator('main').evaluate((m) => (m.scrollTop = 0));
    await p.getByLabel('Search your games').focus();
    for (let i = 0; i < 3; i++) await p.keyboard.press('Tab');
    assert.equal((await focus(p)).at, want);
  });

  test('10,000 games: back from a game page the list is where it was, with focus on the game left', async (t) => {
    const p = await library(t);
    const before = await toMiddle(p);
    const opened = before[Math.floor(before.length / 2)];

    // By mouse, and back through the page's link.
    await p.getByRole('link', { name: title(opened - 1), exact: true }).click();
    await p.getByRole('heading', { level: 1, name: title(opened - 1) }).waitFor();
    await p.getByRole('link', { name: 'Library', exact: true }).filter({ hasText: '←' }).click();
    await p.getByRole('heading', { level: 1, name: 'Library' }).waitFor();
    await focusReaches(p, opened);
    await settled(p);
    assert.deepEqual(await inView(p), before);

    // By keyboard, and back through the history.
    await p.keyboard.press('ArrowRight');
    await p.keyboard.press('Enter');
    await p.getByRole('heading', { level: 1, name: title(opened) }).waitFor();
    await p.goBack();
    await focusReaches(p, opened + 1);
    await settled(p);
    assert.deepEqual(await inView(p), before);
    await p.keyboard.press('ArrowDown');
    assert.equal((await focus(p)).at, opened + 1 + (await columns(p)));
  });

  test('10,000 games: a resize keeps the first game in view at the top and focus on its card', async (t) => {
    const p = await library(t);
    await p.locator('main').evaluate((m) => (m.scrollTop = m.scrollHeight / 2));
    await settled(p);
    const [first] = await inView(p);
    await p.getByRole('link', { name: title(first - 1), exact: true }).focus();
    const row = async (width) => {
      await p.setViewportSize({ width, height: 720 });
      await settled(p);
      const shown = await inView(p);
      const cols = await columns(p);
      assert.ok(shown.includes(first) && shown[0] > first - cols, `at ${width}: card ${first} in the first row (${shown[0]} to ${shown.at(-1)} in view)`);
      assert.equal((await focus(p)).at, first, `focus at ${width}`);
    };
    await row(600);
    await row(1100);
    await row(820);
    await row(1100);
  });

  test('10,000 games: the focused library card shows its ring on all four sides, light and dark, also over its picture', async (t) => {
    const p = await library(t);
    const grid = p.getByRole('list', { name: 'Your games' });
    await grid.getByRole('link', { name: title(1) }).focus();
    await p.keyboard.press('ArrowRight');
    const link = grid.getByRole('link', { name: title(2) });
    assert.equal((await focus(p)).at, 3);
    for (const [theme, ring] of [
      ['light', [0x1f, 0x24, 0x38]],
      ['dark', [0xff, 0xcc, 0x33]],
    ]) {
      await t.switchTheme(theme, p);
      const box = await link.boundingBox();
      const shot = readPng(await p.screenshot({ clip: box }));
      await t.shot(`library-card-focus-${theme}`, p);
      const w = shot.width;
      const h = shot.height;
      // The middle of each side, 1px inside the link's edge, and the pixel just inside the ring.
      const sides = {
        top: [[w / 2, 1], [w / 2, 4]],
        right: [[w - 2, h / 2], [w - 5, h / 2]],
        bottom: [[w / 2, h - 2], [w / 2, h - 5]],
        left: [[1, h / 2], [4, h / 2]],
      };
      for (const [side, [[x, y], [ix, iy]]] of Object.entries(sides)) {
        const got = shot.at(Math.floor(x), Math.floor(y));
        assert.ok(got.every((c, i) => Math.abs(c - ring[i]) <= 24), `${theme}, ${side}: ring ${got} is not ${ring}`);
        const inside = shot.at(Math.floor(ix), Math.floor(iy));
        assert.ok(contrast(got, inside) >= 3, `${theme}, ${side}: the ring ${got} beside ${inside} has too little contrast`);
      }
    }
  });

  test('10,000 games: the install dialog keeps the free space on one line while a long path wraps', async (t) => {
    const paths = [`/home/u/${'Spiele/'.repeat(8)}games`, `/mnt/${'Spielebibliothek'.repeat(20)}/games`];
    const p = await open(
      t,
      gamePage({
        ...libraryOf(games([gameEntry()])),
        [cmd('downloads', 'installed_games')]: { value: [] },
        [cmd('downloads', 'list_libraries')]: { value: [folder(paths[1], true, 120e9), folder(paths[0], false, 2e12)] },
      }),
    );
    await p.getByText(/^Installs to/).waitFor();
    await p.getByRole('button', { name: 'Install', exact: true }).click();
    const dialog = p.getByRole('dialog', { name: 'Install Hollow Pines' });
    await dialog.getByRole('group', { name: 'Where' }).waitFor();
    for (const width of [1100, 600]) {
      await p.setViewportSize({ width, height: 720 });
      await t.shot(`install-long-paths-${width}`, p);
      // The lines each text takes, found by its words wherever its text node starts and ends.
      const lines = await p.evaluate((needles) => {
        const out = {};
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          for (const needle of needles) {
            const at = n.data.indexOf(needle);
            if (at < 0) continue;
            const range = document.createRange();
            range.setStart(n, at);
            range.setEnd(n, at + needle.length);
            const rects = [...range.getClientRects()].filter((r) => r.width > 0);
            const panel = n.parentElement.closest('[role=dialog]') ?? document.querySelector('main');
            const box = panel.getBoundingClientRect();
            (out[needle] ??= []).push({
              lines: new Set(rects.map((r) => Math.round(r.top))).size,
              inside: rects.every((r) => r.left >= box.left - 1 && r.right <= box.right + 1),
            });
          }
        }
        return out;
      }, ['(120 GB free)', '(2 TB free)', paths[1]]);
      assert.deepEqual(lines['(120 GB free)'], [{ lines: 1, inside: true }, { lines: 1, inside: true }], `at ${width}: the card's line and the dialog's`);
      assert.deepEqual(lines['(2 TB free)'], [{ lines: 1, inside: true }], `at ${width}`);
      for (const path of lines[paths[1]]) {
        assert.ok(path.lines > 1 && path.inside, `at ${width}: the long path wraps inside its box (${JSON.stringify(path)})`);
      }
    }
    await t.axe('the install dialog with long paths', p);
  });

  test('10,000 games: a cancel dialog whose job ends by itself leaves focus in the queue, never on the document', async (t) => {
    const p = await openQueue(t, 'queued');
    const end = async (queue, slug) => {
      await p.evaluate(
        ([q, s]) => {
          window.__fakeHost.answers['plugin:downloads|queue'] = { value: q };
          window.__fakeHost.emit('download:state', { type: 'download-state', gameSlug: s, buildId: 'b1', state: 'done', error: null });
        },
        [queue, slug],
      );
      await p.getByRole('dialog').waitFor({ state: 'detached' });
    };
    const focused = async () => {
      await p.waitForFunction(() => document.activeElement !== document.body);
      return p.evaluate(() => document.activeElement.getAttribute('aria-label') ?? document.activeElement.textContent);
    };
    const cancel = async (name) => {
      await p.getByRole('button', { name }).focus();
      await p.keyboard.press('Enter');
      await p.getByRole('dialog', { name: 'Cancel this download?' }).waitFor();
    };

    // The row in its place, then the row before it, then the job's finished line.
    await cancel(`Cancel install of ${title(2)}`);
    await end([job(1, 'g1', 'running'), job(2, 'g2', 'done'), job(3, 'g3', 'queued')], 'g2');
    await t.toastShown(`Install of ${title(2)} has already ended.`, p);
    assert.equal(await focused(), `Cancel install of ${title(3)}`);
    await cancel(`Cancel install of ${title(3)}`);
    await end([job(1, 'g1', 'running'), job(2, 'g2', 'done'), job(3, 'g3', 'done')], 'g3');
    assert.equal(await focused(), `Cancel install of ${title(1)}`);
    await cancel(`Cancel install of ${title(1)}`);
    await end([job(1, 'g1', 'done'), job(2, 'g2', 'done'), job(3, 'g3', 'done')], 'g1');
    assert.equal(await focused(), title(1));
    assert.equal(await p.evaluate(() => document.activeElement.closest('ul') !== null), true, 'on its finished line');
  });

  test('10,000 games: a library card whose focused action gives way leaves focus on the new one or on the card', async (t) => {
    const last = title(count - 1);
    const before = title(count - 2);
    const p = await open(t, {
      answers: libraryAnswers([], {
        ...libraryOf(games()),
        [cmd('downloads', 'installed_games')]: { value: [installedGame(`g${count - 2}`)] },
        [cmd('downloads', 'queue')]: { value: [] },
        [cmd('play', 'running')]: { value: [] },
      }),
    });
    await p.getByText(`${count} games shown`).waitFor();
    const grid = p.getByRole('list', { name: 'Your games' });
    await grid.getByRole('link', { name: title(0) }).focus();
    await p.keyboard.press('Control+End');
    await p.keyboard.press('Tab');
    assert.equal(await focused(p), `card ${count}: BUTTON Install ${last}`);

    // Install: the button becomes "See download" once the job is queued.
    await answer(p, {
      [cmd('downloads', 'enqueue_install')]: { value: job(1, `g${count - 1}`, 'queued') },
      [cmd('downloads', 'queue')]: { value: [job(1, `g${count - 1}`, 'queued')] },
    });
    await p.keyboard.press('Enter');
    const seeDownload = () => document.querySelector('ul[aria-label="Your games"] > li:last-child .act a');
    assert.equal(await focusAfter(p, seeDownload), `card ${count}: A See download`);

    // Play: the button becomes a disabled "Playing"; focus goes to the card itself.
    await p.keyboard.press('Shift+Tab');
    await p.keyboard.press('ArrowLeft');
    await p.keyboard.press('Tab');
    assert.equal(await focused(p), `card ${count - 1}: BUTTON Play ${before}`);
    await answer(p, {
      [cmd('play', 'launch')]: { value: { sessionId: 's1', offline: false, saves: null, savesError: null } },
      [cmd('play', 'running')]: { value: [{ gameSlug: `g${count - 2}`, sessionId: 's1', pid: 1, startedAt: '2026-01-01T00:00:00.000Z' }] },
    });
    await p.keyboard.press('Enter');
    const playing = () => [...document.querySelectorAll('ul[aria-label="Your games"] .act button')].some((b) => b.textContent.trim() === 'Playing');
    assert.equal(await focusAfter(p, playing), `card ${count - 1}: A ${before}`);
    // The keys go on from there.
    await p.keyboard.press('ArrowRight');
    assert.equal(await focused(p), `card ${count}: A ${last}`);
  });

  test('10,000 games: Play on a card of a scrolled list answers in the card, in view; a second Play does nothing', async (t) => {
    const slug = `g${count - 2}`;
    const name = title(count - 2);
    const p = await open(t, {
      answers: libraryAnswers([], {
        ...libraryOf(games()),
        [cmd('downloads', 'installed_games')]: { value: [installedGame(slug)] },
        [cmd('downloads', 'queue')]: { value: [] },
        [cmd('play', 'running')]: { value: [] },
        [cmd('play', 'launch')]: { hold: true },
        [cmd('play', 'play_now')]: { value: true },
      }),
    });
    await p.getByText(`${count} games shown`).waitFor();
    const grid = p.getByRole('list', { name: 'Your games' });
    await grid.getByRole('link', { name: title(0) }).focus();
    await p.keyboard.press('Control+End');
    await p.keyboard.press('ArrowLeft');
    await p.keyboard.press('Tab');
    assert.equal(await focused(p), `card ${count - 1}: BUTTON Play ${name}`);
    const card = grid.locator(`li[aria-posinset="${count - 1}"]`);
    const scrolled = await p.locator('main').evaluate((m) => m.scrollTop);
    assert.ok(scrolled > 100_000, `the list is scrolled (${scrolled} px)`);
    /** Whether the element is wholly inside the main element's visible band. */
    const wholly = (locator) =>
      locator.evaluate((e) => {
        const r = e.getBoundingClientRect();
        const m = document.querySelector('main').getBoundingClientRect();
        return r.height > 0 && r.top >= m.top && r.bottom <= m.bottom;
      });

    // Pressed with the mouse: focus moved by the page shows its ring all the same.
    const ringed = () => p.evaluate(() => document.activeElement.matches(':focus-visible'));
    await card.getByRole('button', { name: `Play ${name}` }).click();
    const starting = card.getByRole('button', { name: `Starting ${name}…` });
    await starting.waitFor();
    assert.equal(await starting.isDisabled(), true);
    assert.equal((await starting.textContent()).trim(), 'Starting…');
    const line = card.getByText('Checking your library and cloud saves with Tarvel before the game starts…');
    assert.equal(await wholly(line), true, 'the check is told in the card, in view');
    assert.equal(await focusAfter(p, () => document.activeElement?.matches('[data-launch-now]')), `card ${count - 1}: BUTTON Play now without the check`);
    assert.equal(await wholly(card.getByRole('button', { name: 'Play now without the check' })), true);
    assert.equal(await ringed(), true, 'Play now shows its ring');
    // Nothing is put above the list: the view stays where it was, and the frame only announces.
    assert.equal(await p.locator('main').evaluate((m) => m.scrollTop), scrolled);
    assert.equal(await p.locator('.note-banner').count(), 0);
    await p.getByRole('status').filter({ hasText: `Checking your library and cloud saves with Tarvel before ${name} starts…` }).waitFor({ state: 'attached' });
    await t.shot('library-card-launch-checking', p);

    // A second press: the disabled button takes none, and a click on it sends nothing.
    await starting.click({ force: true });
    await card.getByRole('button', { name: 'Play now without the check' }).focus();
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => window.__fakeHost.calls.some(([n]) => n === 'plugin:play|play_now'));
    const launches = (await t.calls()).filter(([n]) => n === cmd('play', 'launch'));
    assert.deepEqual(launches, [[cmd('play', 'launch'), { gameSlug: slug }]]);
    await card.getByText('Starting without the cloud check…').waitFor();
    assert.equal(await p.locator('.toast').count(), 0, 'no error is made up');

    // The game starts: the card says so, focus stays in the card.
    await answer(p, { [cmd('play', 'running')]: { value: [{ gameSlug: slug, sessionId: 's1', pid: 1, startedAt: '2026-01-01T00:00:00.000Z' }] } });
    await p.evaluate(() => window.__fakeHost.release('plugin:play|launch', { value: { sessionId: 's1', offline: false, saves: null, savesError: null } }));
    await card.getByRole('button', { name: 'Playing' }).waitFor();
    assert.equal(await focusAfter(p, () => !document.querySelector('[data-launch-now]')), `card ${count - 1}: A ${name}`);
    assert.equal(await ringed(), true, 'the cover link shows its ring');
    assert.equal(await p.locator('.toast').count(), 0);
  });

  test('the store page: Play shows the launch beside it, with Play now, and takes no second press', async (t) => {
    const { page: p } = await t.open({
      path: '#/store/hollow-pines',
      answers: {
        ...gameAnswers({ media: [] }, libraryOf([gameEntry()])),
        [cmd('downloads', 'installed_games')]: { value: [pageInstalled()] },
        [cmd('play', 'running')]: { value: [] },
        [cmd('play', 'launch')]: { hold: true },
      },
    });
    const side = p.getByRole('complementary', { name: 'Get Hollow Pines' });
    await side.getByRole('button', { name: 'Play' }).focus();
    await p.keyboard.press('Enter');
    const starting = side.getByRole('button', { name: 'Starting…' });
    await starting.waitFor();
    assert.equal(await starting.isDisabled(), true);
    await side.getByText('Checking your library and cloud saves with Tarvel before the game starts…').waitFor();
    assert.equal(await focusAfter(p, () => document.activeElement?.matches('[data-launch-now]')), 'BUTTON Play now without the check');
    assert.equal(await p.locator('.note-banner').count(), 0);
    await starting.click({ force: true });
    await side.getByRole('button', { name: 'Play now without the check' }).focus();
    await p.evaluate(() => window.__fakeHost.release('plugin:play|launch', { error: { code: 'spawn-failed', message: 'The game couldn\'t be started: gone' } }));
    await p.locator('.toast').getByText("Couldn't start Hollow Pines. The game couldn't be started: gone").waitFor();
    assert.equal((await t.calls()).filter(([n]) => n === cmd('play', 'launch')).length, 1);
    assert.equal(await focusAfter(p, () => !document.querySelector('[data-launch-now]')), 'BUTTON Play');
  });

  test('10,000 games: on a game page and in the queue a focused control that gives way leaves focus beside it, never on the document', async (t) => {
    const game = await open(
      t,
      gamePage({
        ...libraryOf(games([gameEntry()])),
        [cmd('downloads', 'installed_games')]: { value: [] },
      }),
    );
    const bar = game.getByRole('region', { name: 'Play' });
    await bar.getByRole('button', { name: 'Install' }).focus();
    await answer(game, {
      [cmd('downloads', 'enqueue_install')]: { value: job(1, 'hollow-pines', 'running') },
      [cmd('downloads', 'queue')]: { value: [job(1, 'hollow-pines', 'running')] },
    });
    await game.keyboard.press('Enter');
    assert.equal(await focusAfter(game, () => document.querySelector('[aria-label="Play"] .download')), 'BUTTON Pause');

    // The install ends: Play takes the place of Pause.
    await game.evaluate((i) => {
      window.__fakeHost.answers['plugin:downloads|queue'] = { value: [] };
      window.__fakeHost.answers['plugin:downloads|installed_games'] = { value: [i] };
      window.__fakeHost.emit('download:state', { type: 'download-state', gameSlug: 'hollow-pines', buildId: 'b1', state: 'done', error: null });
    }, pageInstalled());
    const play = () => [...document.querySelectorAll('[aria-label="Play"] button')].some((b) => b.textContent.trim() === 'Play');
    assert.equal(await focusAfter(game, play), 'BUTTON Play');

    // Play waits for the launch (disabled), its check with the store offering to play now, which the
    // keyboard lands on; then the game runs: focus goes on to Stop game, beside the disabled Playing.
    await answer(game, { [cmd('play', 'launch')]: { hold: true } });
    await game.keyboard.press('Enter');
    const starting = () => document.querySelector('[aria-label="Play"] button:disabled');
    assert.equal(await focusAfter(game, starting), 'BUTTON Play now without the check');
    await answer(game, {
      [cmd('play', 'running')]: { value: [{ gameSlug: 'hollow-pines', sessionId: 's1', pid: 1, startedAt: '2026-01-01T00:00:00.000Z' }] },
    });
    await game.evaluate(() => window.__fakeHost.release('plugin:play|launch', { value: { sessionId: 's1', offline: false, saves: null, savesError: null } }));
    await game.getByRole('button', { name: 'Stop game' }).waitFor();
    assert.equal(await focused(game), 'BUTTON Stop game');
    const told = (text) => game.getByRole('status').filter({ hasText: text }).waitFor({ state: 'attached' });
    await told('Hollow Pines is running.');
    // Its dialog, while the game ends by itself: the dialog gives way, and Stop game has gone with it.
    await game.keyboard.press('Enter');
    await game.getByRole('dialog', { name: 'Stop Hollow Pines?' }).waitFor();
    await game.evaluate(() => {
      window.__fakeHost.answers['plugin:play|running'] = { value: [] };
      window.__fakeHost.emit('play:state', { type: 'play-state', gameSlug: 'hollow-pines', state: 'exited', error: null });
    });
    await game.getByRole('dialog').waitFor({ state: 'detached' });
    // Its end answers the question, once.
    await told('Hollow Pines has already stopped.');
    assert.equal(await focusAfter(game, () => !document.querySelector('[aria-label="Play"] button:disabled')), 'BUTTON Play');
    await t.closePage(game);

    // The queue: Resume of a job that goes back to waiting, then Pause of a job that ends by itself.
    const p = await openQueue(t, 'paused');
    await p.getByRole('button', { name: `Resume ${title(2)}` }).focus();
    await answer(p, {
      [cmd('downloads', 'resume')]: { value: null },
      [cmd('downloads', 'queue')]: { value: [job(1, 'g1', 'running'), job(2, 'g2', 'queued'), job(3, 'g3', 'queued')] },
    });
    await p.keyboard.press('Enter');
    const resumeGone = () => !document.querySelector('[aria-label^="Resume"]');
    assert.equal(await focusAfter(p, resumeGone), `BUTTON Move ${title(2)} up`);

    await p.getByRole('button', { name: `Pause ${title(1)}` }).focus();
    await p.evaluate((q) => {
      window.__fakeHost.answers['plugin:downloads|queue'] = { value: q };
      window.__fakeHost.emit('download:state', { type: 'download-state', gameSlug: 'g1', buildId: 'b1', state: 'done', error: null });
    }, [job(1, 'g1', 'done'), job(2, 'g2', 'running'), job(3, 'g3', 'queued')]);
    const rowGone = () => document.querySelectorAll('ol.queue > li').length === 2;
    assert.equal(await focusAfter(p, rowGone), `BUTTON Pause ${title(2)}`);

    // The last jobs end: no row is left, so focus goes to the page's heading.
    await p.evaluate((q) => {
      window.__fakeHost.answers['plugin:downloads|queue'] = { value: q };
      window.__fakeHost.emit('download:state', { type: 'download-state', gameSlug: 'g2', buildId: 'b1', state: 'done', error: null });
    }, [job(1, 'g1', 'done'), job(2, 'g2', 'done'), job(3, 'g3', 'cancelled')]);
    assert.equal(await focusAfter(p, () => !document.querySelector('ol.queue')), 'H1 Downloads');
  });

  test('10,000 games: a title of a megabyte and a pitch of 200,000 characters are cut to a sane length', async (t) => {
    // Sorted by name it comes first among the games.
    const huge = repeated('Abenteuer ', 100_000);
    const pitch = repeated('A long pitch. ', 14_286);
    const height = (page, selector) => page.locator(selector).first().evaluate((e) => e.getBoundingClientRect().height);
    const views = [
      [
        'library list',
        { answers: libraryAnswers([], libraryOf(games([{ game: { id: 'x', slug: 'x', title: huge, capsuleUrl: null }, channels: {}, playtime: null, cloudSaves: false }]))) },
        'ul[aria-label="Your games"] > li',
        1000,
      ],
      [
        'library game page news',
        gamePage({
          ...libraryOf(games([gameEntry({ game: { id: 'g1', slug: 'hollow-pines', title: huge, capsuleUrl: null } })])),
          [cmd('play', 'news')]: { value: news([{ ...post('n1', ''), title: huge }]) },
        }),
        '.news button',
        800,
      ],
      [
        'store list',
        { path: '#/store', answers: { ...base, [cmd('account', 'status')]: { value: online }, ...libraryOf(games()), [cmd('account', 'store_games')]: storePage([summary(1, { title: huge, short: pitch }), summary(2)]) } },
        'ul[aria-label="Games"] > li',
        1500,
      ],
      ['store game page', { path: '#/store/hollow-pines', answers: gameAnswers({ title: huge, short: pitch }, libraryOf(games())) }, 'header', 1500],
    ];
    for (const [name, opening, box, most] of views) {
      const page = await open(t, opening);
      await page.locator(box).first().waitFor();
      const tall = await height(page, box);
      assert.ok(tall < most, `${name}: ${box} is ${tall}px tall`);
      const longest = await page.evaluate(() => {
        let most = 0;
        const walker = document.createTreeWalker(document.querySelector('main'), NodeFilter.SHOW_TEXT);
        // The isolates around a store text are no characters shown.
        for (let n = walker.nextNode(); n; n = walker.nextNode()) most = Math.max(most, n.data.replace(/[\u2066-\u2069]/g, '').length);
        return most;
      });
      assert.ok(longest <= 301, `${name}: a text of ${longest} characters is shown`);
      assert.ok((await page.locator('main').getByText(/…\u2069?$/).count()) > 0, `${name}: the cut says so`);
      await t.shot(`hostile-${name.replaceAll(' ', '-')}`, page);
      // The trailer's address is another origin, which the policy refuses by design.
      const refused = await t.takeViolations(page);
      assert.ok(refused.every((v) => v.directive === 'media-src'), JSON.stringify(refused));
      await t.closePage(page);
    }
  });

  test('10,000 games: moving the active card leaves the other cards as they are, a failed picture too', async (t) => {
    // A picture rebuilt between a press and a release takes the click away from the card in WebKit.
    const p = await open(t, { answers: libraryAnswers([], libraryOf(games([], 'data:image/png;base64,AAAA'))) });
    await p.getByText(`${count} games shown`).waitFor();
    const grid = p.getByRole('list', { name: 'Your games' });
    await grid.locator('li[aria-posinset="6"] .stand-in').waitFor();
    const marked = await grid.locator('.stand-in').evaluateAll((all) => all.map((e) => (e.dataset.seen = '1')).length);
    await grid.getByRole('link', { name: title(1) }).focus();
    for (const key of ['ArrowRight', 'ArrowRight', 'ArrowLeft', 'ArrowDown']) await p.keyboard.press(key);
    assert.equal((await focus(p)).at, 3 + (await columns(p)));
    // A picture tried again fails again in a moment: give it that moment.
    await p.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    assert.equal(await grid.locator('img').count(), 0, 'no picture is tried again');
    const kept = await grid.locator('.stand-in[data-seen]').count();
    assert.ok(marked > 6 && kept === marked, `${kept} of ${marked} stand-ins kept`);
  });
}
