import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  accountApi,
  accountEvents,
  downloadsApi,
  eventNames,
  invokePlugin,
  listenEvent,
  pingPlugin,
  playApi,
  settingsApi,
  updateApi,
  updateCommands,
} from './bridge';
import { setTransport } from './transport';
import { FakeTransport } from '../../test/fake-transport';
import type { Settings } from './records';

let host: FakeTransport;
beforeEach(() => {
  host = new FakeTransport();
  setTransport(host);
});
afterEach(() => setTransport(null));

const settings = { schemaVersion: 1, theme: 'dark' } as unknown as Settings;
const options = { extraArgs: '-x', env: { A: '1' }, skipCloudSaves: false };
const updateSettings = { checkForUpdates: true, channel: 'beta' as const };

// Each method, the call it makes, and the exact command and argument object it must send.
const commands: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ['settings.ping', () => settingsApi.ping(), 'plugin:settings|ping', {}],
  ['settings.get', () => settingsApi.get(), 'plugin:settings|get_settings', {}],
  ['settings.set', () => settingsApi.set(settings), 'plugin:settings|set_settings', { settings }],
  ['settings.change', () => settingsApi.change({ theme: 'dark' }), 'plugin:settings|set_settings', { changes: { theme: 'dark' } }],
  ['settings.libraryDir', () => settingsApi.libraryDir(), 'plugin:settings|library_dir', {}],
  ['settings.openExternal', () => settingsApi.openExternal('https://x.test/'), 'plugin:settings|open_external', { url: 'https://x.test/' }],

  ['downloads.ping', () => downloadsApi.ping(), 'plugin:downloads|ping', {}],
  ['downloads.listLibraries', () => downloadsApi.listLibraries(), 'plugin:downloads|list_libraries', {}],
  ['downloads.addLibrary', () => downloadsApi.addLibrary('/g'), 'plugin:downloads|add_library', { path: '/g' }],
  ['downloads.removeLibrary', () => downloadsApi.removeLibrary('/g'), 'plugin:downloads|remove_library', { path: '/g' }],
  ['downloads.installedGames', () => downloadsApi.installedGames(), 'plugin:downloads|installed_games', {}],
  ['downloads.queue', () => downloadsApi.queue(), 'plugin:downloads|queue', {}],
  ['downloads.rollingBack', () => downloadsApi.rollingBack(), 'plugin:downloads|rolling_back', {}],
  ['downloads.enqueueInstall slug only', () => downloadsApi.enqueueInstall('a'), 'plugin:downloads|enqueue_install', { gameSlug: 'a', library: null, channel: null }],
  ['downloads.enqueueInstall full', () => downloadsApi.enqueueInstall('a', '/g', 'beta'), 'plugin:downloads|enqueue_install', { gameSlug: 'a', library: '/g', channel: 'beta' }],
  ['downloads.enqueueUpdate slug only', () => downloadsApi.enqueueUpdate('a'), 'plugin:downloads|enqueue_update', { gameSlug: 'a', channel: null }],
  ['downloads.enqueueUpdate channel', () => downloadsApi.enqueueUpdate('a', 'internal'), 'plugin:downloads|enqueue_update', { gameSlug: 'a', channel: 'internal' }],
  ['downloads.enqueueRepair', () => downloadsApi.enqueueRepair('a'), 'plugin:downloads|enqueue_repair', { gameSlug: 'a' }],
  ['downloads.enqueueUninstall', () => downloadsApi.enqueueUninstall('a'), 'plugin:downloads|enqueue_uninstall', { gameSlug: 'a' }],
  ['downloads.pause', () => downloadsApi.pause(3), 'plugin:downloads|pause', { id: 3 }],
  ['downloads.resume', () => downloadsApi.resume(3), 'plugin:downloads|resume', { id: 3 }],
  ['downloads.cancel', () => downloadsApi.cancel(3), 'plugin:downloads|cancel', { id: 3 }],
  ['downloads.moveJob', () => downloadsApi.moveJob(3, 0), 'plugin:downloads|move_job', { id: 3, position: 0 }],
  ['downloads.setBandwidthLimit', () => downloadsApi.setBandwidthLimit(512), 'plugin:downloads|set_bandwidth_limit', { kibPerSecond: 512 }],
  ['downloads.setBandwidthLimit none', () => downloadsApi.setBandwidthLimit(null), 'plugin:downloads|set_bandwidth_limit', { kibPerSecond: null }],

  ['play.ping', () => playApi.ping(), 'plugin:play|ping', {}],
  ['play.launch', () => playApi.launch('a'), 'plugin:play|launch', { gameSlug: 'a' }],
  ['play.playNow', () => playApi.playNow('a'), 'plugin:play|play_now', { gameSlug: 'a' }],
  ['play.running', () => playApi.running(), 'plugin:play|running', {}],
  ['play.forceStop', () => playApi.forceStop('a', true), 'plugin:play|force_stop', { gameSlug: 'a', confirm: true }],
  ['play.getLaunchOptions', () => playApi.getLaunchOptions('a'), 'plugin:play|get_launch_options', { gameSlug: 'a' }],
  ['play.setLaunchOptions', () => playApi.setLaunchOptions('a', options), 'plugin:play|set_launch_options', { gameSlug: 'a', options }],
  ['play.playtime', () => playApi.playtime('a'), 'plugin:play|playtime', { gameSlug: 'a' }],
  ['play.savesStatus', () => playApi.savesStatus('a'), 'plugin:play|saves_status', { gameSlug: 'a' }],
  ['play.resolveConflict', () => playApi.resolveConflict('a', 'keep_both'), 'plugin:play|resolve_conflict', { gameSlug: 'a', resolution: 'keep_both' }],
  ['play.saveBackups', () => playApi.saveBackups('a'), 'plugin:play|save_backups', { gameSlug: 'a' }],
  ['play.restoreBackup', () => playApi.restoreBackup('a', 'b1'), 'plugin:play|restore_backup', { gameSlug: 'a', backupId: 'b1' }],
  ['play.giveUpRestore', () => playApi.giveUpRestore('a'), 'plugin:play|give_up_restore', { gameSlug: 'a' }],
  ['play.news', () => playApi.news('a'), 'plugin:play|news', { gameSlug: 'a' }],
  ['play.markNewsRead ids', () => playApi.markNewsRead('a', ['n1']), 'plugin:play|mark_news_read', { gameSlug: 'a', ids: ['n1'] }],
  ['play.markNewsRead all', () => playApi.markNewsRead('a'), 'plugin:play|mark_news_read', { gameSlug: 'a' }],

  ['update.ping', () => updateApi.ping(), 'plugin:update|ping', {}],
  ['update.status', () => updateApi.status(), 'plugin:update|update_status', {}],
  ['update.check', () => updateApi.check(), 'plugin:update|check_update', {}],
  ['update.download', () => updateApi.download(), 'plugin:update|download_update', {}],
  ['update.cancelDownload', () => updateApi.cancelDownload(), 'plugin:update|cancel_update_download', {}],
  ['update.installAndRestart default', () => updateApi.installAndRestart(), 'plugin:update|install_and_restart', { force: false }],
  ['update.installAndRestart force', () => updateApi.installAndRestart(true), 'plugin:update|install_and_restart', { force: true }],
  ['update.getSettings', () => updateApi.getSettings(), 'plugin:update|get_update_settings', {}],
  ['update.setSettings', () => updateApi.setSettings(updateSettings), 'plugin:update|set_update_settings', { settings: updateSettings }],
  ['updateCommands.status', () => updateCommands.status(), 'plugin:update|update_status', {}],
  ['updateCommands.check', () => updateCommands.check(), 'plugin:update|check_update', {}],
  ['updateCommands.download', () => updateCommands.download(), 'plugin:update|download_update', {}],
  ['updateCommands.cancelDownload', () => updateCommands.cancelDownload(), 'plugin:update|cancel_update_download', {}],
  ['updateCommands.installAndRestart', () => updateCommands.installAndRestart(), 'plugin:update|install_and_restart', { force: false }],

  ['account.ping', () => accountEvents.ping(), 'plugin:account|ping', {}],
  ['account.signIn', () => accountApi.signIn(), 'plugin:account|sign_in', {}],
  ['account.cancelSignIn', () => accountApi.cancelSignIn(), 'plugin:account|cancel_sign_in', {}],
  ['account.reconnect', () => accountApi.reconnect(), 'plugin:account|reconnect', {}],
  ['account.signOut', () => accountApi.signOut(), 'plugin:account|sign_out', {}],
  ['account.status', () => accountApi.status(), 'plugin:account|status', {}],
  ['account.setOfflineMode', () => accountApi.setOfflineMode(true), 'plugin:account|set_offline_mode', { on: true }],
  ['account.me', () => accountApi.me(), 'plugin:account|me', {}],
  ['account.storeGames first page', () => accountApi.storeGames(), 'plugin:account|store_games', { cursor: null }],
  ['account.storeGames cursor', () => accountApi.storeGames('c2'), 'plugin:account|store_games', { cursor: 'c2' }],
  ['account.game', () => accountApi.game('a'), 'plugin:account|game', { slug: 'a' }],
  ['account.news first page', () => accountApi.news('a'), 'plugin:account|news', { slug: 'a', cursor: null }],
  ['account.news cursor', () => accountApi.news('a', 'c2'), 'plugin:account|news', { slug: 'a', cursor: 'c2' }],
  ['account.library', () => accountApi.library(), 'plugin:account|library', {}],
  ['account.claim', () => accountApi.claim('a'), 'plugin:account|claim', { slug: 'a' }],
];

describe('commands', () => {
  it.each(commands)('%s', async (_label, call, name, args) => {
    await call();
    expect(host.calls).toEqual([[name, args]]);
    // Keys sent as null must be present, not left out.
    expect(Object.keys(host.calls[0]![1]).sort()).toEqual(Object.keys(args).sort());
  });

  it('covers every command method of every api object', () => {
    const objects = { settingsApi, downloadsApi, playApi, updateApi, updateCommands, accountApi, accountEvents };
    const tested = new Set(commands.map(([label]) => label.split(' ')[0]));
    const prefixes: Record<string, string> = {
      settingsApi: 'settings', downloadsApi: 'downloads', playApi: 'play', updateApi: 'update',
      updateCommands: 'updateCommands', accountApi: 'account', accountEvents: 'account',
    };
    for (const [objName, obj] of Object.entries(objects)) {
      for (const method of Object.keys(obj)) {
        if (method.startsWith('on')) continue;
        expect(tested, `${objName}.${method}`).toContain(`${prefixes[objName]}.${method}`);
      }
    }
  });

  it('hands back the answer unchanged and passes a rejection through', async () => {
    const record = { area: 'settings', version: '0.1.0' };
    host.answers.set('plugin:settings|ping', () => record);
    await expect(pingPlugin('settings')).resolves.toBe(record);

    const failure = { code: 'busy', message: 'A game is running.' };
    host.answers.set('plugin:update|install_and_restart', () => {
      throw failure;
    });
    await expect(updateApi.installAndRestart()).rejects.toBe(failure);
  });

  it('sends an empty object when no arguments are given', async () => {
    await invokePlugin('downloads', 'queue');
    expect(host.calls).toEqual([['plugin:downloads|queue', {}]]);
  });

  it('rejects with a plain text when no host was injected', async () => {
    setTransport(null);
    await expect(settingsApi.get()).rejects.toBeTypeOf('string');
  });
});

// Each event method and the event name it subscribes to.
const events: [string, (cb: (p: unknown) => void) => Promise<() => void>, string][] = [
  ['settings.onChanged', (cb) => settingsApi.onChanged(cb), 'settings:changed'],
  ['downloads.onProgress', (cb) => downloadsApi.onProgress(cb), 'download:progress'],
  ['downloads.onState', (cb) => downloadsApi.onState(cb), 'download:state'],
  ['downloads.onRollingBack', (cb) => downloadsApi.onRollingBack(cb), 'download:rolling-back'],
  ['play.onState', (cb) => playApi.onState(cb), 'play:state'],
  ['play.onSaves', (cb) => playApi.onSaves(cb), 'play:saves'],
  ['play.onSaveConflict', (cb) => playApi.onSaveConflict(cb), 'play:save-conflict'],
  ['play.onSession', (cb) => playApi.onSession(cb), 'play:session'],
  ['play.onSaveDownload', (cb) => playApi.onSaveDownload(cb), 'play:save-download'],
  ['update.onState', (cb) => updateApi.onState(cb), 'update:state'],
  ['update.onProgress', (cb) => updateApi.onProgress(cb), 'update:progress'],
  ['updateCommands.onProgress', (cb) => updateCommands.onProgress(cb), 'update:progress'],
  ['account.onState', (cb) => accountEvents.onState(cb), 'account:state'],
  ['account.onDeepLink', (cb) => accountEvents.onDeepLink(cb), 'deep-link:open'],
];

describe('events', () => {
  it.each(events)('%s delivers the payload of its event only', async (_label, subscribe, name) => {
    const got: unknown[] = [];
    await subscribe((p) => got.push(p));
    host.emit('some:other-event', { n: 0 });
    host.emit(name, { n: 1 });
    expect(got).toEqual([{ n: 1 }]);
  });

  it('maps core event tags to event names', () => {
    expect(eventNames).toEqual({
      'download-progress': 'download:progress',
      'download-state': 'download:state',
      'account-state': 'account:state',
      'play-state': 'play:state',
      'update-state': 'update:state',
      'settings-changed': 'settings:changed',
      'deep-link': 'deep-link:open',
      'rolling-back': 'download:rolling-back',
    });
  });

  it('unsubscribing stops that subscription only and tells the host', async () => {
    const first: unknown[] = [];
    const second: unknown[] = [];
    const stopFirst = await listenEvent('play:state', (p) => first.push(p));
    await listenEvent('play:state', (p) => second.push(p));
    host.emit('play:state', 1);
    stopFirst();
    host.emit('play:state', 2);
    expect(first).toEqual([1]);
    expect(second).toEqual([1, 2]);
    expect(host.unlistened).toEqual(['play:state']);
  });

  it('a refused subscription rejects and never calls back', async () => {
    host.refuseListen.add('update:state');
    const got: unknown[] = [];
    await expect(updateApi.onState((p) => got.push(p))).rejects.toMatch(/not allowed/);
    host.emit('update:state', {});
    expect(got).toEqual([]);
  });
});
