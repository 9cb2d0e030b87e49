import { render, screen, waitFor } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { FakeTransport } from '../../test/fake-transport';
import { setTransport } from '../host/transport';
import type { UpdateInfo } from '../host/records';
import { launcher } from '../state.svelte';
import { toasts } from '../toasts.svelte';
import LauncherUpdateBanner from './LauncherUpdateBanner.svelte';

const cmd = (name: string) => `plugin:update|${name}`;
const info = (ready: boolean): UpdateInfo => ({
  version: '1.2.0',
  notes: '',
  pubDate: '2026-01-01T00:00:00Z',
  size: 48_200_000,
  channel: 'stable',
  mandatory: false,
  method: 'appimage',
  ready,
});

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

// The launcher deletes an installer that fails its check before it answers: the banner offers the
// download again, and "Try again" downloads instead of installing the same bad file.
it('after an install whose file failed its check, offers the download again and Try again downloads', async () => {
  const user = userEvent.setup();
  let ready = true;
  host.answers.set(cmd('update_status'), () => ({ currentVersion: '1.0.0', method: 'appimage', available: info(ready) }));
  host.answers.set(cmd('install_and_restart'), () => {
    ready = false;
    host.emit('update:state', { type: 'update-state', state: 'failed', version: null, error: 'mismatch' });
    throw { code: 'mismatch', message: 'tarvel-launcher-1.2.0.AppImage changed since it was downloaded' };
  });
  host.answers.set(cmd('download_update'), () => info(true));
  launcher.start();
  render(LauncherUpdateBanner);
  await screen.findByText('Downloaded and checked. Restart the launcher to finish.');

  await user.click(screen.getByRole('button', { name: 'Restart to update' }));
  await screen.findByText('48.2 MB download.');
  expect(screen.getByRole('alert').textContent).toContain(
    "The download didn't match the signed update, so the launcher discarded it. Try again.",
  );
  expect(screen.getByRole('button', { name: 'Download update' })).toBeTruthy();

  await user.click(screen.getByRole('button', { name: 'Try again' }));
  await waitFor(() => expect(host.calls.filter(([n]) => n === cmd('download_update'))).toHaveLength(1));
  expect(host.calls.filter(([n]) => n === cmd('install_and_restart'))).toHaveLength(1);
});
