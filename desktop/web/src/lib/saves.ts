// The words of a game's saves, channels, library folders and launch options on its library page,
// as pure functions so each rule can be tested alone.
import { isolate } from './bidi';
import { formatAgo, formatBytes, withoutOsCodes } from './format';
import type { Channel, ConflictResolution, LibraryInfo, SaveConflictInfo, SavesStatus, SyncOutcome } from './host/records';

export const channelName = (channel: Channel | string): string =>
  channel === 'stable' ? 'Stable' : channel === 'beta' ? 'Beta' : 'Internal';

export const freeSpaceText = (folder: Pick<LibraryInfo, 'availableBytes'>): string =>
  folder.availableBytes === null || folder.availableBytes === undefined
    ? 'free space unknown'
    : `${formatBytes(folder.availableBytes)} free`;

const timeOf = (text: string | null | undefined): number | null => {
  if (!text) return null;
  const t = new Date(text).getTime();
  return Number.isNaN(t) ? null : t;
};

/** The side saved last; this computer wins a tie. None when either time is missing or unreadable. */
export function newerSide(conflict: Pick<SaveConflictInfo, 'local' | 'cloud'>): 'local' | 'cloud' | null {
  const local = timeOf(conflict.local?.time);
  const cloud = timeOf(conflict.cloud?.time);
  if (local === null || cloud === null) return null;
  return local >= cloud ? 'local' : 'cloud';
}

/** The success toast of a settled conflict. */
export function resolvedText(resolution: ConflictResolution, outcome: SyncOutcome | null | undefined): string {
  if (resolution === 'keep_local') return 'Kept the saves on this computer and uploaded them.';
  if (resolution === 'keep_cloud') return 'Kept the cloud saves. Your old local saves are in Backups.';
  return outcome?.kind === 'kept-both'
    ? `Kept both. This computer's saves are in the cloud as “${outcome.localSlot}”.`
    : 'Kept both copies.';
}

const reasonLabels: Record<string, string> = {
  'before-download': 'Before cloud saves were downloaded',
  'before-restore': 'Before a backup was restored',
  'before-keep-cloud': 'Before the cloud saves were kept',
};

export function backupReason(reason: string): string {
  if (Object.hasOwn(reasonLabels, reason)) return reasonLabels[reason]!;
  const words = reason.replaceAll('-', ' ');
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export interface SavesLine {
  text: string;
  class: string;
}

/** What a waiting upload waits for, as the account is now. */
function waitingFor(status: SavesStatus, account: { signedIn: boolean; online: boolean }): string {
  if (!account.online) return "Uploads when you're back online.";
  if (!account.signedIn) return 'Uploads when you sign in.';
  if (status.lastError) return `The last try failed (${withoutOsCodes(status.lastError)}); it's tried again by itself.`;
  return 'Uploads in a moment.';
}

// The folder comes from the store's save rule: isolated, so nothing in it turns the sentence around.
const folderName = (status: SavesStatus): string => (status.root ? isolate(status.root) : 'it');

const othersLines = (tone: string, then: string): SavesLine[] => [
  { text: "The saves on this computer are another account's", class: tone },
  { text: then, class: 'muted' },
];

/** The state lines of the "Cloud saves" card: the first rule that applies. `others`: the known conflict
 *  is about another account's saves here. */
export function cloudSavesLines(
  input: {
    title: string;
    cloudSaves: boolean;
    status: SavesStatus | null;
    conflict: boolean;
    others?: boolean;
    /** The launch options say not to sync cloud saves. */
    skipped?: boolean;
    account: { signedIn: boolean; online: boolean };
  },
  now: number = Date.now(),
): SavesLine[] {
  const { status } = input;
  if (!input.cloudSaves) return [{ text: `${isolate(input.title)} doesn't use cloud saves.`, class: 'muted' }];
  if (status && !status.enabled) {
    // Before the first launch here stored the game's save rules, saves are on unless the player turned
    // them off: the first Play brings down the cloud save, if there is one.
    if (input.skipped) {
      return [
        { text: 'Off on this computer', class: 'state' },
        { text: "“Don't sync cloud saves” is ticked in Launch options.", class: 'muted' },
      ];
    }
    if (status.rulesKnown === false) {
      return [
        { text: 'Not synced on this computer yet', class: 'state' },
        {
          text:
            `When you press Play, the launcher brings down ${isolate(input.title)}'s cloud save, if there is one, ` +
            'before the game starts. Your saves upload when you quit the game.',
          class: 'muted',
        },
      ];
    }
    return [{ text: "Off for this game on this computer: it keeps no saves here that Tarvel syncs.", class: 'muted' }];
  }
  if (input.conflict) {
    if (input.others) return othersLines('state warn', 'Choose which saves you play on; theirs are kept for them, whatever you choose.');
    // A choice can't be carried out on a folder that is away: say what it waits for.
    if (status?.localFolder === 'missing') {
      return [
        { text: 'Needs a decision', class: 'state warn' },
        { text: `The save folder isn't there, so your choice waits until ${folderName(status)} is back.`, class: 'muted' },
      ];
    }
    return [{ text: 'Needs a decision', class: 'state warn' }];
  }
  if (!status) return [{ text: 'Checking…', class: 'muted' }];
  // A folder that is away (a drive not mounted) or went empty is never read as saves to upload.
  if (status.localFolder === 'missing') {
    return [
      { text: "The save folder isn't there", class: 'state warn' },
      {
        text:
          `Nothing is uploaded or downloaded until ${folderName(status)} is back, and syncing goes on by itself then. ` +
          "If it's gone for good, play the game: the saves it makes in its place are put to you beside the cloud save, if there is one.",
        class: 'muted',
      },
    ];
  }
  if (status.localFolder === 'emptied') {
    return [
      { text: 'The save folder is empty', class: 'state warn' },
      {
        text: 'It held saves at the last sync, so nothing is uploaded or downloaded until they are back.',
        class: 'muted',
      },
    ];
  }
  if (status.otherAccount) return othersLines('state', 'They stay theirs. When you play, you choose which saves you play on.');
  if (status.queuedAt) {
    return [
      { text: 'Waiting to upload', class: 'state' },
      { text: `Saved here ${formatAgo(status.queuedAt, now)}. ${waitingFor(status, input.account)}`, class: 'muted' },
    ];
  }
  if (status.lastError) return [{ text: `Couldn't sync: ${withoutOsCodes(status.lastError)}`, class: 'state bad' }];
  if (status.syncedAt) {
    const lines = [{ text: `Synced ${formatAgo(status.syncedAt, now)}`, class: 'state good' }];
    if (status.localChanged) {
      lines.push({ text: 'Changed on this computer since then; uploads after you next play.', class: 'muted' });
    }
    return lines;
  }
  return [{ text: 'Not synced yet. Saves upload when you quit the game.', class: 'muted' }];
}

export type EnvironmentCheck = { ok: true; env: Record<string, string> } | { ok: false; error: string };

const namePattern = /^[A-Za-z_][A-Za-z0-9_]*$/;

/** Reads one NAME=value a line; blank lines are skipped, a later name replaces an earlier one. */
export function checkEnvironment(text: string): EnvironmentCheck {
  // A map without a prototype, so a variable named like an object member is kept as any other.
  const env: Record<string, string> = Object.create(null);
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i]!.trim();
    if (line === '') continue;
    const eq = line.indexOf('=');
    const name = eq > 0 ? line.slice(0, eq).trim() : '';
    if (!namePattern.test(name)) {
      return { ok: false, error: `Line ${i + 1}: write it as NAME=value (letters, digits and _ in the name).` };
    }
    env[name] = line.slice(eq + 1);
  }
  return { ok: true, env };
}

/** The environment map as the text area shows it, one NAME=value a line in the map's order. */
export const environmentText = (env: Record<string, string> | null | undefined): string =>
  Object.entries(env ?? {})
    .map(([name, value]) => `${name}=${value}`)
    .join('\n');
