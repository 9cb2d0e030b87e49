// The store list, its grid and the store game page in the browser.
import assert from 'node:assert/strict';
import { base, online } from './frame-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;
export const picture = (fill) =>
  `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="460" height="215"><rect width="460" height="215" fill="${fill}"/></svg>`)}`;
const broken = 'data:image/png;base64,AAAA';

export const summary = (n, over = {}) => ({
  id: `g${n}`,
  slug: `game-${n}`,
  title: `Game ${n}`,
  short: `The ${n}th game.`,
  capsuleUrl: n % 2 ? picture('#3a6ea5') : null,
  iconUrl: null,
  platforms: ['linux-x64', 'windows-x64'],
  price: { model: 'free', display: 'Free' },
  releasedAt: null,
  ...over,
});

export const page = (items, nextCursor = null, offline = false, cachedAt = null) => ({
  value: { data: { items, nextCursor }, offline, cachedAt },
});

const seven = [1, 2, 3, 4, 5, 6, 7].map((n) =>
  summary(n, n === 2 ? { platforms: ['macos-arm64', 'macos-x64'] } : {}),
);

const signedOut = { ...online, signedIn: false, person: null };

const req = (memoryMb) => ({ os: 'Any', cpu: 'Two cores', memoryMb, gpu: 'Any', storageMb: 2048 });
const trailerUrl = 'https://media.example/hollow-pines.mp4';
const detail = (over = {}) => ({
  id: 'hp',
  slug: 'hollow-pines',
  title: 'Hollow Pines',
  short: 'A quiet forest mystery.',
  descriptionMd: '## The woods\n\nWalk the **pines** at night.',
  media: [
    { id: 'c', kind: 'capsule', url: picture('#24553c'), altText: '', captionsUrl: null },
    { id: 't', kind: 'trailer', url: trailerUrl, altText: '', captionsUrl: null },
    { id: 's1', kind: 'screenshot', url: picture('#884422'), altText: 'The cabin', captionsUrl: null },
    { id: 's2', kind: 'screenshot', url: broken, altText: 'The lake', captionsUrl: null },
    { id: 's3', kind: 'screenshot', url: picture('#224488'), altText: 'The tower', captionsUrl: null },
  ],
  ageRating: { system: 'PEGI', rating: 12, descriptors: ['fear', 'online-play'] },
  systemRequirements: {
    'windows-x64': { minimum: req(4096), recommended: req(8192) },
    'linux-x64': { minimum: req(1536), recommended: req(8192) },
  },
  platforms: ['linux-x64', 'windows-x64'],
  price: { model: 'free', display: 'Free' },
  releasedAt: '2025-09-05T10:00:00Z',
  cloudSaves: { enabled: true, platforms: {} },
  ...over,
});

export const gameAnswers = (over = {}, extra = {}) => ({
  ...base,
  [cmd('account', 'status')]: { value: online },
  [cmd('account', 'game')]: { value: { data: detail(over), offline: false, cachedAt: null } },
  [cmd('account', 'news')]: page([{ id: 'n1', gameId: 'hp', title: 'Patch 1.1', bodyMd: 'Fixes.', publishedAt: '2025-10-01T00:00:00Z' }]),
  ...extra,
});

const active = (p) => p.evaluate(() => document.activeElement?.closest('li') ? [...document.querySelectorAll('.grid > li')].indexOf(document.activeElement.closest('li')) + 1 : null);

export function registerStoreCases(test) {
  test('Enter on a store card opens the game with focus on its title', async (t) => {
    const { page: p } = await t.open({ path: '#/store', answers: gameAnswers({ media: [] }, { [cmd('account', 'store_games')]: page(seven, null) }) });
    await p.getByRole('list', { name: 'Games' }).locator('a.card').first().focus();
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => document.activeElement?.tagName === 'H1' && location.hash !== '#/store');
  });

  test('the store grid moves by rows, loads more in place and names platforms and ownership', async (t) => {
    const { page: p } = await t.open({
      path: '#/store',
      answers: {
        ...base,
        [cmd('account', 'status')]: { value: online },
        [cmd('account', 'library')]: {
          value: { data: { items: [{ game: { id: 'g3', slug: 'game-3', title: 'Game 3' }, channels: {}, playtime: { totalSeconds: 0 }, cloudSaves: false }] }, offline: false, cachedAt: null },
        },
        [cmd('account', 'store_games')]: page(seven, 'p2'),
      },
    });
    const grid = p.getByRole('list', { name: 'Games' });
    await grid.locator('a.card').nth(6).waitFor();
    assert.deepEqual(await grid.locator('a.card').evaluateAll((as) => as.map((a) => a.tabIndex)), [0, -1, -1, -1, -1, -1, -1]);
    assert.equal(await grid.locator('a.card').nth(1).locator('.platforms').textContent(), 'macOS');
    assert.equal(await grid.locator('a.card').nth(0).locator('.platforms').textContent(), 'Linux · Windows');
    const owned = grid.locator('a.card').nth(2).locator('.price');
    await owned.filter({ hasText: 'In your library' }).waitFor();
    assert.match(await owned.getAttribute('class'), /\bowned\b/);

    await p.getByRole('heading', { level: 1, name: 'Store' }).focus();
    await p.keyboard.press('Tab');
    assert.equal(await active(p), 1);
    for (const [from, key, to] of [
      [3, 'ArrowDown', 6],
      [5, 'ArrowDown', 5],
      [4, 'End', 6],
      [1, 'Control+End', 7],
      [3, 'ArrowRight', 4],
      [2, 'Shift+ArrowRight', 2],
    ]) {
      await grid.locator('a.card').nth(from - 1).focus();
      await p.keyboard.press(key);
      assert.equal(await active(p), to, `${key} from ${from}`);
    }

    const firstSeven = await grid.locator('a.card').elementHandles();
    await p.evaluate(() => (window.__fakeHost.answers['plugin:account|store_games'] = { hold: true }));
    await p.getByRole('button', { name: 'Show more games' }).click();
    const loadingButton = p.getByRole('button', { name: 'Loading…' });
    assert.equal(await loadingButton.isDisabled(), true);
    await p.evaluate((items) => window.__fakeHost.release('plugin:account|store_games', { value: { data: { items, nextCursor: null }, offline: false, cachedAt: null } }), [8, 9].map((n) => summary(n)));
    await grid.locator('a.card').nth(8).waitFor();
    assert.equal(await p.getByRole('button', { name: 'Show more games' }).count(), 0);
    for (let i = 0; i < 7; i++) {
      assert.ok(await firstSeven[i].evaluate((a, i) => a === document.querySelectorAll('a.card')[i], i), `card ${i + 1} kept`);
    }
    assert.deepEqual((await t.calls()).filter(([n]) => n === cmd('account', 'store_games')).map(([, a]) => a), [{ cursor: null }, { cursor: 'p2' }]);

    await t.shot('store-grid-light');
  });

  test('the store list offline, failing and empty', async (t) => {
    const unreachable = { ...online, online: false, serverReachable: false };
    const off = await t.open({
      path: '#/store',
      answers: { ...base, [cmd('account', 'status')]: { value: unreachable }, [cmd('account', 'store_games')]: page(seven.slice(0, 2), 'p2', true, null) },
    });
    const offNote = "You're offline: this is the store as this computer saw it.";
    await off.page.locator('main').getByText(offNote, { exact: true }).waitFor();
    // Shown and told, once.
    assert.equal(await off.page.locator('[aria-live] > p').filter({ hasText: offNote }).count(), 1);
    await off.page.evaluate(() => (window.__fakeHost.answers['plugin:account|store_games'] = { error: { code: 'offline-not-cached', message: 'Not saved.' } }));
    await off.page.getByRole('button', { name: 'Show more games' }).click();
    const alert = off.page.getByRole('alert').filter({ hasText: 'The store needs a connection' });
    await alert.waitFor();
    assert.equal((await alert.textContent()).replace(/\s+/g, ' ').includes('The store needs a connection the first time you open it. Your installed games still play.'), true);
    assert.equal(await off.page.locator('a.card').count(), 0);
    await off.page.evaluate(() => (window.__fakeHost.answers['plugin:account|store_games'] = { hold: true }));
    await alert.getByRole('button', { name: 'Try again' }).click();
    // The cards of earlier pages come back while the first page loads again.
    await off.page.getByRole('button', { name: 'Loading…' }).waitFor();
    assert.equal(await off.page.locator('a.card').count(), 2);
    assert.deepEqual((await t.calls(off.page)).filter(([n]) => n === cmd('account', 'store_games')).map(([, a]) => a), [{ cursor: null }, { cursor: 'p2' }, { cursor: null }]);

    const mode = await t.open({
      path: '#/store',
      answers: {
        ...base,
        [cmd('account', 'status')]: { value: { ...unreachable, offlineMode: true } },
        [cmd('account', 'store_games')]: { error: { code: 'offline-not-cached', message: 'Not saved.' } },
      },
    });
    await mode.page.getByRole('alert').filter({ hasText: 'The store needs a connection' }).waitFor();
    await mode.page.getByText('Offline mode is on.', { exact: true }).waitFor();
    assert.equal(await mode.page.getByRole('button', { name: 'Try again' }).count(), 0);
    await t.shot('store-problem-light', mode.page);

    const first = await t.open({ path: '#/store', answers: { ...base, [cmd('account', 'store_games')]: { hold: true } } });
    const skeleton = first.page.getByRole('list', { name: 'Loading the store' });
    await skeleton.waitFor();
    assert.equal(await skeleton.getAttribute('aria-busy'), 'true');
    await t.shot('store-skeleton-light', first.page);

    const empty = await t.open({ path: '#/store', answers: { ...base, [cmd('account', 'store_games')]: page([], 'p2') } });
    await empty.page.getByText('No games in the store yet. Check back soon.').waitFor();
    assert.equal(await empty.page.getByRole('button', { name: 'Show more games' }).count(), 0);
  });

  test('the game page picks its action: sign in, claim, not on sale, no build, gone', async (t) => {
    const out = await t.open({ path: '#/store/hollow-pines', answers: gameAnswers({}, { [cmd('account', 'status')]: { value: signedOut } }) });
    const signIn = out.page.getByRole('button', { name: 'Sign in to claim' });
    await signIn.waitFor();
    assert.equal(await signIn.isEnabled(), true);
    await t.takeViolations(out.page);
    await t.shot('game-signed-out-light', out.page);

    const claim = await t.open({
      path: '#/store/hollow-pines',
      answers: gameAnswers({}, { [cmd('account', 'claim')]: { hold: true } }),
    });
    const p = claim.page;
    await p.getByRole('button', { name: 'Claim free game' }).click();
    assert.equal(await p.getByRole('button', { name: 'Claiming…' }).isDisabled(), true);
    await p.evaluate(() => {
      window.__fakeHost.answers['plugin:account|library'] = {
        value: { data: { items: [{ game: { id: 'hp', slug: 'hollow-pines', title: 'Hollow Pines' }, channels: {}, playtime: { totalSeconds: 0 }, cloudSaves: false }] }, offline: false, cachedAt: null },
      };
      window.__fakeHost.release('plugin:account|claim', { value: {} });
    });
    await t.toastShown('Hollow Pines is in your library.', p);
    const side = p.getByRole('complementary', { name: 'Get Hollow Pines' });
    assert.equal(await side.locator('.price').textContent(), 'In your library');
    await side.getByRole('button', { name: 'Install' }).waitFor();
    const calls = (await t.calls(p)).map(([n, a]) => [n, a]);
    const claimAt = calls.findIndex(([n]) => n === cmd('account', 'claim'));
    assert.deepEqual(calls[claimAt], [cmd('account', 'claim'), { slug: 'hollow-pines' }]);
    assert.deepEqual(calls.slice(claimAt + 1).find(([n]) => n === cmd('account', 'library')), [cmd('account', 'library'), {}]);
    await t.takeViolations(p);

    const refused = await t.open({
      path: '#/store/hollow-pines',
      answers: gameAnswers({}, { [cmd('account', 'claim')]: { error: { code: 'server', message: 'Try later.' } } }),
    });
    await refused.page.getByRole('button', { name: 'Claim free game' }).click();
    await refused.page.locator('.toast').getByText("Couldn't claim Hollow Pines. Try later.").waitFor();
    await t.takeViolations(refused.page);

    const paid = await t.open({ path: '#/store/hollow-pines', answers: gameAnswers({ price: { model: 'test-paid', display: '£4' } }) });
    assert.equal(await paid.page.getByRole('button', { name: 'Not on sale yet' }).isDisabled(), true);
    await t.takeViolations(paid.page);

    const windowsOnly = await t.open({
      path: '#/store/hollow-pines',
      answers: gameAnswers({ platforms: ['windows-x64'], media: [] }, {
        [cmd('account', 'library')]: { value: { data: { items: [{ game: { id: 'hp', slug: 'hollow-pines', title: 'Hollow Pines' }, channels: {}, playtime: { totalSeconds: 0 }, cloudSaves: false }] }, offline: false, cachedAt: null } },
      }),
    });
    await windowsOnly.page.getByText("There's no build for Linux yet.").waitFor();
    assert.equal(await windowsOnly.page.getByRole('button', { name: 'Install' }).isDisabled(), true);
    await t.shot('game-owned-light', windowsOnly.page);

    const gone = await t.open({
      path: '#/store/hollow-pines',
      answers: gameAnswers({}, { [cmd('account', 'game')]: { error: { code: 'not-found', message: 'No such game.' } } }),
    });
    await gone.page.getByRole('alert').filter({ hasText: "This game isn't in the store any more." }).waitFor();
    assert.equal(await gone.page.getByRole('complementary').count(), 0);
    assert.equal(await gone.page.getByRole('heading', { name: 'About this game' }).count(), 0);
  });

  test('screenshots, the viewer, the trailer fallback and the requirement tabs', async (t) => {
    const { page: p } = await t.open({
      path: '#/store/hollow-pines',
      answers: gameAnswers({}, { [cmd('settings', 'open_external')]: { value: null } }),
    });
    await p.evaluate(() => window.addEventListener('keydown', (e) => e.key === 'Escape' && (window.__escapes = (window.__escapes ?? 0) + 1)));
    const strip = p.getByRole('list', { name: 'Hollow Pines screenshots' });
    await strip.getByRole('button', { name: 'Screenshot 2 of 3: The lake' }).filter({ hasText: '2' }).waitFor();

    const stage = p.getByRole('button', { name: /^Enlarge screenshot 1 of 3/ });
    await stage.focus();
    await p.keyboard.press('Enter');
    const viewer = p.getByRole('dialog', { name: 'Hollow Pines screenshots' });
    await viewer.waitFor();
    assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Close');
    await p.keyboard.press('ArrowLeft');
    await viewer.getByText('3 of 3').waitFor();
    await t.shot('viewer-light');
    await p.keyboard.press('Escape');
    await viewer.waitFor({ state: 'detached' });
    assert.equal(await p.evaluate(() => window.__escapes ?? 0), 0);
    const third = strip.getByRole('button', { name: /^Screenshot 3 of 3/ });
    assert.equal(await p.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Screenshot 3 of 3: The tower');
    assert.equal(await third.getAttribute('aria-current'), 'true');
    assert.deepEqual(await strip.getByRole('button').evaluateAll((bs) => bs.map((b) => b.tabIndex)), [-1, -1, 0]);

    // The strip's arrows wrap and move the stage; the broken picture fails on the stage too.
    await p.keyboard.press('ArrowRight');
    await p.getByRole('button', { name: /^Enlarge screenshot 1 of 3/ }).waitFor();
    await p.keyboard.press('ArrowRight');
    await p.getByRole('button', { name: /^Enlarge screenshot 2 of 3/ }).getByText("The picture can't load right now.").waitFor();

    const fallback = p.getByText("The trailer can't play inside the launcher.");
    await fallback.waitFor();
    await p.getByRole('button', { name: 'Watch in your browser' }).click();
    await p.waitForFunction(() => window.__fakeHost.calls.some(([n]) => n === 'plugin:settings|open_external'));
    assert.deepEqual((await t.calls()).filter(([n]) => n === cmd('settings', 'open_external')), [[cmd('settings', 'open_external'), { url: trailerUrl }]]);
    const reports = await t.takeViolations(p);
    assert.ok(reports.length >= 1 && reports.every((v) => v.directive === 'media-src' && v.blocked === trailerUrl), JSON.stringify(reports));

    const tabs = p.getByRole('tablist', { name: 'Platforms' });
    const linux = tabs.getByRole('tab', { name: /^Linux/ });
    assert.equal(await linux.getAttribute('aria-selected'), 'true');
    assert.equal(await linux.textContent(), 'Linux This computer');
    await tabs.getByRole('tab', { name: 'Linux This computer', exact: true }).waitFor();
    await linux.focus();
    await p.keyboard.press('ArrowRight');
    const windows = tabs.getByRole('tab', { name: 'Windows' });
    assert.equal(await windows.getAttribute('aria-selected'), 'true');
    assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Windows');
  });

  test('the store views in light and dark at three widths', async (t) => {
    const answers = gameAnswers({}, { [cmd('account', 'store_games')]: page(seven, 'p2') });
    const list = await t.open({ path: '#/store', answers });
    await list.page.locator('a.card').nth(6).waitFor();
    const game = await t.open({ path: '#/store/hollow-pines', answers });
    await game.page.getByText("The trailer can't play inside the launcher.").waitFor();
    await t.takeViolations(game.page);
    for (const theme of ['light', 'dark']) {
      await t.switchTheme(theme, list.page);
      await t.switchTheme(theme, game.page);
      for (const width of [1100, 900, 600]) {
        await list.page.setViewportSize({ width, height: 720 });
        await game.page.setViewportSize({ width, height: 720 });
        await t.shot(`store-grid-${theme}-${width}`, list.page);
        await t.shot(`game-signed-in-${theme}-${width}`, game.page);
        if (width === 900) {
          const side = await game.page.getByRole('complementary').boundingBox();
          const head = await game.page.locator('.head').boundingBox();
          assert.ok(side.y > head.y + head.height - 1, 'one column at 900px: the side panel under the head');
        }
      }
    }
  });
}
