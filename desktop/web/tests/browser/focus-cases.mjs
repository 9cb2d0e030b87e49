// Focus is never left on nothing when the control that had it goes: after an uninstall, a sign-out and
// a sign-in it lands on the control now in its place or on the view's heading, and the change is told.
import assert from 'node:assert/strict';
import { online } from './frame-cases.mjs';
import { gamePage } from './game-cases.mjs';
import { entry, libraryAnswers } from './library-cases.mjs';
import { answers as settingsAnswers } from './settings-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;
const signedOut = { ...online, signedIn: false, person: null };

/** What has focus, by its name, or "nothing" when the document itself or something hidden has it. */
export const focusedName = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body || !e.checkVisibility()) return `nothing (${e?.tagName})`;
    const labelled = e.getAttribute('aria-labelledby');
    return e.getAttribute('aria-label') ?? (labelled ? document.getElementById(labelled).textContent : e.textContent.trim());
  });

/** Waits until the polite live region has told `text`. */
const told = (page, text) => page.locator('[role=status][aria-live=polite]').getByText(text).waitFor({ state: 'attached' });

export function registerFocusCases(test) {
  test('focus after a confirmed uninstall: on the game\'s installation card, with its start and end told', async (t) => {
    const { page: p } = await t.open(gamePage({ [cmd('downloads', 'enqueue_uninstall')]: { value: { id: 9, kind: 'uninstall', gameSlug: 'hollow-pines', status: 'queued' } } }));
    await p.getByRole('button', { name: 'Uninstall' }).focus();
    await p.keyboard.press('Enter');
    const dialog = p.getByRole('dialog', { name: 'Uninstall Hollow Pines?' });
    await dialog.waitFor();
    await p.keyboard.press('Tab');
    // The launcher takes the job: from now on the queue holds it.
    await p.evaluate(() => {
      window.__fakeHost.answers['plugin:downloads|queue'] = {
        value: [{ id: 9, kind: 'uninstall', gameSlug: 'hollow-pines', library: '/home/u/Games', channel: 'stable', platform: 'linux-x64', status: 'running', buildId: 'b13', error: null, report: null, progress: null }],
      };
    });
    await p.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await p.getByRole('button', { name: 'Uninstall' }).and(p.locator(':disabled')).waitFor();
    await p.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(await focusedName(p), 'Installation', 'after the confirm');
    await told(p, 'Uninstalling Hollow Pines…');

    await p.evaluate(() => {
      window.__fakeHost.answers['plugin:downloads|queue'] = { value: [] };
      window.__fakeHost.answers['plugin:downloads|installed_games'] = { value: [] };
      window.__fakeHost.emit('download:state', { type: 'download-state', gameSlug: 'hollow-pines', buildId: null, state: 'done', error: null });
    });
    await told(p, 'Hollow Pines is uninstalled.');
    await p.getByText('Not installed on this computer.').waitFor();
    assert.equal(await focusedName(p), 'Installation', 'after the end');
    assert.equal(await p.locator('.toast', { hasText: 'Uninstalling' }).count(), 0, 'the start is no longer shown once it ended');
    await t.axe('the game page after an uninstall');
  });

  test('focus after sign-out and sign-in: on the control in their place, else the heading, each told', async (t) => {
    // Settings: Sign out gives way to Sign in, Sign in to Cancel, and Cancel, once signed in, to Sign out.
    const { page: p } = await t.open({ path: '#/settings', answers: settingsAnswers('light', { [cmd('account', 'sign_out')]: { value: null }, [cmd('account', 'sign_in')]: { hold: true } }) });
    await p.getByRole('button', { name: 'Sign out' }).focus();
    await p.keyboard.press('Enter');
    await p.getByRole('dialog', { name: 'Sign out?' }).waitFor();
    await p.evaluate((s) => (window.__fakeHost.answers['plugin:account|status'] = { value: s }), signedOut);
    await p.keyboard.press('Tab');
    await p.keyboard.press('Enter');
    await told(p, 'Signed out.');
    await p.getByRole('dialog').waitFor({ state: 'detached' });
    await p.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(await focusedName(p), 'Sign in with Tarvel ID', 'settings, after signing out');

    await p.keyboard.press('Enter');
    await p.getByRole('button', { name: 'Cancel' }).waitFor();
    assert.equal(await focusedName(p), 'Cancel', 'settings, while signing in');
    await p.evaluate((s) => {
      window.__fakeHost.answers['plugin:account|status'] = { value: s };
      window.__fakeHost.release('plugin:account|sign_in', { value: null });
    }, online);
    await told(p, 'Signed in as Ada.');
    await p.getByRole('button', { name: 'Sign out' }).waitFor();
    assert.equal(await focusedName(p), 'Sign out', 'settings, after signing in');

    // The library: once signed in, the panel gives way to the list, and focus goes to the heading.
    const lib = await t.open({ answers: libraryAnswers([entry('alder', 'Alder')], { [cmd('account', 'status')]: { value: signedOut }, [cmd('account', 'sign_in')]: { hold: true } }) });
    const q = lib.page;
    await q.getByRole('button', { name: 'Sign in with Tarvel ID' }).focus();
    await q.keyboard.press('Enter');
    await q.getByRole('button', { name: 'Cancel' }).waitFor();
    assert.equal(await focusedName(q), 'Cancel', 'library, while signing in');
    await q.evaluate((s) => {
      window.__fakeHost.answers['plugin:account|status'] = { value: s };
      window.__fakeHost.release('plugin:account|sign_in', { value: null });
    }, online);
    await told(q, 'Signed in as Ada.');
    await q.getByRole('list', { name: 'Your games' }).waitFor();
    assert.equal(await focusedName(q), 'Library', 'library, after signing in');
    await t.axe('the library after signing in', q);
  });
}

