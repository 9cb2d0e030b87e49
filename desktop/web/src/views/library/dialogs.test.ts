import { render, screen, waitFor } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeTransport } from '../../test/fake-transport';
import { setTransport } from '../../lib/host/transport';
import type { SaveConflictInfo } from '../../lib/host/records';
import { launcher } from '../../lib/state.svelte';
import { toasts } from '../../lib/toasts.svelte';
import BackupsDialog from './BackupsDialog.svelte';
import ConflictDialog from './ConflictDialog.svelte';
import LaunchOptionsDialog from './LaunchOptionsDialog.svelte';

const cmd = (name: string) => `plugin:play|${name}`;
const calls = (name: string) => host.calls.filter(([n]) => n === cmd(name)).map(([, a]) => a);
const texts = () => toasts.items.map((t) => t.text);

let host: FakeTransport;
beforeEach(() => {
  host = new FakeTransport();
  setTransport(host);
});
afterEach(() => {
  launcher.reset();
  toasts.clear();
  setTransport(null);
});

const conflict: SaveConflictInfo = {
  slot: 'default',
  local: { time: '2026-01-05T10:00:00Z', deviceName: 'Desk', size: 10, revisionId: null },
  cloud: { time: '2026-01-05T11:00:00Z', deviceName: 'Laptop', size: 20, revisionId: 'r2' },
  detectedAt: '2026-01-05T12:00:00Z',
  cloudHead: null,
};

describe('ConflictDialog', () => {
  it('opens on the choice that loses no save, so an Enter at once overwrites neither copy', async () => {
    render(ConflictDialog, { slug: 'hollow-pines', conflict, open: true });
    await waitFor(() => expect(document.activeElement?.textContent).toBe('Keep both'));
    await userEvent.setup().keyboard('{Enter}');
    await waitFor(() => expect(calls('resolve_conflict')).toEqual([{ gameSlug: 'hollow-pines', resolution: 'keep_both' }]));
  });

  it('keeps the dialog and the conflict when resolving fails, and settles on success', async () => {
    const user = userEvent.setup();
    launcher.conflicts['hollow-pines'] = conflict;
    host.answers.set(cmd('resolve_conflict'), () => {
      throw { code: 'offline', message: 'Resolving a save conflict needs a connection to the Tarvel Launcher server.' };
    });
    render(ConflictDialog, { slug: 'hollow-pines', conflict, open: true });
    expect(screen.getByRole('heading', { name: 'Cloud' }).parentElement?.classList.contains('newer')).toBe(true);
    await user.click(screen.getByRole('button', { name: "Keep the cloud's" }));
    await waitFor(() =>
      expect(texts()).toEqual([
        "Couldn't sort out the saves. Resolving a save conflict needs a connection to the Tarvel Launcher server.",
      ]),
    );
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(launcher.conflicts['hollow-pines']).toBeDefined();
    expect(screen.getByRole('button', { name: "Keep the cloud's" })).toHaveProperty('disabled', false);

    host.answers.set(cmd('resolve_conflict'), () => ({ kind: 'downloaded', revisionId: 'r2', backup: null }));
    await user.click(screen.getByRole('button', { name: "Keep the cloud's" }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(launcher.conflicts['hollow-pines']).toBeUndefined();
    expect(texts().at(-1)).toBe('Kept the cloud saves. Your old local saves are in Backups.');
    expect(calls('resolve_conflict').at(-1)).toEqual({ gameSlug: 'hollow-pines', resolution: 'keep_cloud' });
  });

  it("says when the saves here are another account's, and offers no Keep both without a cloud save", () => {
    const theirs = (revisionId: string | null): SaveConflictInfo => ({
      ...conflict,
      cloud: revisionId ? conflict.cloud : { time: null, deviceName: '', size: 0, revisionId: null },
      otherAccount: true,
    });
    const { unmount } = render(ConflictDialog, { slug: 'hollow-pines', conflict: theirs(null), open: true });
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent).toContain("on this computer are another account's");
    screen.getByRole('heading', { name: "This computer (another account's)" });
    expect(dialog.textContent).toContain('No cloud saves yet.');
    expect(screen.queryByRole('button', { name: 'Keep both' })).toBeNull();
    // Focus may open on either choice: each says what it does, and that nothing of theirs is lost.
    const description = (name: string) =>
      screen
        .getByRole('button', { name })
        .getAttribute('aria-describedby')
        ?.split(' ')
        .map((id) => document.getElementById(id)?.textContent?.replace(/\s+/g, ' ').trim())
        .join(' ');
    expect(description("Keep this computer's")).toBe(
      "Keep this computer's: you play on these saves, and they go to your cloud. Nothing is lost either way: their saves are kept for them.",
    );
    expect(description("Keep the cloud's")).toBe(
      "Keep the cloud's: you play on no saves and these stay theirs. Nothing is lost either way: their saves are kept for them.",
    );
    unmount();
    render(ConflictDialog, { slug: 'hollow-pines', conflict: theirs('r2'), open: true });
    screen.getByRole('heading', { name: 'Your cloud' });
    screen.getByRole('button', { name: 'Keep both' });
  });

  // A choice acts on what the dialog showed: when this computer's saves changed meanwhile the launcher
  // asks again, and the dialog says which side moved.
  it.each([
    ['this computer', { local: { ...conflict.local, size: 0, time: null } }, 'The saves on this computer changed while you were choosing. Have another look.'],
    ['the cloud', { cloud: { ...conflict.cloud, revisionId: 'r3' } }, 'The cloud saves changed again while you were choosing. Have another look.'],
  ])('asked again after %s changed, it stays open on the new sides', async (_name, changed, shown) => {
    const user = userEvent.setup();
    launcher.conflicts['hollow-pines'] = conflict;
    const again = { ...conflict, ...changed };
    host.answers.set(cmd('resolve_conflict'), () => ({ kind: 'conflict', conflict: again }));
    render(ConflictDialog, { slug: 'hollow-pines', conflict, open: true });
    await user.click(screen.getByRole('button', { name: 'Keep this computer\'s' }));
    await waitFor(() => expect(texts()).toEqual([shown]));
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(launcher.conflicts['hollow-pines']).toEqual(again);
  });
});

describe('BackupsDialog', () => {
  const backup = (id: string, reason: string) => ({ id, createdAt: '2026-02-01T09:30:00Z', reason, size: 1000 });

  it('shows a failed load as no backups, reloads on reload and after a restore, and holds Restore while running', async () => {
    const user = userEvent.setup();
    host.answers.set(cmd('save_backups'), () => {
      throw { code: 'io', message: 'unreadable' };
    });
    const view = render(BackupsDialog, { slug: 'hollow-pines', reload: 0 });
    await screen.findByText('No backups yet. One is made whenever the launcher is about to replace your save files.');

    host.answers.set(cmd('save_backups'), () => [backup('k1', 'before-restore')]);
    host.answers.set(cmd('restore_backup'), () => null);
    await view.rerender({ slug: 'hollow-pines', reload: 1 });
    const restore = await screen.findByRole('button', { name: 'Restore the backup from 1 Feb 2026, 15:00' });
    expect(screen.getByText('Before a backup was restored · 1 KB')).toBeTruthy();

    launcher.running = [{ gameSlug: 'hollow-pines', sessionId: 's', pid: 1, startedAt: '2026-02-01T10:00:00Z' }];
    await waitFor(() => expect(restore).toHaveProperty('disabled', true));
    launcher.running = [];
    await waitFor(() => expect(restore).toHaveProperty('disabled', false));

    host.answers.set(cmd('save_backups'), () => [backup('k2', 'before-restore'), backup('k1', 'before-restore')]);
    await user.click(restore);
    await user.click(screen.getByRole('button', { name: 'Restore' }));
    await waitFor(() => expect(screen.getAllByRole('listitem')).toHaveLength(2));
    expect(texts()).toEqual(['Restored the saves from 1 Feb 2026, 15:00. The saves you had are in Backups too.']);
    expect(calls('restore_backup')).toEqual([{ gameSlug: 'hollow-pines', backupId: 'k1' }]);
    expect(calls('save_backups')).toHaveLength(3);
  });
});

describe('LaunchOptionsDialog', () => {
  it('fills from the stored options, keeps them when a read fails, and stays open on a refused save', async () => {
    const user = userEvent.setup();
    host.answers.set(cmd('get_launch_options'), () => ({ extraArgs: '-x', env: { A: '1', B: '2' }, skipCloudSaves: true }));
    const view = render(LaunchOptionsDialog, { slug: 'hollow-pines', title: 'Hollow Pines', open: true });
    const env = screen.getByLabelText('Environment variables') as HTMLTextAreaElement;
    await waitFor(() => expect(env.value).toBe('A=1\nB=2'));
    expect((screen.getByLabelText("Don't sync cloud saves for this game on this computer") as HTMLInputElement).checked).toBe(true);

    await view.rerender({ slug: 'hollow-pines', title: 'Hollow Pines', open: false });
    host.answers.set(cmd('get_launch_options'), () => {
      throw { code: 'io', message: 'unreadable' };
    });
    await view.rerender({ slug: 'hollow-pines', title: 'Hollow Pines', open: true });
    const again = screen.getByLabelText('Environment variables') as HTMLTextAreaElement;
    await waitFor(() => expect(calls('get_launch_options')).toHaveLength(2));
    expect(again.value).toBe('A=1\nB=2');
    expect((screen.getByLabelText('Extra arguments') as HTMLInputElement).value).toBe('-x');

    host.answers.set(cmd('set_launch_options'), () => {
      throw { code: 'invalid', message: 'The extra arguments have an unclosed quote.' };
    });
    await user.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() =>
      expect(texts()).toEqual(["Couldn't save the launch options. The extra arguments have an unclosed quote."]),
    );
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Save' })).toHaveProperty('disabled', false);
    // A failed re-read counts as an empty record.
    expect(calls('set_launch_options')).toEqual([
      { gameSlug: 'hollow-pines', options: { extraArgs: '-x', env: { A: '1', B: '2' }, skipCloudSaves: true } },
    ]);
  });
});
