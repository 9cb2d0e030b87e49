import { describe, expect, it } from 'vitest';
import type { SavesStatus } from './host/records';
import { backupReason, checkEnvironment, cloudSavesLines, environmentText, newerSide, resolvedText } from './saves';

const lineError = (n: number) => `Line ${n}: write it as NAME=value (letters, digits and _ in the name).`;

describe('checkEnvironment', () => {
  it.each<[string, string, Record<string, string> | string]>([
    ['a blank first line, a bad second', '\nA-B=1', lineError(2)],
    ['"=" first', '=x', lineError(1)],
    ['no "="', 'PATH', lineError(1)],
    ['a digit first', '1A=x', lineError(1)],
    ['an empty value', 'A=', { A: '' }],
    ['space after "=" kept', 'A= b', { A: ' b' }],
    ['the later line wins', 'A=1\nA=2', { A: '2' }],
    ['blank lines and padding', '  \n  GAME_MODE = fast \n\n_x=a=b', { GAME_MODE: ' fast', _x: 'a=b' }],
    ['nothing', '', {}],
    ['a bad line after a good one stops there', 'A=1\nB C=2\nD-E=3', lineError(2)],
  ])('%s', (_name, text, want) => {
    const got = checkEnvironment(text);
    if (typeof want === 'string') expect(got).toEqual({ ok: false, error: want });
    else expect(got.ok && { ...got.env }).toEqual(want);
  });

  it('keeps a variable named like an object member as a plain entry', () => {
    const got = checkEnvironment('__proto__=x\nconstructor=y');
    expect(got.ok).toBe(true);
    if (!got.ok) return;
    expect(JSON.parse(JSON.stringify(got.env))).toEqual(JSON.parse('{"__proto__":"x","constructor":"y"}'));
    expect(environmentText(got.env)).toBe('__proto__=x\nconstructor=y');
  });
});

describe('conflict words', () => {
  const side = (time: string | null) => ({ time, deviceName: '', size: 0, revisionId: null });
  it.each<[string | null, string | null, 'local' | 'cloud' | null]>([
    ['2026-01-01T10:00:00Z', '2026-01-01T10:00:00Z', 'local'],
    ['2026-01-01T10:00:00Z', '2026-01-01T11:00:00+02:00', 'local'],
    ['2026-01-01T10:00:00Z', '2026-01-01T10:00:01Z', 'cloud'],
    [null, '2026-01-01T10:00:00Z', null],
    ['not a time', '2026-01-01T10:00:00Z', null],
  ])('%s against %s: %s is newer', (local, cloud, want) => {
    expect(newerSide({ local: side(local), cloud: side(cloud) })).toBe(want);
  });

  it('words each resolution', () => {
    expect(resolvedText('keep_both', { kind: 'kept-both', localSlot: 'slot-2', localRevisionId: 'a', revisionId: 'b', backup: null })).toBe(
      'Kept both. This computer\'s saves are in the cloud as “slot-2”.',
    );
    expect(resolvedText('keep_both', { kind: 'uploaded', revisionId: 'r' })).toBe('Kept both copies.');
    expect(resolvedText('keep_cloud', null)).toBe('Kept the cloud saves. Your old local saves are in Backups.');
  });

  it('labels backup reasons, unknown ones as words', () => {
    expect(backupReason('before-download')).toBe('Before cloud saves were downloaded');
    expect(backupReason('after-a-crash')).toBe('After a crash');
    expect(backupReason('toString')).toBe('ToString');
  });
});

describe('cloudSavesLines', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  const hourAgo = '2026-03-10T11:00:00Z';
  const status = (over: Partial<SavesStatus> = {}): SavesStatus => ({
    enabled: true,
    root: '/saves',
    slot: 'default',
    baseRevisionId: null,
    syncedAt: null,
    localChanged: false,
    localFiles: 0,
    localSize: 0,
    localModifiedAt: null,
    queuedAt: null,
    conflict: null,
    lastError: null,
    backups: 0,
    ...over,
  });
  const here = { signedIn: true, online: true };
  const lines = (cloudSaves: boolean, s: SavesStatus | null, conflict = false, account = here) =>
    cloudSavesLines({ title: 'Hollow Pines', cloudSaves, status: s, conflict, account }, now).map(
      (l) => `${l.class}: ${l.text}`,
    );

  it.each<[string, boolean, SavesStatus | null, boolean, string[]]>([
    ['no cloud saves, whatever else', false, status({ lastError: 'x' }), true, ["muted: Hollow Pines doesn't use cloud saves."]],
    ['off here by the rules, even with a conflict', true, status({ enabled: false, rulesKnown: true }), true, ['muted: Off for this game on this computer: it keeps no saves here that Tarvel syncs.']],
    // A fresh install: no launch has stored the rules yet, and the first Play will sync.
    ['before the first Play here', true, status({ enabled: false, rulesKnown: false }), false, ['state: Not synced on this computer yet', "muted: When you press Play, the launcher brings down Hollow Pines's cloud save, if there is one, before the game starts. Your saves upload when you quit the game."]],
    ['a conflict over an error', true, status({ lastError: 'x' }), true, ['state warn: Needs a decision']],
    ['an error', true, status({ lastError: 'disk full', syncedAt: hourAgo }), false, ["state bad: Couldn't sync: disk full"]],
    ['queued', true, status({ queuedAt: hourAgo, syncedAt: hourAgo }), false, ['state: Waiting to upload', 'muted: Saved here 1 h ago. Uploads in a moment.']],
    ['synced, changed since', true, status({ syncedAt: hourAgo, localChanged: true }), false, ['state good: Synced 1 h ago', 'muted: Changed on this computer since then; uploads after you next play.']],
    ['synced', true, status({ syncedAt: hourAgo }), false, ['state good: Synced 1 h ago']],
    ['never synced', true, status(), false, ['muted: Not synced yet. Saves upload when you quit the game.']],
    ['the folder away, a save waiting', true, status({ localFolder: 'missing', queuedAt: hourAgo, syncedAt: hourAgo, localChanged: true }), false, ["state warn: The save folder isn't there", "muted: Nothing is uploaded or downloaded until /saves is back, and syncing goes on by itself then. If it's gone for good, play the game: the saves it makes in its place are put to you beside the cloud save, if there is one."]],
    ['the folder emptied since the sync', true, status({ localFolder: 'emptied', syncedAt: hourAgo, localChanged: true }), false, ['state warn: The save folder is empty', 'muted: It held saves at the last sync, so nothing is uploaded or downloaded until they are back.']],
    ['a conflict over a folder away: the choice waits for it', true, status({ localFolder: 'missing' }), true, ['state warn: Needs a decision', "muted: The save folder isn't there, so your choice waits until /saves is back."]],
    ['not loaded', true, null, false, ['muted: Checking…']],
    ['not loaded, a recorded conflict', true, null, true, ['state warn: Needs a decision']],
    ["another account's saves, before Play", true, status({ otherAccount: true, localFiles: 2 }), false, ["state: The saves on this computer are another account's", 'muted: They stay theirs. When you play, you choose which saves you play on.']],
  ])('%s', (_name, cloudSaves, s, conflict, want) => {
    expect(lines(cloudSaves, s, conflict)).toEqual(want);
  });

  it('says cloud saves are off when the player turned them off in Launch options', () => {
    for (const rulesKnown of [false, true]) {
      const shown = cloudSavesLines({ title: 'Hollow Pines', cloudSaves: true, status: status({ enabled: false, rulesKnown }), conflict: false, skipped: true, account: here }, now);
      expect(shown.map((l) => `${l.class}: ${l.text}`)).toEqual(['state: Off on this computer', "muted: “Don't sync cloud saves” is ticked in Launch options."]);
    }
  });

  it("says another account's conflict is theirs, never that both sides changed", () => {
    const shown = cloudSavesLines({ title: 'Hollow Pines', cloudSaves: true, status: status({ otherAccount: true }), conflict: true, others: true, account: here }, now);
    expect(shown.map((l) => `${l.class}: ${l.text}`)).toEqual([
      "state warn: The saves on this computer are another account's",
      'muted: Choose which saves you play on; theirs are kept for them, whatever you choose.',
    ]);
  });

  // A folder from the store's save rule stands isolated in the card's sentence: an override in it can't
  // turn the words after it around.
  it.each([
    ['away', status({ localFolder: 'missing', root: '/home/u/\u202eevil' }), false],
    ['away with a choice to make', status({ localFolder: 'missing', root: '/home/u/\u202eevil' }), true],
  ])('isolates the save folder (%s)', (_name, s, conflict) => {
    const text = lines(true, s, conflict).at(-1)!;
    expect(text).toContain('\u2068/home/u/\u202eevil\u2069 is back');
  });

  // A waiting upload says what it waits for as the account is now, not what stopped it then: a save
  // queued while signed out no longer says so once the person is back.
  it.each<[string, Partial<SavesStatus>, { signedIn: boolean; online: boolean }, string]>([
    ['offline', { lastError: 'x' }, { signedIn: true, online: false }, "Uploads when you're back online."],
    ['signed out', {}, { signedIn: false, online: true }, 'Uploads when you sign in.'],
    ['signed out and offline', {}, { signedIn: false, online: false }, "Uploads when you're back online."],
    ['a refused try', { lastError: 'storage answered 503' }, here, "The last try failed (storage answered 503); it's tried again by itself."],
    ['back in reach', {}, here, 'Uploads in a moment.'],
  ])('queued, %s', (_name, over, account, want) => {
    expect(lines(true, status({ queuedAt: hourAgo, ...over }), false, account)).toEqual([
      'state: Waiting to upload',
      `muted: Saved here 1 h ago. ${want}`,
    ]);
  });
});
