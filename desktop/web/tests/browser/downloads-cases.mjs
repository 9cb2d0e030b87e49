// The downloads page in the browser: progress, moves, cancelling and the speed limit.
import assert from 'node:assert/strict';
import { base, online } from './frame-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;

export const job = (id, gameSlug, status, over = {}) => ({
  id,
  kind: 'install',
  gameSlug,
  library: '/home/u/Games',
  channel: 'stable',
  platform: 'linux-x64',
  status,
  buildId: 'b1',
  error: null,
  report: null,
  progress: null,
  ...over,
});

export const withSettings = (downloadLimitKib, theme = 'light') => ({
  [cmd('settings', 'get_settings')]: { value: { schemaVersion: 1, theme, libraryDir: null, downloadLimitKib } },
});

const text = (locator) => locator.evaluate((e) => e.textContent.replace(/\s+/g, ' ').trim());

export function registerDownloadsCases(test) {
  test('a running job follows its progress; the spoken status moves by tens', async (t) => {
    const { page: p } = await t.open({
      path: '#/downloads',
      answers: {
        ...base,
        [cmd('downloads', 'queue')]: { value: [job(1, 'hollow-pines', 'running'), job(2, 'bramble', 'queued')] },
      },
    });
    await p.getByText('2 in the queue, 1 downloading now.').waitFor();
    await p.evaluate(() => window.__fakeHost.emit('download:progress', { gameSlug: 'hollow-pines', bytesDone: 1.2e9, bytesTotal: 3.4e9, bytesPerSecond: 5.1e6 }));
    const entry = p.locator('li.job').first();
    await entry.getByText('Downloading · 35%').waitFor();
    assert.equal(await text(entry.locator('.detail')), '1.2 GB of 3.4 GB · 5.1 MB/s · about 7 min left');
    // Told through the page's announcer, a node for each step.
    const lastTold = () => p.evaluate(() => [...document.querySelectorAll('.tellings [role=status] > p')].at(-1)?.textContent ?? null);
    assert.equal(await lastTold(), 'Hollow pines: Downloading, 30%');
    await p.evaluate(() => window.__fakeHost.emit('download:progress', { gameSlug: 'hollow-pines', bytesDone: 499, bytesTotal: 1000, bytesPerSecond: 10 }));
    await entry.getByText('Downloading · 49%').waitFor();
    assert.equal(await lastTold(), 'Hollow pines: Downloading, 40%');
    const waiting = p.locator('li.job').nth(1);
    assert.equal(await text(waiting.locator('.state')), 'Waiting');
    assert.equal(await waiting.getByRole('progressbar').getAttribute('aria-valuenow'), '0');
  });

  test('moving and cancelling jobs in the queue', async (t) => {
    const a = job(1, 'alder', 'done');
    const bramble = job(2, 'bramble', 'queued', { kind: 'update' });
    const c = job(3, 'cedar', 'queued');
    const { page: p } = await t.open({
      path: '#/downloads',
      answers: {
        ...base,
        [cmd('downloads', 'queue')]: { value: [a, bramble, c] },
        [cmd('downloads', 'move_job')]: { value: null },
        [cmd('downloads', 'cancel')]: { error: { code: 'job-not-found', message: 'job not found' } },
      },
    });
    await p.getByRole('button', { name: 'Move Bramble down' }).waitFor();
    await p.evaluate((q) => (window.__fakeHost.answers['plugin:downloads|queue'] = { value: q }), [a, c, bramble]);
    const before = (await t.calls()).length;
    await p.getByRole('button', { name: 'Move Bramble down' }).click();
    await p.getByText('Bramble moved to number 2 of 2.').waitFor();
    assert.deepEqual((await t.calls()).slice(before), [
      [cmd('downloads', 'move_job'), { id: 2, position: 2 }],
      [cmd('downloads', 'queue'), {}],
    ]);
    assert.equal(await p.evaluate(() => document.activeElement.id), 'up-2');

    await p.getByRole('button', { name: 'Cancel update of Bramble' }).click();
    const dialog = p.getByRole('dialog', { name: 'Cancel this download?' });
    assert.equal(await text(dialog.locator('.body')), 'Update of Bramble stops. The version you have stays playable.');
    assert.equal(await p.evaluate(() => document.activeElement.textContent), 'Keep going');
    await t.shot('downloads-cancel-light');
    await p.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal((await t.calls()).filter(([n]) => n === cmd('downloads', 'cancel')).length, 0);

    await p.getByRole('button', { name: 'Cancel update of Bramble' }).click();
    await dialog.getByRole('button', { name: 'Cancel download' }).click();
    // The launcher's own words are no sentence: the page says it in its own.
    await p.locator('.toast').getByText("Couldn't cancel. That download isn't in the list any more.").waitFor();
    assert.deepEqual((await t.calls()).filter(([n]) => n === cmd('downloads', 'cancel')), [[cmd('downloads', 'cancel'), { id: 2 }]]);
    await p.locator('.tellings [role=status] > p').filter({ hasText: 'Bramble moved to number 2 of 2.' }).waitFor({ state: 'attached' });
  });

  test('the speed limit: presets, a custom speed and its errors', async (t) => {
    const { page: p } = await t.open({
      path: '#/downloads',
      answers: { ...base, ...withSettings(1465), [cmd('downloads', 'set_bandwidth_limit')]: { value: null } },
    });
    const select = p.getByLabel('Download speed limit');
    const field = p.getByLabel('Speed in MB/s');
    await field.waitFor();
    assert.equal(await select.inputValue(), 'custom');
    assert.equal(await field.inputValue(), '1.5');
    await p.getByText('Downloads use up to 1.5 MB/s.').waitFor();

    const sent = async () => (await t.calls()).filter(([n]) => n === cmd('downloads', 'set_bandwidth_limit')).map(([, a]) => a.kibPerSecond);
    for (const bad of ['0.05', '10001', 'abc', '']) {
      await field.fill(bad);
      await field.press('Enter');
      await p.getByText('Enter a speed from 0.1 to 10000 MB/s.').waitFor();
      assert.equal(await field.getAttribute('aria-invalid'), 'true');
    }
    await t.shot('downloads-custom-error-light');
    assert.deepEqual(await sent(), []);

    await field.fill('2,5');
    const before = (await t.calls()).length;
    await p.getByRole('button', { name: 'Set limit' }).click();
    await p.waitForFunction((n) => window.__fakeHost.calls.length >= n + 2, before);
    assert.deepEqual((await t.calls()).slice(before, before + 2), [
      [cmd('downloads', 'set_bandwidth_limit'), { kibPerSecond: 2441 }],
      [cmd('settings', 'get_settings'), {}],
    ]);
    assert.equal(await field.getAttribute('aria-invalid'), null);

    await select.selectOption({ label: '5 MB/s' });
    await select.selectOption({ label: 'Unlimited' });
    await p.waitForFunction(() => window.__fakeHost.calls.filter(([n]) => n === 'plugin:downloads|set_bandwidth_limit').length === 3);
    assert.deepEqual(await sent(), [2441, 4883, null]);

    const none = await t.open({ path: '#/downloads', answers: { ...base, ...withSettings(0) } });
    await none.page.getByText('Downloads use all the speed they can get.').waitFor();
    assert.equal(await none.page.getByLabel('Download speed limit').inputValue(), 'unlimited');
  });

  test('the downloads page in light and dark, wide and narrow', async (t) => {
    const mixed = [
      job(1, 'alder', 'done'),
      job(2, 'hollow-pines', 'running', { progress: { phase: 'downloading', bytesDone: 1.2e9, bytesTotal: 3.4e9, bytesPerSecond: 5.1e6, etaSeconds: 431 } }),
      job(3, 'bramble', 'paused', { kind: 'update', channel: 'beta', progress: { phase: 'downloading', bytesDone: 2e8, bytesTotal: 9e8, bytesPerSecond: 0, etaSeconds: null } }),
      job(4, 'cedar', 'queued', { kind: 'repair' }),
      job(5, 'dune', 'failed', { error: { code: 'disk', message: 'The disk is full.' } }),
    ];
    const empty = await t.open({ path: '#/downloads', answers: { ...base, ...withSettings(null) } });
    await empty.page.getByRole('heading', { name: 'Your download queue is empty' }).waitFor();
    const full = await t.open({
      path: '#/downloads',
      answers: { ...base, ...withSettings(1465), [cmd('downloads', 'queue')]: { value: mixed }, [cmd('account', 'status')]: { value: online } },
    });
    await full.page.getByRole('button', { name: 'Try Dune again' }).waitFor();
    for (const theme of ['light', 'dark']) {
      await t.switchTheme(theme, empty.page);
      await t.switchTheme(theme, full.page);
      for (const width of [1100, 600]) {
        await empty.page.setViewportSize({ width, height: 720 });
        await full.page.setViewportSize({ width, height: 720 });
        await t.shot(`downloads-empty-${theme}-${width}`, empty.page);
        await t.shot(`downloads-queue-${theme}-${width}`, full.page);
        assert.equal(await full.page.locator('li.job .art').first().isVisible(), width > 640);
      }
    }
  });
}
