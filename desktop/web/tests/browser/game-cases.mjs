// The library game page in the browser: play bar, conflict, dialogs, cards, and how it looks.
import assert from 'node:assert/strict';
import { base, online } from './frame-cases.mjs';
import { gameAnswers } from './store-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;
const hour = 3_600_000;
const ago = (ms) => new Date(Date.now() - ms).toISOString();
const text = (locator) => locator.evaluate((e) => e.textContent.replace(/\s+/g, ' ').trim());

export const entry = (over = {}) => ({
  game: { id: 'g1', slug: 'hollow-pines', title: 'Hollow Pines', capsuleUrl: null },
  channels: { 'linux-x64': [{ channel: 'stable', buildId: 'b13', version: '1.3.0' }] },
  playtime: { totalSeconds: 5400, lastPlayedAt: ago(26 * hour) },
  cloudSaves: true,
  ...over,
});

export const installed = (over = {}) => ({
  gameSlug: 'hollow-pines',
  library: '/home/u/Games',
  dir: '/home/u/Games/hollow-pines',
  buildId: 'b13',
  version: '1.3.0',
  channel: 'stable',
  platform: 'linux-x64',
  installedAt: 1_757_000_000,
  sizeBytes: 2_400_000_000,
  launchExe: 'run',
  ...over,
});

const side = (time, deviceName) => ({ time, deviceName, size: 1_200_000, revisionId: null });
export const conflict = (localTime, cloudTime) => ({
  slot: 'default',
  local: side(localTime, 'Desk'),
  cloud: side(cloudTime, ''),
  detectedAt: ago(0),
  cloudHead: null,
});

export const saves = (over = {}) => ({
  enabled: true,
  root: '/home/u/.local/share/hollow',
  slot: 'default',
  baseRevisionId: 'r1',
  syncedAt: ago(2 * hour),
  localChanged: false,
  localFiles: 3,
  localSize: 1_200_000,
  localModifiedAt: null,
  queuedAt: null,
  conflict: null,
  lastError: null,
  backups: 1,
  ...over,
});

export const post = (id, title, read = false) => ({ id, gameId: 'g1', title, bodyMd: `About ${title}.`, publishedAt: ago(48 * hour), read });
export const news = (items) => ({ items, unread: items.filter((i) => !i.read).length, offline: false, cachedAt: null });

export const folder = (path, isDefault, availableBytes) => ({ path, isDefault, availableBytes, totalBytes: null, games: 0, key: path });

/** A signed-in person whose library holds Hollow Pines, on its page. */
export const gamePage = (extra = {}, item = entry()) => ({
  path: '#/library/hollow-pines',
  answers: {
    ...base,
    [cmd('account', 'status')]: { value: online },
    [cmd('account', 'library')]: { value: { data: { items: [item] }, offline: false, cachedAt: null } },
    [cmd('downloads', 'installed_games')]: { value: [installed()] },
    [cmd('downloads', 'queue')]: { value: [] },
    [cmd('downloads', 'list_libraries')]: { value: [folder('/home/u/Games', true, 52e9)] },
    [cmd('play', 'running')]: { value: [] },
    [cmd('play', 'saves_status')]: { value: saves() },
    [cmd('play', 'playtime')]: { value: { totalSeconds: 5400, lastPlayedAt: ago(26 * hour), unsyncedSeconds: 0, unsyncedSessions: 0, runningSince: null, recent: [] } },
    [cmd('play', 'news')]: { value: news([]) },
    [cmd('play', 'save_backups')]: { value: [] },
    ...extra,
  },
});

const colours = (locator) => locator.evaluate((e) => [getComputedStyle(e).backgroundColor, getComputedStyle(e).color]);
const named = (calls, name) => calls.filter(([n]) => n === name);

/** Screenshots in light and dark, wide and narrow, each checked for accessibility; leaves light and wide. */
async function looks(t, name, page) {
  for (const theme of ['light', 'dark']) {
    await t.switchTheme(theme, page);
    for (const width of [1100, 600]) {
      await page.setViewportSize({ width, height: 720 });
      await t.shot(`${name}-${theme}-${width}`, page);
    }
    await t.axe(`${name} in ${theme}`, page);
  }
  await t.switchTheme('light', page);
  await page.setViewportSize({ width: 1100, height: 720 });
}

export function registerGameCases(test) {
  test('the game page before the first Play: the card says what Play will do, the line shows the save coming down', async (t) => {
    const { page: p } = await t.open(
      gamePage({
        [cmd('play', 'saves_status')]: { value: saves({ enabled: false, root: null, rulesKnown: false }) },
        [cmd('play', 'get_launch_options')]: { value: { extraArgs: '', env: {}, skipCloudSaves: false } },
        [cmd('play', 'launch')]: { hold: true },
      }),
    );
    const card = p.getByRole('region', { name: 'Cloud saves' });
    await card.getByText('Not synced on this computer yet').waitFor();
    assert.equal(await card.getByText('Off for this game', { exact: false }).count(), 0);
    await p.getByRole('button', { name: 'Play', exact: true }).click();
    await p.evaluate(() => window.__fakeHost.emit('play:save-download', { gameSlug: 'hollow-pines', bytesDone: 26_800_000, bytesTotal: 42_000_000 }));
    await p.locator('[aria-label="Play"]').getByText('Bringing down the cloud save before the game starts: 26.8 MB of 42 MB…').waitFor();
    await p.locator('.tellings [role=status] > p').filter({ hasText: 'Bringing down the cloud save before the game starts: 60% of 42 MB…' }).waitFor({ state: 'attached' });
    await looks(t, 'game-first-play', p);
    await p.evaluate(() => window.__fakeHost.release('plugin:play|launch', { value: null }));
  });

  test('the game page: a refused launch opens the conflict dialog; its answers', async (t) => {
    const same = '2026-01-05T10:00:00Z';
    const { page: p } = await t.open(
      gamePage({
        [cmd('play', 'launch')]: { error: { code: 'save-conflict', message: 'The saves need a decision.' } },
        [cmd('play', 'saves_status')]: { value: saves() },
        [cmd('play', 'resolve_conflict')]: { hold: true },
      }),
    );
    const play = p.getByRole('button', { name: 'Play', exact: true });
    await play.waitFor();
    await p.evaluate((c) => (window.__fakeHost.answers['plugin:play|saves_status'] = { value: { ...window.__fakeHost.answers['plugin:play|saves_status'].value, conflict: c } }), conflict(same, same));
    await play.click();

    const dialog = p.getByRole('dialog', { name: 'Which saves do you want to keep?' });
    await dialog.waitFor();
    assert.equal(await p.locator('.toast').count(), 0);
    const local = dialog.locator('.side').first();
    assert.equal(await text(local), `This computer Newer Saved ${await p.evaluate((s) => { const d = new Date(s); return `${d.getDate()} Jan 2026, ${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`; }, same)} Device Desk Size 1.2 MB`);
    assert.match(await text(dialog.locator('.side').nth(1)), /^Cloud Saved .* Device Unknown device Size 1.2 MB$/);
    // The newer side's tag is an accent pill: yellow with navy text.
    assert.deepEqual(await colours(dialog.locator('.tag')), ['rgb(255, 204, 51)', 'rgb(31, 36, 56)']);
    assert.equal(await play.isDisabled(), true);
    // Its dialog says it: the alert is shown, not told again.
    await p.locator('.bar .alert').filter({ hasText: 'Your saves need a decision.' }).waitFor();
    await looks(t, 'game-conflict', p);

    // The cloud moved on while choosing: the dialog stays, on the new data, with its buttons back.
    await dialog.getByRole('button', { name: 'Keep both' }).click();
    assert.equal(await dialog.getByRole('button', { name: "Keep the cloud's" }).isDisabled(), true);
    const later = conflict('2026-01-05T10:00:00Z', '2026-01-05T12:00:00Z');
    await p.evaluate((c) => window.__fakeHost.release('plugin:play|resolve_conflict', { value: { kind: 'conflict', conflict: c } }), later);
    await t.toastShown('The cloud saves changed again while you were choosing. Have another look.', p);
    await dialog.locator('.side.newer h3', { hasText: 'Cloud' }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Keep both' }).isEnabled(), true);

    await p.evaluate(() => (window.__fakeHost.answers['plugin:play|resolve_conflict'] = { value: { kind: 'kept-both', localSlot: 'slot-2', localRevisionId: 'a', revisionId: 'b', backup: null } }));
    await dialog.getByRole('button', { name: 'Keep both' }).click();
    await t.toastShown('Kept both. This computer\'s saves are in the cloud as “slot-2”.', p);
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(named(await t.calls(), cmd('play', 'resolve_conflict')).map(([, a]) => a), [
      { gameSlug: 'hollow-pines', resolution: 'keep_both' },
      { gameSlug: 'hollow-pines', resolution: 'keep_both' },
    ]);
  });

  test('the game page: a conflict known only from the saves status waits for the button', async (t) => {
    const { page: p } = await t.open(gamePage({ [cmd('play', 'saves_status')]: { value: saves({ conflict: conflict(null, ago(hour)) }) } }));
    await p.getByRole('alert').filter({ hasText: 'Your saves need a decision.' }).waitFor();
    assert.equal(await p.getByRole('button', { name: 'Play', exact: true }).isDisabled(), true);
    assert.equal(await p.getByRole('dialog').count(), 0);
    assert.equal(await text(p.getByRole('region', { name: 'Cloud saves' }).locator('.state')), 'Needs a decision');
    await p.getByRole('button', { name: 'Choose which to keep' }).click();
    const dialog = p.getByRole('dialog', { name: 'Which saves do you want to keep?' });
    assert.equal(await dialog.locator('.newer').count(), 0);
    assert.match(await text(dialog.locator('.side').first()), /Saved Unknown/);
    await p.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });

    // A conflict the store records (here from the event) opens the dialog by itself.
    await p.evaluate((c) => window.__fakeHost.emit('play:save-conflict', { gameSlug: 'hollow-pines', conflict: c }), conflict(ago(hour), ago(2 * hour)));
    await dialog.waitFor();
  });

  test('the game page: uninstall, install into a chosen folder, stop', async (t) => {
    const { page: p } = await t.open(
      gamePage({ [cmd('downloads', 'enqueue_uninstall')]: { value: { id: 9, kind: 'uninstall', gameSlug: 'hollow-pines', status: 'queued' } } }, entry({ cloudSaves: false })),
    );
    const uninstall = p.getByRole('button', { name: 'Uninstall' });
    await uninstall.click();
    const dialog = p.getByRole('dialog', { name: 'Uninstall Hollow Pines?' });
    assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Cancel');
    await p.keyboard.press('Tab');
    await p.keyboard.press('Tab');
    assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Cancel');
    assert.match(await text(dialog.locator('.body')), /^This removes 2\.4 GB of game files .* its save files are left where the game keeps them\.$/);
    await looks(t, 'game-uninstall', p);
    await p.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Uninstall');
    assert.equal(named(await t.calls(), cmd('downloads', 'enqueue_uninstall')).length, 0);
    await uninstall.click();
    await dialog.getByRole('button', { name: 'Uninstall' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(named(await t.calls(), cmd('downloads', 'enqueue_uninstall')), [[cmd('downloads', 'enqueue_uninstall'), { gameSlug: 'hollow-pines' }]]);

    // Not installed, two folders, one channel: the dialog asks "Where" only.
    const fresh = await t.open(
      gamePage({
        [cmd('downloads', 'installed_games')]: { value: [] },
        [cmd('downloads', 'list_libraries')]: { value: [folder('/home/u/Games', true, 52e9), folder('/mnt/games', false, null)] },
        [cmd('downloads', 'enqueue_install')]: { value: { id: 3, kind: 'install', gameSlug: 'hollow-pines', status: 'queued' } },
      }),
    );
    const q = fresh.page;
    await q.getByText('Installs to /home/u/Games (52 GB free).').waitFor();
    await q.getByText('Channel: stable · 1.3.0').waitFor();
    await q.getByRole('button', { name: 'Install', exact: true }).click();
    const install = q.getByRole('dialog', { name: 'Install Hollow Pines' });
    await install.getByRole('group', { name: 'Where' }).waitFor();
    assert.equal(await install.getByRole('group', { name: 'Channel' }).count(), 0);
    assert.equal(await install.getByRole('radio', { name: '/home/u/Games (52 GB free)' }).isChecked(), true);
    await looks(t, 'game-install', q);
    await install.getByRole('radio', { name: '/mnt/games (free space unknown)' }).check();
    await install.getByRole('button', { name: 'Install' }).click();
    await t.toastShown('Hollow Pines is downloading.', q);
    assert.deepEqual(named(await t.calls(q), cmd('downloads', 'enqueue_install')), [
      [cmd('downloads', 'enqueue_install'), { gameSlug: 'hollow-pines', library: '/mnt/games', channel: 'stable' }],
    ]);

    // Running: Stop asks first; a refused stop keeps the running row and says why.
    const run = await t.open(
      gamePage({
        [cmd('play', 'running')]: { value: [{ gameSlug: 'hollow-pines', sessionId: 's', pid: 7, startedAt: ago(5 * 60_000) }] },
        [cmd('play', 'force_stop')]: { error: { code: 'not-running', message: 'The game has already stopped.' } },
      }),
    );
    const r = run.page;
    await r.getByText('Started 5 min ago').waitFor();
    assert.equal(await r.getByRole('button', { name: 'Playing' }).isDisabled(), true);
    assert.equal(await r.getByRole('button', { name: 'Check and repair files' }).isDisabled(), true);
    assert.equal(await r.getByRole('button', { name: 'Uninstall' }).isDisabled(), true);
    await looks(t, 'game-running', r);
    await r.getByRole('button', { name: 'Stop game' }).click();
    const stop = r.getByRole('dialog', { name: 'Stop Hollow Pines?' });
    await looks(t, 'game-stop', r);
    await stop.getByRole('button', { name: 'Stop game' }).click();
    await r.locator('.toast').getByText("Couldn't stop Hollow Pines. The game has already stopped.").waitFor();
    assert.deepEqual(named(await t.calls(r), cmd('play', 'force_stop')).map(([, a]) => a), [{ gameSlug: 'hollow-pines', confirm: true }]);
    await r.getByRole('button', { name: 'Stop game' }).waitFor();
  });

  // What a screen reader is given with a dialog open: the dialog and the live regions, not the page behind.
  test('the Stop confirm: the page behind is out of the tree, what is said meanwhile in it; it goes before the stop returns', async (t) => {
    const game = { gameSlug: 'hollow-pines', sessionId: 's', pid: 7, startedAt: ago(5 * 60_000) };
    const { page: p } = await t.open(gamePage({ [cmd('play', 'running')]: { value: [game] }, [cmd('play', 'force_stop')]: { hold: true } }));
    await p.getByRole('button', { name: 'Stop game' }).click();
    const stop = p.getByRole('dialog', { name: 'Stop Hollow Pines?' });
    await stop.waitFor();
    // A stop asked elsewhere, heard while the dialog asks.
    await p.evaluate((g) => {
      window.__fakeHost.answers['plugin:play|running'] = { value: [{ ...g, stopping: true }] };
      window.__fakeHost.emit('play:state', { type: 'play-state', gameSlug: 'hollow-pines', state: 'running', error: null });
    }, game);
    await p.locator('[aria-live] > p').filter({ hasText: 'Stopping Hollow Pines…' }).waitFor({ state: 'attached' });
    const cdp = await p.context().newCDPSession(p);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const kept = (name) => nodes.some((n) => !n.ignored && n.name?.value?.replace(/[\u2066-\u2069]/g, '') === name);
    assert.equal(kept('Stopping Hollow Pines…'), true, 'told with the dialog open');
    assert.equal(kept('Stop Hollow Pines?'), true, 'the dialog');
    assert.equal(kept('Library'), false, 'the page behind the dialog');
    await cdp.detach();
    // Confirmed, the question is answered: the dialog goes while the stop is still on its way.
    await stop.getByRole('button', { name: 'Stop game' }).click();
    await stop.waitFor({ state: 'detached' });
    assert.equal(await p.evaluate(() => window.__fakeHost.held('plugin:play|force_stop')), true);
    await p.evaluate(() => window.__fakeHost.release('plugin:play|force_stop', { value: null }));
  });

  test('an install the launcher fails before its answer is told as failed, and never as downloading', async (t) => {
    // The three pages that install: the library's card, the game's page and the store's page.
    const roads = [
      ['#/library', (p) => p.getByRole('button', { name: 'Install Hollow Pines' })],
      ['#/library/hollow-pines', (p) => p.getByRole('button', { name: 'Install', exact: true })],
      ['#/store/hollow-pines', (p) => p.getByRole('complementary').getByRole('button', { name: 'Install' })],
    ];
    const failed = { type: 'download-state', gameSlug: 'hollow-pines', buildId: null, state: 'failed', error: 'not found or not allowed' };
    const queued = { id: 3, kind: 'install', gameSlug: 'hollow-pines', status: 'queued' };
    const wrong = [];
    for (const [path, install] of roads) {
      const { page: p } = await t.open({
        ...gamePage({
          ...gameAnswers({ media: [] }),
          [cmd('account', 'status')]: { value: online },
          [cmd('downloads', 'installed_games')]: { value: [] },
          [cmd('downloads', 'enqueue_install')]: { hold: true },
        }),
        path,
      });
      const queueAsks = () => p.evaluate(() => window.__fakeHost.calls.filter(([n]) => n === 'plugin:downloads|queue').length);
      const downloading = p.locator('.toast', { hasText: 'is downloading' });
      const failure = p.locator('.toast', { hasText: 'Hollow Pines: not found or not allowed' });

      // The failure comes first, then the command's answer.
      await install(p).click();
      await p.waitForFunction(() => window.__fakeHost.held('plugin:downloads|enqueue_install'));
      await p.evaluate((e) => window.__fakeHost.emit('download:state', e), failed);
      await failure.waitFor();
      const asked = await queueAsks();
      await p.evaluate((job) => window.__fakeHost.release('plugin:downloads|enqueue_install', { value: job }), queued);
      // The queue asked after the answer is the install's last step; anything it says is said by then.
      await p.waitForFunction((n) => window.__fakeHost.calls.filter(([c]) => c === 'plugin:downloads|queue').length > n, asked);
      await p.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      if (await p.evaluate(() => window.__fakeHost.toasts.some((shown) => shown.includes('is downloading')))) {
        wrong.push(`${path}: a failed install said "is downloading"`);
        await t.closePage(p);
        continue;
      }

      // The answer first, then the failure: the failure takes the word back.
      await install(p).click();
      await p.waitForFunction(() => window.__fakeHost.held('plugin:downloads|enqueue_install'));
      await p.evaluate((job) => window.__fakeHost.release('plugin:downloads|enqueue_install', { value: job }), queued);
      await downloading.waitFor();
      await p.evaluate((e) => window.__fakeHost.emit('download:state', e), failed);
      await downloading.waitFor({ state: 'detached' });
      await t.closePage(p);
    }
    assert.deepEqual(wrong, []);
  });

  test('the game page: launch options check the environment and keep unknown members', async (t) => {
    const stored = { extraArgs: '', env: { B: '2' }, skipCloudSaves: false, future: 1 };
    const { page: p } = await t.open(
      gamePage({
        [cmd('play', 'get_launch_options')]: { value: stored },
        [cmd('play', 'set_launch_options')]: { value: null },
      }),
    );
    await p.getByRole('button', { name: 'Launch options' }).click();
    const dialog = p.getByRole('dialog', { name: 'Launch options for Hollow Pines' });
    const env = dialog.getByLabel('Environment variables');
    await p.waitForFunction(() => document.querySelector('textarea')?.value === 'B=2');
    await env.fill('\nA-B=1');
    await dialog.getByRole('button', { name: 'Save' }).click();
    const error = 'Line 2: write it as NAME=value (letters, digits and _ in the name).';
    await dialog.getByText(error).waitFor();
    assert.equal(await env.getAttribute('aria-invalid'), 'true');
    assert.equal(await env.evaluate((e) => e.getAttribute('aria-describedby').split(' ').map((id) => document.getElementById(id).textContent).join(' | ')), `One a line, as NAME=value. | ${error}`);
    assert.equal(named(await t.calls(), cmd('play', 'set_launch_options')).length, 0);
    await looks(t, 'game-launch-options', p);

    await dialog.getByLabel('Extra arguments').fill('  --windowed ');
    await env.fill('A=1');
    await dialog.getByLabel("Don't sync cloud saves for this game on this computer").check();
    await dialog.getByRole('button', { name: 'Save' }).click();
    await t.toastShown('Saved the launch options for Hollow Pines.', p);
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(named(await t.calls(), cmd('play', 'set_launch_options')), [
      [cmd('play', 'set_launch_options'), { gameSlug: 'hollow-pines', options: { extraArgs: '--windowed', env: { A: '1' }, skipCloudSaves: true, future: 1 } }],
    ]);
  });

  test('the game page: news marks, play time, cloud saves and backups, reloaded after play', async (t) => {
    const items = [post('n1', 'Patch 1.3'), post('n2', 'Winter event'), post('n3', 'Roadmap')];
    const backup = { id: 'k1', createdAt: '2026-02-01T09:30:00Z', reason: 'before-download', size: 800_000 };
    const { page: p } = await t.open(
      gamePage({
        [cmd('play', 'news')]: { value: news(items) },
        [cmd('play', 'mark_news_read')]: { value: 2 },
        [cmd('play', 'save_backups')]: { value: [backup] },
        [cmd('play', 'restore_backup')]: { error: { code: 'running', message: 'Close the game first.' } },
        [cmd('play', 'playtime')]: { value: { totalSeconds: 0, lastPlayedAt: null, unsyncedSeconds: 60, unsyncedSessions: 1, runningSince: null, recent: [] } },
      }),
    );
    const newsCard = p.getByRole('region', { name: /^News/ });
    await newsCard.getByText('3 unread').waitFor();
    assert.deepEqual(await colours(newsCard.locator('.card-head .unread')), ['rgb(38, 107, 217)', 'rgb(255, 255, 255)']);
    // The hero's shade under the white title.
    assert.match(await p.locator('.hero-text').evaluate((e) => getComputedStyle(e).backgroundImage), /rgba\(16, 19, 34, 0\.92\)/);
    await newsCard.getByRole('button', { name: /Winter event/ }).click();
    await newsCard.getByText('2 unread').waitFor();
    assert.deepEqual(named(await t.calls(), cmd('play', 'mark_news_read')).map(([, a]) => a), [{ gameSlug: 'hollow-pines', ids: ['n2'] }]);
    await newsCard.getByText('About Winter event.').waitFor();

    const playtime = p.getByRole('region', { name: 'Play time' });
    assert.equal(await text(playtime), "Play time Not played yet 1 session waiting to upload when you're online.");
    const cloud = p.getByRole('region', { name: 'Cloud saves' });
    assert.equal(await text(cloud.locator('.state')), 'Synced 2 h ago');
    assert.equal(await text(cloud.locator('.small')), '3 files, 1.2 MB on this computer');
    const restore = cloud.getByRole('button', { name: /^Restore the backup from 1 Feb 2026, \d\d:\d\d$/ });
    assert.match(await text(cloud.locator('.why')), /^Before cloud saves were downloaded · 800 KB$/);
    await looks(t, 'game-cards', p);
    await restore.click();
    const confirm = p.getByRole('dialog', { name: 'Restore this backup?' });
    await looks(t, 'game-restore', p);
    await confirm.getByRole('button', { name: 'Restore' }).click();
    await p.locator('.toast').getByText("Couldn't restore the backup. Close the game first.").waitFor();

    await p.evaluate(() => (window.__fakeHost.answers['plugin:play|mark_news_read'] = { value: 0 }));
    await newsCard.getByRole('button', { name: 'Mark all as read' }).click();
    await newsCard.getByRole('button', { name: 'Mark all as read' }).waitFor({ state: 'detached' });
    assert.equal(await newsCard.locator('.unread').count(), 0);
    const marks = named(await t.calls(), cmd('play', 'mark_news_read'));
    assert.deepEqual(marks.at(-1), [cmd('play', 'mark_news_read'), { gameSlug: 'hollow-pines' }]);

    // The game's play state ends: the saves status, play time and backups are asked again.
    const counts = async () => {
      const calls = await t.calls();
      return ['saves_status', 'playtime', 'save_backups'].map((n) => named(calls, cmd('play', n)).length);
    };
    const before = await counts();
    await p.evaluate(() => window.__fakeHost.emit('play:state', { type: 'play-state', gameSlug: 'hollow-pines', state: 'exited', error: null }));
    await p.waitForFunction(
      (b) => ['saves_status', 'playtime', 'save_backups'].every((n, i) => window.__fakeHost.calls.filter(([c]) => c === `plugin:play|${n}`).length === b[i] + 1),
      before,
    );
    // The news and the folders were loaded once.
    assert.equal(named(await t.calls(), cmd('play', 'news')).length, 1);
    assert.equal(named(await t.calls(), cmd('downloads', 'list_libraries')).length, 1);
  });

  test('the game page: signed out, not in the library, an update, a download, two channels', async (t) => {
    const out = await t.open(gamePage({ [cmd('account', 'status')]: { value: { ...online, signedIn: false, person: null } } }));
    await out.page.getByText('Sign in to play Hollow pines and keep its saves in the cloud.').waitFor();

    const missing = await t.open({
      ...gamePage({ [cmd('account', 'library')]: { value: { data: { items: [] }, offline: true, cachedAt: ago(hour) } } }),
    });
    await missing.page.getByText("Hollow pines isn't in your library (or this computer saved the library before you got it).").waitFor();
    assert.equal(await missing.page.getByRole('link', { name: 'See it in the store' }).getAttribute('href'), '#/store/hollow-pines');

    const two = entry({
      channels: {
        'linux-x64': [
          { channel: 'stable', buildId: 'b13', version: '1.3.0' },
          { channel: 'beta', buildId: 'b14', version: '1.4.0-beta' },
        ],
      },
    });
    const upd = await t.open(
      gamePage(
        {
          [cmd('downloads', 'installed_games')]: { value: [installed({ buildId: 'b12', version: '1.2.0', installedAt: 0 })] },
          [cmd('downloads', 'enqueue_update')]: { value: { id: 4, kind: 'update', gameSlug: 'hollow-pines', status: 'queued' } },
        },
        two,
      ),
    );
    const u = upd.page;
    await u.getByText('Update available: version 1.3.0 (you have 1.2.0).').waitFor();
    const installation = u.getByRole('region', { name: 'Installation' });
    assert.deepEqual(await installation.locator('dd').allTextContents(), ['1.2.0 (stable)', 'Linux', '2.4 GB', 'Unknown', '/home/u/Games/hollow-pines']);
    const select = installation.getByLabel('Channel');
    assert.deepEqual(await select.locator('option').allTextContents(), ['Stable · 1.3.0', 'Beta · 1.4.0-beta']);
    assert.equal(await select.inputValue(), 'stable');
    await select.selectOption('beta');
    await installation.getByRole('button', { name: 'Switch to beta (1.4.0-beta)' }).click();
    await select.selectOption('stable');
    assert.equal(await installation.getByRole('button', { name: /^Switch to/ }).count(), 0);
    await u.getByRole('button', { name: 'Update now' }).click();
    await u.waitForFunction(() => window.__fakeHost.calls.filter(([n]) => n === 'plugin:downloads|enqueue_update').length === 2);
    assert.deepEqual(named(await t.calls(u), cmd('downloads', 'enqueue_update')).map(([, a]) => a), [
      { gameSlug: 'hollow-pines', channel: 'beta' },
      { gameSlug: 'hollow-pines', channel: null },
    ]);

    // Offline: only Install, Update now, Switch and Repair are held back.
    await u.evaluate((s) => {
      window.__fakeHost.answers['plugin:account|status'] = { value: s };
      window.__fakeHost.emit('account:state', { type: 'account-state', signedIn: true, name: 'Ada' });
    }, { ...online, online: false });
    await u.getByRole('button', { name: 'Update now' }).and(u.locator(':disabled')).waitFor();
    assert.equal(await installation.getByRole('button', { name: 'Check and repair files' }).isDisabled(), true);
    assert.equal(await installation.getByRole('button', { name: 'Uninstall' }).isDisabled(), false);
    assert.equal(await u.getByRole('button', { name: 'Play', exact: true }).isDisabled(), false);

    const dl = await t.open(
      gamePage({
        [cmd('downloads', 'queue')]: {
          value: [{ id: 5, kind: 'repair', gameSlug: 'hollow-pines', library: '/home/u/Games', channel: 'stable', platform: 'linux-x64', status: 'running', buildId: 'b13', error: null, report: null, progress: { phase: 'downloading', bytesDone: 459, bytesTotal: 1000, bytesPerSecond: 100, etaSeconds: 5 } }],
        },
        [cmd('downloads', 'pause')]: { error: { code: 'busy', message: 'Try again.' } },
      }),
    );
    const d = dl.page;
    await d.getByRole('link', { name: 'Open Downloads' }).waitFor();
    assert.equal(await d.getByRole('button', { name: 'Play', exact: true }).count(), 0);
    await d.getByRole('button', { name: 'Pause' }).click();
    await d.locator('.toast').getByText("Couldn't pause. Try again.").waitFor();

    for (const [name, page] of [['update', u], ['download', d], ['signed-out', out.page], ['missing', missing.page]]) {
      await looks(t, `game-${name}`, page);
    }
  });

  test('the game page: a news title of one long word wraps in its item; nothing scrolls sideways at 1100 and 700 px', async (t) => {
    const word = 'Wanderlust'.repeat(30);
    const { page: p } = await t.open(gamePage({ [cmd('play', 'news')]: { value: news([post('n1', word), post('n2', 'Patch 1.1')]) } }));
    const item = p.locator('.news li').first();
    await item.waitFor();
    const found = [];
    for (const width of [1100, 700]) {
      await p.setViewportSize({ width, height: 720 });
      const m = await item.evaluate((li) => {
        const main = document.querySelector('main');
        const box = main.getBoundingClientRect();
        const date = li.querySelector('.date').getBoundingClientRect();
        const button = li.querySelector('button').getBoundingClientRect();
        return {
          main: [main.scrollWidth, main.clientWidth],
          item: Math.round(li.getBoundingClientRect().width),
          inside: [date.left >= box.left, date.right <= box.right, button.right <= box.right],
        };
      });
      if (m.main[0] > m.main[1]) found.push(`at ${width} the page scrolls sideways: ${m.main[0]} > ${m.main[1]}`);
      if (m.item > m.main[1]) found.push(`at ${width} the item is ${m.item}px wide in ${m.main[1]}`);
      if (m.inside.includes(false)) found.push(`at ${width} the date or the button leaves the page: ${m.inside}`);
    }
    assert.deepEqual(found, []);
    await item.getByRole('button').focus();
    await t.shot('game-news-long-word', p);
  });

  test('a busy conflict dialog keeps focus inside it: Tab stays there and Escape closes it', async (t) => {
    const { page: p } = await t.open(
      gamePage({
        [cmd('play', 'saves_status')]: { value: saves({ conflict: conflict('2026-01-05T10:00:00Z', '2026-01-05T12:00:00Z') }) },
        [cmd('play', 'resolve_conflict')]: { hold: true },
      }),
    );
    await p.getByRole('button', { name: 'Choose which to keep' }).click();
    const dialog = p.getByRole('dialog', { name: 'Which saves do you want to keep?' });
    await dialog.waitFor();
    const inDialog = () => p.evaluate(() => document.activeElement.closest('[role=dialog]') !== null);
    await dialog.getByRole('button', { name: 'Keep both' }).focus();
    await p.keyboard.press('Enter');
    await dialog.getByRole('button', { name: 'Keep both' }).and(p.locator(':disabled')).waitFor();
    await p.waitForFunction(() => document.activeElement !== document.body, null, { polling: 50 });
    assert.equal(await inDialog(), true, 'focus stays in the busy dialog');
    for (const key of ['Tab', 'Tab', 'Shift+Tab']) {
      await p.keyboard.press(key);
      assert.equal(await inDialog(), true, `after ${key}, focus is still in the dialog`);
    }
    // Escape closes it, as it always does; focus goes back to what opened it.
    await p.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await p.evaluate(() => document.activeElement.textContent.trim()), 'Choose which to keep');
    await p.evaluate(() => window.__fakeHost.release('plugin:play|resolve_conflict', { error: { code: 'offline', message: 'Offline.' } }));
  });
}
