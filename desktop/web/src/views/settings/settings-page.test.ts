import { render, screen, waitFor } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeTransport } from '../../test/fake-transport';
import { signedIn } from '../../test/records';
import { setTransport } from '../../lib/host/transport';
import type { Settings } from '../../lib/host/records';
import { launcher } from '../../lib/state.svelte';
import { toasts } from '../../lib/toasts.svelte';
import SettingsPage from './SettingsPage.svelte';

const defaults: Settings = {
  schemaVersion: 1,
  theme: 'system',
  libraryDir: null,
  updateChannel: 'stable',
  checkForUpdates: true,
  downloadLimitKib: null,
  downloadConnections: 4,
  closeToTray: false,
  account: { offlineMode: false },
};

/** A copy as the bridge carries it: JSON text. */
const json = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T;

interface HeldSave {
  changes: Partial<Settings>;
  release: () => void;
  refuse: (message: string) => void;
}

/**
 * The settings plugin as the launcher runs it: the record on disk, each "set_settings" held until the
 * test releases it (then its changes laid over what is on disk at that moment, answered and followed by
 * "settings:changed"), "get_settings" answered from what is written.
 */
class SettingsHost {
  disk: Settings = { ...defaults };
  held: HeldSave[] = [];
  #waiters: (() => void)[] = [];

  constructor(readonly host: FakeTransport) {
    host.answers.set('plugin:settings|get_settings', () => json(this.disk));
    host.answers.set('plugin:account|status', () => signedIn);
    host.answers.set(
      'plugin:settings|set_settings',
      (args) =>
        new Promise((resolve, reject) => {
          const changes = json(args.changes as Partial<Settings>);
          this.held.push({
            changes,
            release: () => {
              this.disk = { ...this.disk, ...changes };
              resolve(json(this.disk));
              host.emit('settings:changed', { type: 'settings-changed' });
            },
            refuse: (message) => reject(message),
          });
          for (const wake of this.#waiters.splice(0)) wake();
        }),
    );
  }

  /** The save number `n` (from 1), once the page has sent it. */
  async save(n: number): Promise<HeldSave> {
    while (this.held.length < n) await new Promise<void>((wake) => this.#waiters.push(wake));
    return this.held[n - 1]!;
  }
}

let host: FakeTransport;
let plugin: SettingsHost;
beforeEach(() => {
  host = new FakeTransport();
  plugin = new SettingsHost(host);
  setTransport(host);
});
afterEach(() => {
  launcher.reset();
  toasts.clear();
  setTransport(null);
});

const dark = () => screen.getByRole('radio', { name: 'Dark' }) as HTMLInputElement;
const light = () => screen.getByRole('radio', { name: 'Light' }) as HTMLInputElement;
const background = () =>
  screen.getByRole('checkbox', { name: 'Keep running in the background when I close the window' }) as HTMLInputElement;
const autoCheck = () => screen.getByRole('checkbox', { name: 'Check for updates automatically' }) as HTMLInputElement;

/** Lets every answer already given reach the page (the fake host answers within the same task). */
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

async function shown() {
  render(SettingsPage);
  await waitFor(() => expect(dark().disabled).toBe(false));
}

describe('SettingsPage saving', () => {
  // Dark, then the background box while the first save is held; its answer and event come in either
  // order relative to the second click, and the saves may end in any order the page allows.
  it.each([
    ['the second click before the first save ends', false],
    ['the first save ending between the clicks', true],
  ])('keeps both changes of close clicks: %s', async (_, releaseBetween) => {
    const user = userEvent.setup();
    await shown();
    await user.click(dark());
    const first = await plugin.save(1);
    expect(first.changes).toEqual({ theme: 'dark' });
    if (releaseBetween) first.release();
    await user.click(background());
    // Both show at once, whatever the launcher has answered.
    expect(dark().checked).toBe(true);
    expect(background().checked).toBe(true);
    if (!releaseBetween) first.release();

    const second = await plugin.save(2);
    expect(second.changes).toEqual({ closeToTray: true });
    // The first save's answer, its event and the refresh it asks for came while the second waits: the
    // page still shows both.
    await settled();
    expect(dark().checked).toBe(true);
    expect(background().checked).toBe(true);

    second.release();
    await waitFor(() => expect(plugin.disk).toMatchObject({ theme: 'dark', closeToTray: true }));
    expect(launcher.settings).toMatchObject({ theme: 'dark', closeToTray: true });
    expect(dark().checked).toBe(true);
    expect(background().checked).toBe(true);
    expect(plugin.held).toHaveLength(2);
    expect(toasts.items).toEqual([]);
  });

  it("never writes back a change another command saved while the page's save was on its way", async () => {
    const user = userEvent.setup();
    await shown();
    await user.click(dark());
    const first = await plugin.save(1);
    // Offline mode and the speed limit are saved by their own commands meanwhile.
    plugin.disk = { ...plugin.disk, account: { offlineMode: true }, downloadLimitKib: 5120 };
    host.emit('settings:changed', { type: 'settings-changed' });
    await settled();
    first.release();
    await user.click(background());
    (await plugin.save(2)).release();
    const all = { theme: 'dark', closeToTray: true, account: { offlineMode: true }, downloadLimitKib: 5120 };
    await waitFor(() => expect(plugin.disk).toMatchObject(all));
    await waitFor(() => expect(launcher.settings).toMatchObject(all));
    expect(dark().checked).toBe(true);
  });

  it('sends changes made during a save together in the next, the last choice of a member winning', async () => {
    const user = userEvent.setup();
    host.answers.set('plugin:downloads|list_libraries', () => [
      { path: '/a', isDefault: true, availableBytes: null, totalBytes: null, games: 0, key: '/a' },
      { path: '/b', isDefault: false, availableBytes: null, totalBytes: null, games: 0, key: '/b' },
    ]);
    await shown();
    await user.click(dark());
    const first = await plugin.save(1);
    await user.click(background());
    await user.click(await screen.findByRole('button', { name: 'Make /b the default' }));
    await user.click(autoCheck());
    await user.click(light());
    expect(light().checked).toBe(true);
    first.release();
    const second = await plugin.save(2);
    const all = { theme: 'light', closeToTray: true, checkForUpdates: false, libraryDir: '/b' };
    expect(second.changes).toEqual(all);
    second.release();
    await waitFor(() => expect(plugin.disk).toMatchObject(all));
    expect(plugin.held).toHaveLength(2);
  });

  it('takes back only the refused change and still saves the one made meanwhile', async () => {
    const user = userEvent.setup();
    await shown();
    await user.click(dark());
    const first = await plugin.save(1);
    await user.click(background());
    first.refuse('settings file: Read-only file system');
    const second = await plugin.save(2);
    // The refused theme is not sent again.
    expect(second.changes).toEqual({ closeToTray: true });
    await waitFor(() => expect(toasts.items.map((t) => t.text)).toEqual(["Couldn't save the theme. settings file: Read-only file system"]));
    expect(background().checked).toBe(true);
    second.release();
    await waitFor(() => expect(plugin.disk).toMatchObject({ theme: 'system', closeToTray: true }));
    expect(screen.getByRole('radio', { name: 'Match my system' })).toHaveProperty('checked', true);
    expect(background().checked).toBe(true);
  });
});

describe('SettingsPage folders', () => {
  // A path that is not UTF-8 reaches the page with U+FFFD in its text, which names no folder: the page
  // shows that text and names the folder back by its key.
  it('names a folder by its key to make it the default and to remove it', async () => {
    const user = userEvent.setup();
    const odd = { path: '/home/u\uFFFD/Tarvel Games', isDefault: false, availableBytes: null, totalBytes: null, games: 0, key: 'bytes:/home/u%FF/Tarvel Games' };
    host.answers.set('plugin:downloads|list_libraries', () => [
      { path: '/a', isDefault: true, availableBytes: null, totalBytes: null, games: 0, key: '/a' },
      odd,
    ]);
    host.answers.set('plugin:downloads|remove_library', () => []);
    await shown();
    await user.click(await screen.findByRole('button', { name: `Make ${odd.path} the default` }));
    expect((await plugin.save(1)).changes).toEqual({ libraryDir: odd.key });

    await user.click(screen.getByRole('button', { name: `Remove ${odd.path}` }));
    await user.click(screen.getByRole('button', { name: 'Remove' }));
    await waitFor(() =>
      expect(host.calls.filter(([n]) => n === 'plugin:downloads|remove_library').map(([, a]) => a)).toEqual([{ path: odd.key }]),
    );
  });
});

describe('SettingsPage offline mode', () => {
  // A read-only data folder: the launcher refuses to keep the change. The switch shows what stands at once.
  it('shows the state that stands as soon as the change is refused', async () => {
    host.answers.set('plugin:account|set_offline_mode', () => {
      throw { code: 'io', message: "Couldn't save settings.json: Read-only file system" };
    });
    const user = userEvent.setup();
    await shown();
    const box = screen.getByRole('switch', { name: 'Offline mode' }) as HTMLInputElement;
    await waitFor(() => expect(box.disabled).toBe(false));
    await user.click(box);
    await waitFor(() => expect(toasts.items.map((t) => t.text)).toEqual([
      "Couldn't turn on offline mode. Couldn't save settings.json: Read-only file system",
    ]));
    expect(box.checked).toBe(false);
  });
});
