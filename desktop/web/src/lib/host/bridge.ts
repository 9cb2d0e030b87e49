// The page's only way to the native side: one method per command, one `on…` per event.
// No state, no retries, no time-outs: every method hands back the host's promise unchanged.
import { transportInvoke, transportListen } from './transport';
import type * as R from './records';

/** Drops the subscription; the host's promise of that, if any, never rejects. */
export type Unlisten = () => void | Promise<void>;
export type Args = Record<string, unknown>;

export function invokePlugin<T = unknown>(plugin: R.PluginName, command: string, args?: Args): Promise<T> {
  return transportInvoke(`plugin:${plugin}|${command}`, args ?? {}) as Promise<T>;
}

/** Subscribes for events from any source; the callback gets only the event's payload. */
export function listenEvent<T = unknown>(name: string, callback: (payload: T) => void): Promise<Unlisten> {
  return transportListen(name, (payload) => callback(payload as T));
}

export function pingPlugin(plugin: R.PluginName): Promise<R.PingReply> {
  return invokePlugin<R.PingReply>(plugin, 'ping');
}

/** Core event tag to the event name it reaches the page under. */
export const eventNames = Object.freeze({
  'download-progress': 'download:progress',
  'download-state': 'download:state',
  'account-state': 'account:state',
  'play-state': 'play:state',
  'update-state': 'update:state',
  'settings-changed': 'settings:changed',
  'deep-link': 'deep-link:open',
  'rolling-back': 'download:rolling-back',
} as const);

type Callback<T> = (payload: T) => void;

export const settingsApi = Object.freeze({
  ping: () => pingPlugin('settings'),
  get: () => invokePlugin<R.Settings>('settings', 'get_settings'),
  set: (settings: R.Settings) => invokePlugin<R.Settings>('settings', 'set_settings', { settings }),
  /** Lays the changed members over the launcher's live record; answers the record saved. */
  change: (changes: Partial<R.Settings>) => invokePlugin<R.Settings>('settings', 'set_settings', { changes }),
  libraryDir: () => invokePlugin<string>('settings', 'library_dir'),
  openExternal: (url: string) => invokePlugin<void>('settings', 'open_external', { url }),
  onChanged: (cb: Callback<R.SettingsChangedEvent>) => listenEvent(eventNames['settings-changed'], cb),
});

export const downloadsApi = Object.freeze({
  ping: () => pingPlugin('downloads'),
  listLibraries: () => invokePlugin<R.LibraryInfo[]>('downloads', 'list_libraries'),
  addLibrary: (path: string) => invokePlugin<R.LibraryInfo[]>('downloads', 'add_library', { path }),
  removeLibrary: (path: string) => invokePlugin<R.LibraryInfo[]>('downloads', 'remove_library', { path }),
  installedGames: () => invokePlugin<R.InstalledGame[]>('downloads', 'installed_games'),
  queue: () => invokePlugin<R.Job[]>('downloads', 'queue'),
  rollingBack: () => invokePlugin<string[]>('downloads', 'rolling_back'),
  enqueueInstall: (gameSlug: string, library?: string | null, channel?: R.Channel | null) =>
    invokePlugin<R.Job>('downloads', 'enqueue_install', {
      gameSlug,
      library: library ?? null,
      channel: channel ?? null,
    }),
  enqueueUpdate: (gameSlug: string, channel?: R.Channel | null) =>
    invokePlugin<R.Job>('downloads', 'enqueue_update', { gameSlug, channel: channel ?? null }),
  enqueueRepair: (gameSlug: string) => invokePlugin<R.Job>('downloads', 'enqueue_repair', { gameSlug }),
  enqueueUninstall: (gameSlug: string) => invokePlugin<R.Job>('downloads', 'enqueue_uninstall', { gameSlug }),
  pause: (id: number) => invokePlugin<void>('downloads', 'pause', { id }),
  resume: (id: number) => invokePlugin<void>('downloads', 'resume', { id }),
  cancel: (id: number) => invokePlugin<void>('downloads', 'cancel', { id }),
  moveJob: (id: number, position: number) => invokePlugin<void>('downloads', 'move_job', { id, position }),
  setBandwidthLimit: (kibPerSecond: number | null) =>
    invokePlugin<void>('downloads', 'set_bandwidth_limit', { kibPerSecond: kibPerSecond ?? null }),
  onProgress: (cb: Callback<R.DownloadProgressEvent>) => listenEvent(eventNames['download-progress'], cb),
  onState: (cb: Callback<R.DownloadStateEvent>) => listenEvent(eventNames['download-state'], cb),
  onRollingBack: (cb: Callback<R.RollingBackEvent>) => listenEvent(eventNames['rolling-back'], cb),
});

export const playApi = Object.freeze({
  ping: () => pingPlugin('play'),
  launch: (gameSlug: string) => invokePlugin<R.LaunchResult>('play', 'launch', { gameSlug }),
  /** Tells the launch under way to start the game without waiting for the store; false when none is. */
  playNow: (gameSlug: string) => invokePlugin<boolean>('play', 'play_now', { gameSlug }),
  running: () => invokePlugin<R.RunningGame[]>('play', 'running'),
  forceStop: (gameSlug: string, confirm: boolean) => invokePlugin<void>('play', 'force_stop', { gameSlug, confirm }),
  getLaunchOptions: (gameSlug: string) => invokePlugin<R.LaunchOptions>('play', 'get_launch_options', { gameSlug }),
  setLaunchOptions: (gameSlug: string, options: R.LaunchOptions) =>
    invokePlugin<void>('play', 'set_launch_options', { gameSlug, options }),
  playtime: (gameSlug: string) => invokePlugin<R.PlaytimeView>('play', 'playtime', { gameSlug }),
  savesStatus: (gameSlug: string) => invokePlugin<R.SavesStatus>('play', 'saves_status', { gameSlug }),
  resolveConflict: (gameSlug: string, resolution: R.ConflictResolution) =>
    invokePlugin<R.SyncOutcome>('play', 'resolve_conflict', { gameSlug, resolution }),
  saveBackups: (gameSlug: string) => invokePlugin<R.SaveBackup[]>('play', 'save_backups', { gameSlug }),
  restoreBackup: (gameSlug: string, backupId: string) =>
    invokePlugin<void>('play', 'restore_backup', { gameSlug, backupId }),
  giveUpRestore: (gameSlug: string) => invokePlugin<void>('play', 'give_up_restore', { gameSlug }),
  news: (gameSlug: string) => invokePlugin<R.GameNews>('play', 'news', { gameSlug }),
  // Without ids the native side marks every stored post read, so the key is left out then.
  markNewsRead: (gameSlug: string, ids?: string[]) =>
    invokePlugin<number>('play', 'mark_news_read', ids === undefined ? { gameSlug } : { gameSlug, ids }),
  onState: (cb: Callback<R.PlayStateEvent>) => listenEvent(eventNames['play-state'], cb),
  onSaves: (cb: Callback<R.PlaySavesEvent>) => listenEvent('play:saves', cb),
  onSaveConflict: (cb: Callback<R.PlaySaveConflictEvent>) => listenEvent('play:save-conflict', cb),
  onSession: (cb: Callback<R.PlaySessionEvent>) => listenEvent('play:session', cb),
  onSaveDownload: (cb: Callback<R.PlaySaveDownloadEvent>) => listenEvent('play:save-download', cb),
});

const updateStatus = () => invokePlugin<R.UpdateStatus>('update', 'update_status');
const checkUpdate = () => invokePlugin<R.UpdateInfo | null>('update', 'check_update');
const downloadUpdate = () => invokePlugin<R.UpdateInfo>('update', 'download_update');
const cancelUpdateDownload = () => invokePlugin<void>('update', 'cancel_update_download');
const installAndRestart = (force?: boolean) => invokePlugin<void>('update', 'install_and_restart', { force: force ?? false });
const onUpdateProgress = (cb: Callback<R.UpdateProgress>) => listenEvent('update:progress', cb);

export const updateApi = Object.freeze({
  ping: () => pingPlugin('update'),
  status: updateStatus,
  check: checkUpdate,
  download: downloadUpdate,
  cancelDownload: cancelUpdateDownload,
  installAndRestart,
  getSettings: () => invokePlugin<R.UpdateSettings>('update', 'get_update_settings'),
  setSettings: (settings: R.UpdateSettings) => invokePlugin<R.UpdateSettings>('update', 'set_update_settings', { settings }),
  onState: (cb: Callback<R.UpdateStateEvent>) => listenEvent(eventNames['update-state'], cb),
  onProgress: onUpdateProgress,
});

/** The part of `updateApi` the state store and the update banner use. */
export const updateCommands = Object.freeze({
  status: updateStatus,
  check: checkUpdate,
  download: downloadUpdate,
  cancelDownload: cancelUpdateDownload,
  installAndRestart,
  onProgress: onUpdateProgress,
});

export const accountEvents = Object.freeze({
  ping: () => pingPlugin('account'),
  onState: (cb: Callback<R.AccountStateEvent>) => listenEvent(eventNames['account-state'], cb),
  onDeepLink: (cb: Callback<R.DeepLinkEvent>) => listenEvent(eventNames['deep-link'], cb),
});

export const accountApi = Object.freeze({
  signIn: () => invokePlugin<R.Person>('account', 'sign_in'),
  cancelSignIn: () => invokePlugin<void>('account', 'cancel_sign_in'),
  signOut: () => invokePlugin<void>('account', 'sign_out'),
  status: () => invokePlugin<R.AccountStatus>('account', 'status'),
  reconnect: () => invokePlugin<R.AccountStatus>('account', 'reconnect'),
  setOfflineMode: (on: boolean) => invokePlugin<R.AccountStatus>('account', 'set_offline_mode', { on }),
  me: () => invokePlugin<R.Cached<R.Me>>('account', 'me'),
  storeGames: (cursor?: string | null) =>
    invokePlugin<R.Cached<R.Page<R.GameSummary>>>('account', 'store_games', { cursor: cursor ?? null }),
  game: (slug: string) => invokePlugin<R.Cached<R.GameDetail>>('account', 'game', { slug }),
  news: (slug: string, cursor?: string | null) =>
    invokePlugin<R.Cached<R.Page<R.NewsPost>>>('account', 'news', { slug, cursor: cursor ?? null }),
  library: () => invokePlugin<R.Cached<R.LibraryResponse>>('account', 'library'),
  claim: (slug: string) => invokePlugin<R.OwnershipResponse>('account', 'claim', { slug }),
});
