// The JSON records the native side answers with and sends in events, as the page reads them.
// Members the page never reads are still listed where the native side always sends them, so a
// view can rely on their presence; everything arrives as plain JSON.

export type PluginName = 'account' | 'downloads' | 'play' | 'settings' | 'update';
export type PlatformId = 'windows-x64' | 'linux-x64' | 'macos-arm64' | 'macos-x64';
export type Channel = 'stable' | 'beta' | 'internal';
/** An RFC 3339 time text. */
export type TimeText = string;

/** The rejection of a failing command of the account, downloads, play and update plugins. */
export interface CommandError {
  code: string;
  message: string;
}

export interface PingReply {
  area: string;
  version: string;
}

// ---- settings ----

export type Theme = 'system' | 'light' | 'dark';

export interface Settings {
  schemaVersion: number;
  theme: Theme;
  libraryDir: string | null;
  updateChannel: 'stable' | 'beta';
  checkForUpdates: boolean;
  downloadLimitKib: number | null;
  downloadConnections: number;
  closeToTray: boolean;
  /** The "account" and "gameOptions" sections and keys this page does not know travel along. */
  [key: string]: unknown;
}

// ---- events of the core (tagged by `type`) ----

export interface SettingsChangedEvent {
  type: 'settings-changed';
}
export interface DeepLinkEvent {
  type: 'deep-link';
  url: string;
}
export interface AccountStateEvent {
  type: 'account-state';
  signedIn: boolean;
  name: string | null;
  /** Why the launcher signed the person out by itself (Tarvel ID ended the sign-in); said once. */
  signedOutBecause?: string | null;
}

// ---- store records ----

export type PriceModel = 'free' | 'test-paid' | 'other';
export interface Price {
  model: PriceModel;
  display: string;
}

export interface GameSummary {
  id: string;
  slug: string;
  title: string;
  short: string;
  capsuleUrl: string | null;
  iconUrl: string | null;
  platforms: string[];
  price: Price;
  releasedAt: TimeText | null;
}

export type MediaKind = 'screenshot' | 'trailer' | 'capsule' | 'icon' | 'other';
export interface Media {
  id: string;
  kind: MediaKind;
  url: string;
  altText: string;
  captionsUrl: string | null;
}

export interface AgeRating {
  system: string;
  rating: number;
  descriptors: string[];
}

export interface Requirements {
  os: string;
  cpu: string;
  memoryMb: number;
  gpu: string;
  storageMb: number;
}
export interface PlatformRequirements {
  minimum: Requirements;
  recommended: Requirements;
}

export interface GameDetail {
  id: string;
  slug: string;
  title: string;
  short: string;
  descriptionMd: string;
  media: Media[];
  ageRating: AgeRating;
  systemRequirements: Record<string, PlatformRequirements>;
  platforms: string[];
  price: Price;
  releasedAt: TimeText | null;
  cloudSaves: { enabled: boolean; unity?: unknown; platforms: Record<string, unknown> };
}

export interface NewsPost {
  id: string;
  gameId: string;
  title: string;
  bodyMd: string;
  publishedAt: TimeText | null;
}

export interface Page<T> {
  items: T[];
  nextCursor: string | null;
}

/** An answer that may come from this computer's saved copy. */
export interface Cached<T> {
  data: T;
  offline: boolean;
  cachedAt: TimeText | null;
  /** A library from the saved copy keeps its games' picture addresses and carries each saved picture
   *  once here, its data: URL under its address, however many games share it. */
  pictures?: Record<string, string>;
  /** Set when the saved copy stands in for a store that answered it is busy (it is there; this computer
   *  is not offline): the seconds after which it is asked again. */
  busyRetrySecs?: number;
}

// ---- account ----

export interface Person {
  sub: string;
  name: string | null;
  email: string | null;
}

export interface Me extends Person {
  publisherOrgs: unknown[];
}

export interface AccountStatus {
  signedIn: boolean;
  person: Person | null;
  online: boolean;
  offlineMode: boolean;
  serverReachable: boolean;
  tokenStore: 'keychain' | 'encrypted-file' | 'memory';
  issuer: string;
  deviceId: string;
  /** False while Tarvel ID can't renew the sign-in; the store may still answer. */
  signInReachable: boolean;
}

export interface ChannelBuild {
  channel: Channel;
  buildId: string;
  version: string;
}

export interface LibraryEntry {
  game: { id: string; slug: string; title: string; iconUrl?: string | null; capsuleUrl?: string | null };
  ownership?: unknown;
  channels: Partial<Record<PlatformId, ChannelBuild[]>>;
  playtime: { totalSeconds: number; lastPlayedAt?: TimeText | null };
  cloudSaves: boolean;
}

export interface LibraryResponse {
  items: LibraryEntry[];
}

/** The library as the list shows it: each picture address the answer's table holds becomes its data:
 *  URL (one string for every game that names it) and the table is left out. Changes the games in place. */
export function withSavedPictures(answer: Cached<LibraryResponse>): Cached<LibraryResponse> {
  const { pictures, ...library } = answer;
  if (!pictures) return answer;
  // A Map, so an address such as "constructor" finds nothing of Object's own.
  const saved = new Map(Object.entries(pictures));
  for (const { game } of library.data?.items ?? []) {
    if (game.capsuleUrl) game.capsuleUrl = saved.get(game.capsuleUrl) ?? game.capsuleUrl;
    if (game.iconUrl) game.iconUrl = saved.get(game.iconUrl) ?? game.iconUrl;
  }
  return library;
}

export interface OwnershipResponse {
  game: unknown;
  source: unknown;
  acquiredAt: TimeText;
}

// ---- downloads ----

export interface LibraryInfo {
  /** For showing: a path that is not UTF-8 has U+FFFD in it. */
  path: string;
  isDefault: boolean;
  availableBytes: number | null;
  totalBytes: number | null;
  games: number;
  /** What names the folder back to the launcher (install, default, remove): it keeps every byte. */
  key: string;
}

export interface InstalledGame {
  gameSlug: string;
  library: string;
  dir: string;
  buildId: string;
  version: string;
  channel: Channel;
  platform: PlatformId;
  /** Seconds since 1970. */
  installedAt: number;
  sizeBytes: number;
  launchExe: string;
}

export type JobKind = 'install' | 'update' | 'repair' | 'uninstall';
export type JobStatus = 'queued' | 'running' | 'paused' | 'done' | 'failed' | 'cancelled';

export interface ProgressSnapshot {
  phase: 'preparing' | 'downloading' | 'verifying' | 'installing' | 'uninstalling';
  bytesDone: number;
  bytesTotal: number;
  bytesPerSecond: number;
  etaSeconds: number | null;
}

export interface Job {
  id: number;
  kind: JobKind;
  gameSlug: string;
  library: string;
  channel: Channel;
  platform: string;
  status: JobStatus;
  buildId: string | null;
  error: CommandError | null;
  report: unknown;
  progress: ProgressSnapshot | null;
  /** The account id of the person who queued it; the launcher lists only the signed-in person's jobs. */
  owner?: string | null;
}

export interface DownloadProgressEvent {
  type: 'download-progress';
  gameSlug: string;
  buildId: string;
  bytesDone: number;
  bytesTotal: number;
  bytesPerSecond: number;
}

export interface DownloadStateEvent {
  type: 'download-state';
  gameSlug: string;
  buildId: string | null;
  state: 'queued' | 'downloading' | 'verifying' | 'installing' | 'paused' | 'done' | 'failed' | 'cancelled';
  error: string | null;
}

/** Every game whose interrupted install or update the launcher's start is still putting back. */
export interface RollingBackEvent {
  type: 'rolling-back';
  gameSlugs: string[];
}

// ---- play: saves ----

export interface SaveSide {
  time: TimeText | null;
  deviceName: string;
  size: number;
  revisionId: string | null;
}

export interface SaveConflictInfo {
  slot: string;
  local: SaveSide;
  cloud: SaveSide;
  detectedAt: TimeText;
  cloudHead: unknown;
  /** This computer's saves are another account's; the cloud side is the signed-in person's own. */
  otherAccount?: boolean;
}

export interface SavesStatus {
  enabled: boolean;
  root: string | null;
  slot: string;
  baseRevisionId: string | null;
  syncedAt: TimeText | null;
  localChanged: boolean;
  localFiles: number;
  localSize: number;
  localModifiedAt: TimeText | null;
  queuedAt: TimeText | null;
  conflict: SaveConflictInfo | null;
  lastError: string | null;
  backups: number;
  /** Whether the save folder is there to sync ("missing": away, "emptied": no files where the last sync had some); null when off. */
  localFolder?: 'present' | 'missing' | 'emptied' | null;
  /** The saves here are another account's: their syncs are theirs and left out; the files are counted. */
  otherAccount?: boolean;
  /** False before a launch here has stored the game's save rules (absent from older launchers). */
  rulesKnown?: boolean;
}

export interface SaveBackup {
  id: string;
  createdAt: TimeText;
  reason: 'before-download' | 'before-keep-cloud' | 'before-restore';
  size: number;
}

export type ConflictResolution = 'keep_local' | 'keep_cloud' | 'keep_both';

export type SyncOutcome =
  | { kind: 'disabled' | 'offline' | 'up-to-date' | 'queued' }
  | { kind: 'downloaded'; revisionId: string; backup: SaveBackup | null }
  | { kind: 'uploaded'; revisionId: string }
  | { kind: 'conflict'; conflict: SaveConflictInfo }
  | {
      kind: 'kept-both';
      localSlot: string;
      localRevisionId: string;
      revisionId: string;
      backup: SaveBackup | null;
    };

export interface PlaySavesEvent {
  gameSlug: string;
  phase: 'before-launch' | 'after-exit' | 'resolve' | 'queue';
  outcome: SyncOutcome | null;
  error: CommandError | null;
}

export interface PlaySaveConflictEvent {
  gameSlug: string;
  conflict: SaveConflictInfo;
}

// ---- play: launching, sessions, news ----

export interface LaunchResult {
  sessionId: string;
  offline: boolean;
  saves: SyncOutcome | null;
  savesError: CommandError | null;
}

export interface RunningGame {
  gameSlug: string;
  sessionId: string;
  pid: number;
  startedAt: TimeText;
  /** A stop is under way: the game was asked to end and is killed if it hasn't after a short wait. */
  stopping?: boolean;
  /** The game's own program has ended; a process it left (a crash reporter, an updater) still runs. */
  background?: boolean;
}

export interface ReportedSession {
  id: string;
  gameId: string;
  startedAt: TimeText;
  endedAt: TimeText;
  deviceId: string;
}

export interface PlaytimeView {
  totalSeconds: number;
  lastPlayedAt: TimeText | null;
  unsyncedSeconds: number;
  unsyncedSessions: number;
  runningSince: TimeText | null;
  recent: ReportedSession[];
}

export interface LaunchOptions {
  extraArgs: string;
  env: Record<string, string>;
  skipCloudSaves: boolean;
}

export interface PlayStateEvent {
  type: 'play-state';
  gameSlug: string;
  state: 'launching' | 'running' | 'exited' | 'failed';
  error: string | null;
}

export interface PlaySaveDownloadEvent {
  gameSlug: string;
  bytesDone: number;
  bytesTotal: number;
}

export interface PlaySessionEvent {
  gameSlug: string;
  session: ReportedSession;
}

export interface NewsItem extends NewsPost {
  read: boolean;
}

export interface GameNews {
  items: NewsItem[];
  unread: number;
  offline: boolean;
  cachedAt: TimeText | null;
}

// ---- update ----

export type InstallMethodName = 'appimage' | 'package-manager' | 'windows-installer' | 'macos-app' | 'unsupported';

export interface UpdateInfo {
  version: string;
  notes: string;
  pubDate: string;
  size: number;
  channel: 'stable' | 'beta';
  mandatory: boolean;
  method: InstallMethodName;
  ready: boolean;
}

export interface UpdateStatus {
  currentVersion: string;
  method: InstallMethodName;
  available: UpdateInfo | null;
}

export interface UpdateSettings {
  checkForUpdates: boolean;
  channel: 'stable' | 'beta';
}

export interface UpdateProgress {
  done: number;
  total: number;
}

export interface UpdateStateEvent {
  type: 'update-state';
  state: 'checking' | 'up-to-date' | 'available' | 'downloading' | 'ready-to-install' | 'failed';
  version: string | null;
  error: string | null;
}
