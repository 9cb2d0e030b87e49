// The library list and the sign-in panel in the browser.
import assert from 'node:assert/strict';
import { base, online } from './frame-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;
const day = 86_400_000;

export const entry = (slug, title, lastPlayedAt = null, totalSeconds = 0) => ({
  game: { id: slug, slug, title, capsuleUrl: null },
  channels: { 'linux-x64': [{ channel: 'stable', buildId: slug === 'alder' ? 'b2' : 'b1', version: '1.1' }] },
  playtime: { totalSeconds, lastPlayedAt },
  cloudSaves: false,
});

export const installed = (gameSlug) => ({
  gameSlug,
  library: '/home/u/Games',
  dir: `/home/u/Games/${gameSlug}`,
  buildId: 'b1',
  version: '1.0',
  channel: 'stable',
  platform: 'linux-x64',
  installedAt: 0,
  sizeBytes: 1,
  launchExe: 'run',
});

export const libraryAnswers = (items, extra = {}) => ({
  ...base,
  [cmd('account', 'status')]: { value: online },
  [cmd('account', 'library')]: { value: { data: { items }, offline: false, cachedAt: null } },
  ...extra,
});

export function registerLibraryCases(test) {
  test('the library list: statuses, search, filters and the count', async (t) => {
    const now = Date.now();
    const items = [
      entry('zephyr', 'Zephyr'),
      entry('hollow-pines', 'Hollow Pines', new Date(now - day).toISOString(), 7200),
      entry('alder', 'Alder', new Date(now - 7 * day).toISOString(), 90),
      entry('bramble', 'Bramble'),
    ];
    const { page: p } = await t.open({
      answers: libraryAnswers(items, {
        [cmd('downloads', 'installed_games')]: { value: [installed('hollow-pines'), installed('alder')] },
        [cmd('downloads', 'queue')]: { value: [{ id: 1, kind: 'install', gameSlug: 'bramble', status: 'queued', progress: null }] },
        [cmd('downloads', 'enqueue_install')]: { value: { id: 2, kind: 'install', gameSlug: 'zephyr', status: 'queued' } },
      }),
    });
    const grid = p.getByRole('list', { name: 'Your games' });
    await grid.getByRole('button', { name: 'Update Alder to 1.1' }).waitFor();
    assert.deepEqual(await grid.locator('.cover h2').allTextContents(), ['Hollow Pines', 'Alder', 'Bramble', 'Zephyr']);
    assert.deepEqual(await grid.locator('.status').allTextContents(), ['Installed · 1.0', 'Update available', 'Waiting to download', 'Not installed']);
    await grid.getByRole('link', { name: 'See download' }).waitFor();
    await p.getByText('4 games shown').waitFor();
    assert.equal(await p.locator('.chips .count').textContent(), '1');
    await t.shot('library-list-light');

    await p.getByLabel('Search your games').fill('  PINES ');
    await p.getByText('1 game shown').waitFor();
    await p.locator('.chips label').filter({ hasText: 'Not installed' }).click();
    await p.getByText('No games match.').waitFor();
    await p.getByLabel('Sort by').selectOption('name');
    await p.getByRole('button', { name: 'Show all games' }).click();
    await p.getByText('4 games shown').waitFor();
    assert.equal(await p.getByLabel('Search your games').inputValue(), '');
    assert.equal(await p.getByLabel('Sort by').inputValue(), 'name');

    await grid.getByRole('button', { name: 'Install Zephyr' }).click();
    await t.toastShown('Zephyr is downloading.', p);

    // Enter on a card opens the game's page with focus on its title.
    await grid.getByRole('link', { name: 'Zephyr' }).focus();
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => document.activeElement?.tagName === 'H1' && document.activeElement.textContent === 'Zephyr');
    assert.equal(await p.evaluate(() => location.hash), '#/library/zephyr');
    assert.equal(await p.getByRole('button', { name: 'Install', exact: true }).isEnabled(), true);
  });

  test('a library of 100,000 games builds only the rows in view; scrolling, search and keys reach every game', async (t) => {
    const { page: p } = await t.open({ answers: libraryAnswers([], { [cmd('account', 'library')]: { hold: true } }) });
    await p.waitForFunction(() => window.__fakeHost.held('plugin:account|library'));
    await p.evaluate(() => {
      const items = Array.from({ length: 100_000 }, (_, i) => ({
        game: { id: `g${i}`, slug: `g${i}`, title: `Game ${String(i).padStart(6, '0')}`, capsuleUrl: null },
        channels: {},
        playtime: { totalSeconds: 0, lastPlayedAt: null },
        cloudSaves: false,
      }));
      window.__fakeHost.release('plugin:account|library', { value: { data: { items }, offline: false, cachedAt: null } });
    });
    await p.getByText('100000 games shown').waitFor();
    const grid = p.getByRole('list', { name: 'Your games' });
    const built = async () => {
      const count = await grid.getByRole('listitem').count();
      assert.ok(count > 0 && count < 200, `${count} cards built`);
    };
    await grid.getByRole('heading', { name: 'Game 000000' }).waitFor();
    await built();

    await p.evaluate(() => document.querySelector('main').scrollTo(0, 1e9));
    await grid.getByRole('heading', { name: 'Game 099999' }).waitFor();
    await built();
    assert.equal(await grid.locator('[data-roving][tabindex="0"]').count(), 1, 'a built card holds the tab stop');
    assert.equal(await p.evaluate(() => document.scrollingElement.scrollHeight <= innerHeight), true);

    const focusedAt = () => p.evaluate(() => document.activeElement?.closest('li')?.getAttribute('aria-posinset'));
    await grid.getByRole('link', { name: 'Game 099999' }).focus();
    await p.keyboard.press('Control+Home');
    await p.waitForFunction(() => document.activeElement?.closest('li')?.getAttribute('aria-posinset') === '1');
    assert.equal(await p.evaluate(() => document.activeElement.querySelector('h2')?.textContent), 'Game 000000');
    await p.keyboard.press('ArrowDown');
    const columns = Number(await focusedAt()) - 1;
    assert.ok(columns >= 2, `${columns} columns`);
    await p.keyboard.press('Control+End');
    await p.waitForFunction(() => document.activeElement?.closest('li')?.getAttribute('aria-posinset') === '100000');
    await p.keyboard.press('ArrowLeft');
    assert.equal(await focusedAt(), '99999');
    await built();

    await p.getByLabel('Search your games').fill('game 09999');
    await p.getByText('10 games shown').waitFor();
    assert.equal(await grid.getByRole('listitem').count(), 10);
  });

  test("a title that turns text around (an override, an isolate's end it never began) leaves the launcher's words in order", async (t) => {
    // Whether the characters of `words` in the text of `selector` are drawn from left to right.
    const drawnInOrder = (page, selector, words) =>
      page.locator(selector).evaluate((e, words) => {
        const text = e.textContent;
        const at = text.indexOf(words);
        if (at < 0) return `"${words}" not in "${text}"`;
        const xs = [];
        const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
        let offset = 0;
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          for (let i = 0; i < n.data.length; i++, offset++) {
            if (offset < at || offset >= at + words.length || n.data[i] === ' ') continue;
            const r = document.createRange();
            r.setStart(n, i);
            r.setEnd(n, i + 1);
            xs.push(r.getBoundingClientRect().left);
          }
        }
        return xs.every((x, i) => i === 0 || x > xs[i - 1]);
      }, words);
    const title = 'Evil\u2069\u202eQuest';
    const game = { ...entry('evil-quest', title), channels: { 'windows-x64': [{ channel: 'stable', buildId: 'b1', version: '1.1' }] } };
    const { page: p } = await t.open({
      answers: libraryAnswers([entry('evil-quest', title)], {
        [cmd('downloads', 'enqueue_install')]: { value: { id: 2, kind: 'install', gameSlug: 'evil-quest', status: 'queued' } },
      }),
    });
    const install = p.locator('.card button', { hasText: 'Install' });
    await install.click();
    await p.locator('.toast .words').waitFor();
    assert.equal(await drawnInOrder(p, '.toast .words', ' is downloading.'), true, 'the toast');

    const page = await t.open({ path: '#/library/evil-quest', answers: libraryAnswers([game]) });
    await page.page.locator('.bar .muted').waitFor();
    assert.equal(await drawnInOrder(page.page, '.bar .muted', ' for this computer yet.'), true, 'the line under Install');
    await t.shot('override-title', page.page);
  });

  test('the library body: signed out, error, empty; the sign-in panel waits and cancels', async (t) => {
    const out = await t.open({
      answers: libraryAnswers([entry('alder', 'Alder')], {
        [cmd('account', 'status')]: { value: { ...online, signedIn: false, person: null } },
        [cmd('account', 'sign_in')]: { hold: true },
        [cmd('account', 'cancel_sign_in')]: { value: null },
      }),
    });
    const panel = out.page.getByRole('region', { name: 'Sign in with Tarvel ID' });
    await panel.getByText('Sign in to see your games, download them and keep your saves in the cloud.').waitFor();
    await panel.getByRole('button', { name: 'Sign in with Tarvel ID' }).click();
    await panel.getByRole('status').filter({ hasText: 'Finish signing in in your browser…' }).waitFor();
    assert.equal(await out.page.getByRole('list', { name: 'Your games' }).count(), 0);
    await panel.getByRole('button', { name: 'Cancel' }).click();
    await panel.getByRole('button', { name: 'Sign in with Tarvel ID' }).waitFor();
    assert.deepEqual((await t.calls(out.page)).filter(([n]) => n === cmd('account', 'cancel_sign_in')), [[cmd('account', 'cancel_sign_in'), {}]]);
    await out.page.evaluate(() => window.__fakeHost.release('plugin:account|sign_in', { error: { code: 'sign-in-cancelled', message: 'Cancelled.' } }));
    assert.equal(await out.page.locator('.toast').count(), 0);

    // A store that didn't answer a moment ago (a refresh of the session before still out, say) doesn't stop
    // the press: it starts a sign-in. Only offline mode does.
    const signedOut = { ...online, signedIn: false, person: null };
    for (const [status, enabled] of [
      [{ ...signedOut, online: false, serverReachable: false }, true],
      [{ ...signedOut, online: false, offlineMode: true }, false],
    ]) {
      const off = await t.open({
        answers: libraryAnswers([], { [cmd('account', 'status')]: { value: status }, [cmd('account', 'sign_in')]: { hold: true } }),
      });
      const panel = off.page.getByRole('region', { name: 'Sign in with Tarvel ID' });
      const button = panel.getByRole('button', { name: 'Sign in with Tarvel ID' });
      await panel.getByRole('note').waitFor();
      assert.equal(await button.isEnabled(), enabled);
      if (!enabled) continue;
      await button.click();
      await panel.getByRole('status').filter({ hasText: 'Finish signing in in your browser…' }).waitFor();
      assert.deepEqual((await t.calls(off.page)).filter(([n]) => n === cmd('account', 'sign_in')), [[cmd('account', 'sign_in'), {}]]);
    }

    const failed = await t.open({ answers: { ...base, [cmd('account', 'status')]: { value: online }, [cmd('account', 'library')]: { error: { code: 'server', message: 'The server is busy.' } } } });
    await failed.page.getByRole('alert').filter({ hasText: "Couldn't load your library. The server is busy." }).waitFor();

    const empty = await t.open({ answers: libraryAnswers([]) });
    await empty.page.getByRole('heading', { name: 'No games yet' }).waitFor();
    assert.equal(await empty.page.getByRole('link', { name: 'Browse the store' }).getAttribute('href'), '#/store');
  });

  test('the library list follows an update live', async (t) => {
    const hollow = {
      game: { id: 'g1', slug: 'hollow-pines', title: 'Hollow Pines', capsuleUrl: null },
      channels: { 'linux-x64': [{ channel: 'stable', buildId: 'b13', version: '1.3.0' }] },
      playtime: { totalSeconds: 0, lastPlayedAt: null },
      cloudSaves: false,
    };
    const job = (status, progress = null) => ({
      id: 7, kind: 'update', gameSlug: 'hollow-pines', library: '/home/u/Games', channel: 'stable', platform: 'linux-x64',
      status, buildId: 'b13', error: null, report: null, progress,
    });
    const { page: p } = await t.open({
      answers: libraryAnswers([hollow], {
        [cmd('downloads', 'installed_games')]: { value: [{ ...installed('hollow-pines'), buildId: 'b12', version: '1.2.0' }] },
        [cmd('downloads', 'queue')]: { value: [] },
        [cmd('downloads', 'enqueue_update')]: { value: job('queued') },
      }),
    });
    const card = p.getByRole('list', { name: 'Your games' }).getByRole('listitem');
    await card.locator('.status', { hasText: 'Update available' }).waitFor();
    assert.equal(await p.locator('.chips .count').textContent(), '1');
    // The filters keep their places whether or not the "Updates" chip carries a count.
    const places = async () => {
      const at = {};
      for (const width of [1100, 900, 600]) {
        await p.setViewportSize({ width, height: 720 });
        at[width] = await p.locator('.filters > *').evaluateAll((es) => es.map((e) => [e.offsetLeft, e.offsetTop]));
      }
      await p.setViewportSize({ width: 1100, height: 720 });
      return at;
    };
    const withCount = await places();
    await card.getByRole('button', { name: 'Update Hollow Pines to 1.3.0' }).click();
    await p.waitForFunction(() => window.__fakeHost.calls.some(([n]) => n === 'plugin:downloads|enqueue_update'));
    assert.deepEqual((await t.calls()).filter(([n]) => n === cmd('downloads', 'enqueue_update')), [
      [cmd('downloads', 'enqueue_update'), { gameSlug: 'hollow-pines', channel: null }],
    ]);

    const step = (queue, state, extra = {}) =>
      p.evaluate(
        ([q, st, more]) => {
          window.__fakeHost.answers['plugin:downloads|queue'] = { value: q };
          Object.assign(window.__fakeHost.answers, more);
          window.__fakeHost.emit('download:state', { type: 'download-state', gameSlug: 'hollow-pines', buildId: 'b13', state: st, error: null });
        },
        [queue, state, extra],
      );
    await step([job('queued')], 'queued');
    await card.locator('.status', { hasText: 'Waiting to download' }).waitFor();
    await card.getByRole('link', { name: 'See download' }).waitFor();
    await step([job('running', { phase: 'downloading', bytesDone: 459, bytesTotal: 1000, bytesPerSecond: 10, etaSeconds: 54 })], 'downloading');
    await card.locator('.status', { hasText: 'Updating 45%' }).waitFor();
    await t.shot('library-updating-light');
    await step([{ ...job('done') }], 'done', {
      'plugin:downloads|installed_games': { value: [{ gameSlug: 'hollow-pines', library: '/home/u/Games', dir: '/d', buildId: 'b13', version: '1.3.0', channel: 'stable', platform: 'linux-x64', installedAt: 0, sizeBytes: 1, launchExe: 'run' }] },
    });
    await card.locator('.status', { hasText: 'Installed · 1.3.0' }).waitFor();
    await t.toastShown('Hollow Pines is ready to play.', p);
    assert.equal(await p.locator('.chips .count').count(), 0);
    assert.deepEqual(await places(), withCount);

    await p.getByLabel('Search your games').fill('zzz');
    await p.getByText('0 games shown').waitFor();
    await p.getByText('No games match.').waitFor();
  });

  test('the library list in light and dark, wide and narrow, signed out, with statuses and empty', async (t) => {
    const now = Date.now();
    const items = [
      entry('hollow-pines', 'Hollow Pines', new Date(now - day).toISOString(), 7200),
      entry('alder', 'Alder', new Date(now - 7 * day).toISOString(), 90),
      entry('bramble', 'Bramble'),
      entry('zephyr', 'Zephyr'),
    ];
    const pages = {
      statuses: await t.open({
        answers: libraryAnswers(items, {
          [cmd('downloads', 'installed_games')]: { value: [installed('hollow-pines'), installed('alder')] },
          [cmd('downloads', 'queue')]: { value: [{ id: 1, kind: 'install', gameSlug: 'bramble', status: 'paused', progress: null }] },
          [cmd('play', 'running')]: { value: [{ gameSlug: 'hollow-pines', sessionId: 's', pid: 1, startedAt: new Date(now).toISOString() }] },
        }),
      }),
      'signed-out': await t.open({ answers: libraryAnswers([], { [cmd('account', 'status')]: { value: { ...online, signedIn: false, person: null } } }) }),
      empty: await t.open({ answers: libraryAnswers([]) }),
    };
    await pages.statuses.page.getByText('Playing now').waitFor();
    await pages['signed-out'].page.getByText('Sign in to see your games, download them and keep your saves in the cloud.').waitFor();
    await pages.empty.page.getByRole('heading', { name: 'No games yet' }).waitFor();
    for (const [name, { page }] of Object.entries(pages)) {
      for (const theme of ['light', 'dark']) {
        await t.switchTheme(theme, page);
        for (const width of [1100, 600]) {
          await page.setViewportSize({ width, height: 720 });
          await t.shot(`library-${name}-${theme}-${width}`, page);
        }
        await t.axe(`the library list, ${name}, ${theme}`, page);
      }
    }
  });
}
