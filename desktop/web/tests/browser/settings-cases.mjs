// The settings page in the browser: saves of the changed members, folders, updates and the account card.
import assert from 'node:assert/strict';
import { base, online } from './frame-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;

const record = (theme = 'light') => ({
  schemaVersion: 1,
  theme,
  libraryDir: null,
  updateChannel: 'stable',
  checkForUpdates: true,
  downloadLimitKib: null,
  downloadConnections: 4,
  closeToTray: false,
  account: { deviceName: 'desk' },
  gameOptions: { 'hollow-pines': { extraArgs: '-x' } },
  somethingNew: [1, 2],
});

const folders = [
  { path: '/home/u/Games', isDefault: true, availableBytes: 120e9, totalBytes: 500e9, games: 3, key: '/home/u/Games' },
  { path: '/mnt/big', isDefault: false, availableBytes: null, totalBytes: null, games: 1, key: '/mnt/big' },
];

export const answers = (theme = 'light', extra = {}) => ({
  ...base,
  [cmd('settings', 'get_settings')]: { value: record(theme) },
  [cmd('settings', 'ping')]: { value: { area: 'settings', version: '0.1.0' } },
  [cmd('account', 'status')]: { value: online },
  [cmd('downloads', 'list_libraries')]: { value: folders },
  ...extra,
});

const describedBy = (locator) =>
  locator.evaluate((e) => e.getAttribute('aria-describedby').split(' ').map((id) => document.getElementById(id).textContent).join(' '));

export function registerSettingsCases(test) {
  test('settings save the changed members; the theme follows only the change event', async (t) => {
    const { page: p } = await t.open({
      path: '#/settings',
      answers: answers('light', {
        [cmd('settings', 'set_settings')]: { value: { ...record('light'), theme: 'dark' } },
        [cmd('settings', 'open_external')]: { value: null },
      }),
    });
    const dark = p.getByRole('radio', { name: 'Dark' });
    await p.waitForFunction(() => !document.querySelector('input[type=radio]').disabled);
    await dark.check();
    await p.waitForFunction(() => window.__fakeHost.calls.some(([n]) => n === 'plugin:settings|set_settings'));
    assert.deepEqual((await t.calls()).filter(([n]) => n === cmd('settings', 'set_settings')), [
      [cmd('settings', 'set_settings'), { changes: { theme: 'dark' } }],
    ]);
    assert.equal(await p.evaluate(() => document.documentElement.dataset.theme), 'light');
    await p.evaluate(() => {
      window.__fakeHost.answers['plugin:settings|get_settings'].value.theme = 'dark';
      window.__fakeHost.emit('settings:changed', { type: 'settings-changed' });
    });
    await t.waitForTheme('dark');

    await p.getByRole('button', { name: 'Export or delete my data (opens in your browser)' }).click();
    await p.waitForFunction(() => window.__fakeHost.calls.some(([n]) => n === 'plugin:settings|open_external'));
    assert.deepEqual((await t.calls()).filter(([n]) => n === cmd('settings', 'open_external')), [
      [cmd('settings', 'open_external'), { url: 'https://tarvel.games/account/privacy' }],
    ]);

    const refused = await t.open({
      path: '#/settings',
      answers: answers('light', { [cmd('settings', 'set_settings')]: { error: 'settings file: disk full' } }),
    });
    await refused.page.waitForFunction(() => !document.querySelector('input[type=radio]').disabled);
    await refused.page.getByRole('radio', { name: 'Dark' }).click();
    await refused.page.locator('.toast').getByText("Couldn't save the theme. settings file: disk full").waitFor();
    await refused.page.waitForFunction(() => document.querySelector('input[type=radio][value=light]').checked);
    assert.equal(await refused.page.getByRole('radio', { name: 'Dark' }).isChecked(), false);

    const held = await t.open({ path: '#/settings', answers: answers('light', { [cmd('settings', 'get_settings')]: { hold: true } }) });
    await held.page.getByRole('button', { name: 'Check now' }).waitFor();
    for (const control of [
      held.page.getByRole('radio', { name: 'Light' }),
      held.page.getByLabel('Update channel'),
      held.page.getByRole('checkbox', { name: 'Check for updates automatically' }),
      held.page.getByRole('checkbox', { name: 'Keep running in the background when I close the window' }),
    ]) {
      assert.equal(await control.isDisabled(), true);
    }
    assert.equal(await held.page.getByRole('button', { name: 'Check now' }).isEnabled(), true);
  });

  test('a change made while the last save is held stands, and the next save carries both', async (t) => {
    const { page: p } = await t.open({
      path: '#/settings',
      answers: answers('light', { [cmd('settings', 'set_settings')]: { hold: true } }),
    });
    const saves = async () =>
      (await t.calls()).filter(([n]) => n === cmd('settings', 'set_settings')).map(([, a]) => a.changes);
    // The launcher lays what it is sent over its record, answers that and says that the settings changed.
    const release = (saved) =>
      p.evaluate((r) => {
        const host = window.__fakeHost;
        host.answers['plugin:settings|get_settings'] = { value: r };
        host.release('plugin:settings|set_settings', { value: r });
        host.emit('settings:changed', { type: 'settings-changed' });
      }, saved);
    const dark = p.getByRole('radio', { name: 'Dark' });
    const background = p.getByRole('checkbox', { name: 'Keep running in the background when I close the window' });
    await p.waitForFunction(() => !document.querySelector('input[type=radio]').disabled);
    await dark.check();
    await p.waitForFunction(() => window.__fakeHost.held('plugin:settings|set_settings'));
    await background.check();

    await release({ ...record('light'), theme: 'dark' });
    await p.waitForFunction(() => window.__fakeHost.calls.filter(([n]) => n === 'plugin:settings|set_settings').length === 2);
    const both = { ...record('light'), theme: 'dark', closeToTray: true };
    assert.deepEqual(await saves(), [{ theme: 'dark' }, { closeToTray: true }]);
    assert.equal(await dark.isChecked(), true);
    assert.equal(await background.isChecked(), true);

    await release(both);
    await t.waitForTheme('dark');
    assert.equal(await dark.isChecked(), true);
    assert.equal(await background.isChecked(), true);
    assert.equal((await saves()).length, 2);
  });

  test('install folders: reasons to stay, adding and its errors', async (t) => {
    const { page: p } = await t.open({
      path: '#/settings',
      answers: answers('light', { [cmd('downloads', 'add_library')]: { error: { code: 'library', message: 'the library folder must be an absolute path' } } }),
    });
    const keep = p.getByRole('button', { name: 'Remove /home/u/Games' });
    await keep.waitFor();
    assert.equal(await keep.isDisabled(), true);
    assert.equal(await describedBy(keep), 'New games go here, so it stays.');
    const big = p.getByRole('button', { name: 'Remove /mnt/big' });
    assert.equal(await describedBy(big), 'It has 1 game in it.');
    const entry = p.locator('.libs li').nth(1);
    assert.equal(await entry.locator('.small').textContent(), 'Free space unknown · 1 game');
    assert.equal(await entry.locator('.meter').count(), 0);
    assert.equal(await p.locator('.libs li').nth(0).locator('.meter').count(), 1);

    const field = p.getByLabel('Add a folder');
    await field.fill('   ');
    await field.press('Enter');
    await p.getByText('Enter the full path of a folder, for example /home/you/Games.').waitFor();
    assert.equal((await t.calls()).filter(([n]) => n === cmd('downloads', 'add_library')).length, 0);
    await field.fill('games');
    await p.getByRole('button', { name: 'Add folder' }).click();
    await p.getByText('the library folder must be an absolute path').waitFor();
    assert.equal(await field.inputValue(), 'games');
    assert.deepEqual((await t.calls()).filter(([n]) => n === cmd('downloads', 'add_library')), [[cmd('downloads', 'add_library'), { path: 'games' }]]);
    await t.shot('settings-folders-light');
  });

  test('checking for updates', async (t) => {
    for (const [answer, result] of [
      [{ value: null }, 'You have the latest version.'],
      [{ value: { version: '1.2.0' } }, 'Version 1.2.0 is available.'],
      [{ error: { code: 'offline-mode', message: 'Offline mode is on.' } }, "Couldn't check: you're offline."],
      // The update's own words are for the log; the line says what happened and what to do.
      [
        { error: { code: 'untrusted', message: "the update isn't signed by a trusted key: signature does not verify" } },
        "Couldn't check for updates. The update isn't signed by Tarvel, so the launcher didn't use it. Try again later.",
      ],
    ]) {
      const { page: p } = await t.open({ path: '#/settings', answers: answers('light', { [cmd('update', 'check_update')]: answer }) });
      await p.getByText('You have version 0.1.0.').waitFor();
      await p.getByRole('button', { name: 'Check now' }).click();
      await p.locator('main').getByRole('status').filter({ hasText: result }).waitFor();
      // Shown in place, and told.
      await p.locator('[aria-live] > p').filter({ hasText: result }).waitFor({ state: 'attached' });
    }
  });

  test('the settings page in light and dark, signed in and out', async (t) => {
    const inside = await t.open({ path: '#/settings', answers: answers() });
    await inside.page.getByText('Signed in with Tarvel ID.').waitFor();
    await inside.page.locator('.libs li').nth(1).waitFor();
    const out = await t.open({ path: '#/settings', answers: answers('light', { [cmd('account', 'status')]: { value: { ...online, signedIn: false, person: null } } }) });
    await out.page.getByRole('button', { name: 'Sign in with Tarvel ID' }).waitFor();
    for (const theme of ['light', 'dark']) {
      await t.switchTheme(theme, inside.page);
      await t.switchTheme(theme, out.page);
      for (const width of [1100, 600]) {
        await inside.page.setViewportSize({ width, height: 720 });
        await out.page.setViewportSize({ width, height: 720 });
        await t.shot(`settings-signed-in-${theme}-${width}`, inside.page);
        await t.shot(`settings-signed-out-${theme}-${width}`, out.page);
      }
    }
  });
}
