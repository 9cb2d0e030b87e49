// The application root, navigation, page frame and banners in the browser.
import assert from 'node:assert/strict';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;

export const base = {
  [cmd('settings', 'get_settings')]: { value: { schemaVersion: 1, theme: 'light', libraryDir: null } },
};

export const online = {
  signedIn: true,
  person: { sub: 'u1', name: 'Ada', email: null },
  online: true,
  offlineMode: false,
  serverReachable: true,
  tokenStore: 'memory',
  issuer: 'https://id.example',
  deviceId: 'd1',
  signInReachable: true,
};

const update = (available) => ({
  [cmd('update', 'update_status')]: { value: { currentVersion: '1.0.0', method: 'appimage', available } },
});

const info = (over) => ({
  version: '1.2.0',
  notes: 'Faster starts.\n\n[site](HTTPS://EXAMPLE.COM)',
  pubDate: '2026-01-01T00:00:00Z',
  size: 48_200_000,
  channel: 'stable',
  mandatory: false,
  method: 'appimage',
  ready: false,
  ...over,
});

const headingFocused = (page) => page.evaluate(() => document.activeElement?.tagName === 'H1' && document.activeElement.textContent);

export function registerFrameCases(test) {
  test('the root routes by hash and by Alt+1 to Alt+4, focusing each heading', async (t) => {
    const { page } = await t.open({ answers: base });
    await page.getByRole('heading', { level: 1, name: 'Library' }).waitFor();
    assert.equal(await page.evaluate(() => location.hash), '#/library');

    for (const [key, name, hash] of [
      ['Alt+1', 'Store', '#/store'],
      ['Alt+2', 'Library', '#/library'],
      ['Alt+3', 'Downloads', '#/downloads'],
      ['Alt+4', 'Settings', '#/settings'],
    ]) {
      await page.keyboard.press(key);
      await page.waitForFunction((n) => document.activeElement?.textContent === n, name);
      assert.equal(await page.evaluate(() => location.hash), hash);
      assert.deepEqual(
        await page.locator('nav a[aria-current]').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('aria-current')])),
        [[name, 'page']],
      );
    }
    for (const key of ['Control+Alt+1', 'Meta+Alt+1', 'Alt+5']) await page.keyboard.press(key);
    assert.equal(await page.evaluate(() => location.hash), '#/settings');

    // Back walks the entries made above and stops at "#/library", never at the empty hash.
    for (let i = 0; i < 4; i++) await page.goBack();
    assert.equal(await page.evaluate(() => location.hash), '#/library');
    assert.equal(await headingFocused(page), 'Library');
    await page.goBack();
    assert.equal(page.url(), 'about:blank');
    await page.goForward();
    await page.getByRole('heading', { level: 1, name: 'Library' }).waitFor();

    // In the navigation the arrows wrap and End goes to the last link.
    const nav = page.getByRole('navigation', { name: 'Main' });
    await nav.getByRole('link', { name: 'Settings' }).focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Store');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Settings');
    await page.keyboard.press('Home');
    await page.keyboard.press('End');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Settings');
  });

  test('the skip link focuses the main element and leaves the route alone', async (t) => {
    const { page } = await t.open({ path: '#/settings', answers: base });
    await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip to content');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
    assert.equal(await page.evaluate(() => location.hash), '#/settings');
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Settings');
  });

  test('a mandatory update through the package manager can only be read', async (t) => {
    const { page } = await t.open({
      answers: { ...base, ...update(info({ version: '2.0.0', mandatory: true, method: 'package-manager', notes: '' })) },
    });
    const banner = page.getByRole('region', { name: 'Update needed: version 2.0.0' });
    await banner.waitFor();
    assert.match(await banner.textContent(), /too old to talk to Tarvel/);
    assert.deepEqual(await banner.getByRole('button').allTextContents(), []);
  });

  test('an optional update downloads with progress and restarts after confirmation', async (t) => {
    const { page } = await t.open({
      answers: {
        ...base,
        ...update(info({})),
        [cmd('update', 'download_update')]: { hold: true },
        [cmd('update', 'install_and_restart')]: { error: { code: 'busy', message: 'A game is running.' } },
        [cmd('settings', 'open_external')]: { value: null },
      },
    });
    const banner = page.getByRole('region', { name: 'Launcher update: version 1.2.0' });
    await banner.getByText('48.2 MB download.').waitFor();

    await banner.getByRole('button', { name: "What's new" }).click();
    await banner.getByRole('link', { name: 'site (opens in your browser)', exact: true }).click();
    await page.waitForFunction(() => window.__fakeHost.calls.some(([n]) => n === 'plugin:settings|open_external'));
    assert.deepEqual((await t.calls()).filter(([n]) => n === cmd('settings', 'open_external')), [
      [cmd('settings', 'open_external'), { url: 'HTTPS://EXAMPLE.COM' }],
    ]);
    assert.equal(new URL(page.url()).origin, t.server.url.slice(0, -1));

    await banner.getByRole('button', { name: 'Download update' }).click();
    await banner.getByRole('button', { name: 'Downloading…' }).waitFor();
    const bar = banner.getByRole('progressbar', { name: 'Launcher update download' });
    assert.equal(await bar.getAttribute('aria-valuetext'), 'Working');
    await page.evaluate(() => window.__fakeHost.emit('update:progress', { done: 500, total: 1000 }));
    await page.waitForFunction(() => document.querySelector('[role=progressbar]')?.getAttribute('aria-valuetext') === '50%');

    await page.evaluate((v) => window.__fakeHost.release('plugin:update|download_update', { value: v }), info({ ready: true }));
    const restart = banner.getByRole('button', { name: 'Restart to update' });
    await restart.click();
    const dialog = page.getByRole('dialog', { name: 'Restart the launcher now?' });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Restart to update');

    await restart.click();
    await dialog.getByRole('button', { name: 'Restart anyway' }).click();
    await page.waitForFunction(() => window.__fakeHost.calls.filter(([n]) => n === 'plugin:update|install_and_restart').length === 3);
    assert.deepEqual(
      (await t.calls()).filter(([n]) => n === cmd('update', 'install_and_restart')).map(([, a]) => a),
      [{ force: false }, { force: false }, { force: true }],
    );
  });

  test('a download in flight can be cancelled, and a failed one says why in words and tries again', async (t) => {
    const { page } = await t.open({
      answers: {
        ...base,
        ...update(info({})),
        [cmd('update', 'download_update')]: { hold: true },
        [cmd('update', 'cancel_update_download')]: { value: null },
      },
    });
    const banner = page.getByRole('region', { name: 'Launcher update: version 1.2.0' });
    const downloads = async () => (await t.calls()).filter(([n]) => n === cmd('update', 'download_update')).length;
    await banner.getByRole('button', { name: 'Download update' }).click();
    await page.evaluate(() => window.__fakeHost.emit('update:state', { type: 'update-state', state: 'downloading', version: '1.2.0', error: null }));
    await banner.getByRole('button', { name: 'Cancel download' }).click();
    await page.waitForFunction(() => window.__fakeHost.calls.some(([n]) => n === 'plugin:update|cancel_update_download'));
    await page.evaluate(() => {
      window.__fakeHost.release('plugin:update|download_update', { error: { code: 'cancelled', message: 'the download was cancelled' } });
      window.__fakeHost.emit('update:state', { type: 'update-state', state: 'available', version: '1.2.0', error: null });
    });
    await banner.getByRole('button', { name: 'Download update' }).waitFor();
    assert.equal(await banner.getByRole('button', { name: 'Cancel download' }).count(), 0);
    assert.equal(await page.locator('.toast').count(), 0, 'a cancel is no failure');

    // The connection went silent: the launcher reports the code word "network", the page a sentence.
    await banner.getByRole('button', { name: 'Download update' }).click();
    await page.evaluate(() => {
      window.__fakeHost.emit('update:state', { type: 'update-state', state: 'downloading', version: '1.2.0', error: null });
      window.__fakeHost.emit('update:state', { type: 'update-state', state: 'failed', version: null, error: 'network' });
      window.__fakeHost.release('plugin:update|download_update', {
        error: { code: 'network', message: 'network: the connection carried nothing for 60000 ms' },
      });
    });
    const line = banner.getByRole('alert');
    await banner.getByRole('button', { name: 'Try again' }).waitFor();
    assert.equal(
      (await line.textContent()).trim(),
      "The launcher couldn't reach the update server, or the connection stopped. Check your connection and try again.",
    );
    assert.equal(await line.getByRole('button').count(), 0, 'Try again is not read as part of the alert');
    assert.equal(await downloads(), 2);
    await banner.getByRole('button', { name: 'Try again' }).click();
    await page.waitForFunction(() => window.__fakeHost.calls.filter(([n]) => n === 'plugin:update|download_update').length === 3);
  });

  test('the update banner\'s actions leave focus on their neighbour, never on the document', async (t) => {
    const { page } = await t.open({
      answers: {
        ...base,
        ...update(info({})),
        [cmd('update', 'download_update')]: { hold: true },
        [cmd('update', 'cancel_update_download')]: { value: null },
        [cmd('update', 'check_update')]: { hold: true },
      },
    });
    const banner = page.getByRole('region', { name: 'Launcher update: version 1.2.0' });
    const focused = async () => {
      await page.waitForFunction(() => document.activeElement !== document.body, null, { polling: 50 });
      return page.evaluate(() => {
        const e = document.activeElement;
        return e.matches('section') ? `banner ${e.querySelector('h2').textContent}` : e.textContent.trim();
      });
    };
    const emit = (state, error = null) =>
      page.evaluate(([s, e]) => window.__fakeHost.emit('update:state', { type: 'update-state', state: s, version: '1.2.0', error: e }), [state, error]);
    const release = (answer) => page.evaluate((a) => window.__fakeHost.release('plugin:update|download_update', a), answer);
    const press = async (name) => {
      await banner.getByRole('button', { name }).focus();
      await page.keyboard.press('Enter');
    };

    // Download update becomes a disabled "Downloading…": focus goes on to Cancel download.
    await press('Download update');
    await banner.getByRole('button', { name: 'Downloading…' }).waitFor();
    assert.equal(await focused(), 'Cancel download');
    // Cancel download goes: focus goes back to Download update.
    await press('Cancel download');
    await page.waitForFunction(() => window.__fakeHost.calls.some(([n]) => n === 'plugin:update|cancel_update_download'));
    await release({ error: { code: 'cancelled', message: 'the download was cancelled' } });
    await emit('available');
    await banner.getByRole('button', { name: 'Download update' }).and(page.locator(':enabled')).waitFor();
    assert.equal(await focused(), 'Download update');

    // A download that fails while Cancel download has focus: back to Download update, Try again beside it.
    await press('Download update');
    assert.equal(await focused(), 'Cancel download');
    await emit('downloading');
    await emit('failed', 'network');
    await release({ error: { code: 'network', message: 'network: the connection carried nothing for 60000 ms' } });
    await banner.getByRole('button', { name: 'Try again' }).waitFor();
    assert.equal(await focused(), 'Download update');
    // Try again downloads again and goes while it runs: focus goes to Cancel download.
    await press('Try again');
    await banner.getByRole('button', { name: 'Downloading…' }).waitFor();
    assert.equal(await focused(), 'Cancel download');
    await release({ error: { code: 'network', message: 'network: again' } });
    await emit('failed', 'network');

    // A failed check tried again: focus stays in the banner.
    await emit('checking');
    await emit('failed', 'network');
    await press('Try again');
    await page.waitForFunction(() => window.__fakeHost.held('plugin:update|check_update'));
    assert.match(await focused(), /^(Cancel download|banner .*)$/);
    await page.evaluate(() => window.__fakeHost.release('plugin:update|check_update', { value: null }));

    // Later: the banner goes, and focus goes to the page's heading below it.
    await press('Later');
    await banner.waitFor({ state: 'detached' });
    assert.equal(await focused(), 'Library');

    // A failed install tried again: Try again and Restart wait, disabled; focus goes to the banner.
    const ready = await t.open({
      answers: { ...base, ...update(info({ ready: true })), [cmd('update', 'install_and_restart')]: { hold: true } },
    });
    const p = ready.page;
    const readyBanner = p.getByRole('region', { name: 'Launcher update: version 1.2.0' });
    await readyBanner.getByRole('button', { name: 'Restart to update' }).waitFor();
    await p.evaluate(() => {
      window.__fakeHost.emit('update:state', { type: 'update-state', state: 'installing', version: '1.2.0', error: null });
      window.__fakeHost.emit('update:state', { type: 'update-state', state: 'failed', version: null, error: 'io' });
    });
    await readyBanner.getByRole('button', { name: 'Try again' }).focus();
    await p.keyboard.press('Enter');
    await readyBanner.getByRole('button', { name: 'Try again' }).and(p.locator(':disabled')).waitFor();
    await p.waitForFunction(() => document.activeElement !== document.body, null, { polling: 50 });
    assert.equal(await p.evaluate(() => document.activeElement.matches('section[aria-labelledby]')), true);
    // Tab goes on from there, inside the banner.
    await p.keyboard.press('Tab');
    assert.equal(await p.evaluate(() => document.activeElement.textContent.trim()), "What's new");
  });

  test('the update banner says a failure in words, never its code word', async (t) => {
    const { page } = await t.open({ answers: { ...base, ...update(info({})) } });
    const banner = page.getByRole('region', { name: 'Launcher update: version 1.2.0' });
    await banner.getByRole('button', { name: 'Download update' }).waitFor();
    for (const [code, sentence] of [
      ['io', "The launcher couldn't save the update on this computer. Check that the disk has free space and try again."],
      ['untrusted', "The update isn't signed by Tarvel, so the launcher didn't use it. Try again later."],
      ['mismatch', "The download didn't match the signed update, so the launcher discarded it. Try again."],
    ]) {
      await page.evaluate((c) => {
        window.__fakeHost.emit('update:state', { type: 'update-state', state: 'downloading', version: '1.2.0', error: null });
        window.__fakeHost.emit('update:state', { type: 'update-state', state: 'failed', version: null, error: c });
      }, code);
      const line = banner.getByRole('alert');
      await line.filter({ hasText: sentence }).waitFor();
      assert.equal((await line.textContent()).trim(), sentence, code);
    }
  });

  test('the offline banner: offline mode, and the server out of reach', async (t) => {
    const mode = await t.open({
      answers: {
        ...base,
        [cmd('account', 'status')]: { value: { ...online, online: false, offlineMode: true } },
        [cmd('account', 'set_offline_mode')]: { value: online },
      },
    });
    const status = mode.page.locator('.note-banner').filter({ hasText: 'Offline mode is on.' });
    await status.waitFor();
    // Told in its own words, not the badge's, and its going too.
    await mode.page.locator('.tellings [role=status] > p').filter({ hasText: /^Offline mode is on\./ }).waitFor({ state: 'attached' });
    await mode.page.getByRole('button', { name: 'Go online' }).click();
    await status.waitFor({ state: 'detached' });
    await mode.page.locator('.tellings [role=status] > p').filter({ hasText: "You're back online." }).waitFor({ state: 'attached' });
    assert.deepEqual((await t.calls()).filter(([n]) => n === cmd('account', 'set_offline_mode')), [
      [cmd('account', 'set_offline_mode'), { on: false }],
    ]);

    const unreachable = { ...online, online: false, serverReachable: false };
    const threeHours = new Date(Date.now() - 3 * 3600 * 1000 - 60_000).toISOString();
    for (const [cachedAt, ending] of [
      [threeHours, 'what this computer saved 3 h ago.'],
      [undefined, 'what this computer saved.'],
    ]) {
      const answers = { ...base, [cmd('account', 'status')]: { value: unreachable } };
      if (cachedAt) answers[cmd('account', 'library')] = { value: { data: { items: [] }, offline: true, cachedAt } };
      const { page } = await t.open({ answers });
      const text = page.locator('.note-banner .note-banner-text');
      await text.waitFor();
      assert.ok((await text.textContent()).replace(/\s+/g, ' ').trim().endsWith(ending), ending);
      assert.equal(await page.locator('.note-banner').getByRole('button', { name: 'Try again' }).isEnabled(), true);
    }

    // The banner names the server that can't be reached; Tarvel ID only matters to someone signed in.
    for (const [status, heading] of [
      [{ ...online, signInReachable: false }, "Can't reach Tarvel ID right now."],
      [{ ...unreachable, signInReachable: false }, "Can't reach Tarvel or Tarvel ID right now."],
      [{ ...online, signedIn: false, person: null, signInReachable: false }, null],
    ]) {
      const { page } = await t.open({ answers: { ...base, [cmd('account', 'status')]: { value: status } } });
      if (heading === null) {
        // The library's sign-in panel shows once the status is in.
        await page.getByRole('button', { name: 'Sign in with Tarvel ID' }).waitFor();
        assert.equal(await page.locator('.note-banner .note-banner-text').count(), 0);
        continue;
      }
      const text = page.locator('.note-banner .note-banner-text');
      await text.waitFor();
      assert.equal(await text.locator('strong').textContent(), heading);
      await page.locator('.note-banner').getByRole('button', { name: 'Try again' }).click();
      await page.waitForFunction(() => window.__fakeHost.calls.some(([n]) => n === 'plugin:account|reconnect'));
    }
  });

  test('the frame in light and dark, wide and narrow, with the focus ring only from the keyboard', async (t) => {
    const answers = {
      ...base,
      ...update(info({})),
      [cmd('account', 'status')]: { value: { ...online, online: false, offlineMode: true } },
      [cmd('account', 'set_offline_mode')]: { error: { code: 'network', message: 'The network is down.' } },
      [cmd('downloads', 'queue')]: {
        value: [{ id: 1, kind: 'install', gameSlug: 'hollow-pines', status: 'running', progress: null }],
      },
    };
    for (const [scheme, viewport, name] of [
      ['light', { width: 1100, height: 720 }, 'frame-light'],
      ['dark', { width: 1100, height: 720 }, 'frame-dark'],
      ['light', { width: 640, height: 480 }, 'frame-narrow'],
    ]) {
      const { page } = await t.open({
        answers: { ...answers, [cmd('settings', 'get_settings')]: { value: { theme: scheme } } },
        viewport,
      });
      await t.waitForTheme(scheme);
      await page.getByRole('button', { name: 'Go online' }).click();
      await page.waitForFunction(() => window.__fakeHost.listening('download:state') === 1);
      await page.waitForFunction(() => window.__fakeHost.calls.some(([n]) => n === 'plugin:downloads|queue'));
      await page.evaluate(() =>
        window.__fakeHost.emit('download:state', { gameSlug: 'hollow-pines', state: 'done', error: null }),
      );
      await page.locator('.toast').nth(1).waitFor();
      await page.evaluate(() => document.fonts.ready);
      await t.shot(name, page);
      if (viewport.width < 700) {
        const nav = await page.getByRole('navigation').boundingBox();
        const main = await page.locator('main').boundingBox();
        assert.ok(nav.y + nav.height <= main.y + 1, 'the navigation sits above the page');
      }
    }

    const { page } = await t.open({ answers });
    const later = page.getByRole('button', { name: 'Later' });
    await later.waitFor();
    const outline = () => page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    await page.getByRole('button', { name: "What's new" }).click();
    assert.equal(await outline(), 'none');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Download update');
    assert.equal(await outline(), 'solid');
  });
}
