// Focus is never left on nothing when the control that had it goes: after an uninstall, a sign-out and
// a sign-in it lands on the control now in its place or on the view's heading, and the change is told.
// And every focus ring shows whole.
import assert from 'node:assert/strict';
import { base, online } from './frame-cases.mjs';
import { conflict, gamePage, news, post } from './game-cases.mjs';
import { entry, installed, libraryAnswers } from './library-cases.mjs';
import { answers as settingsAnswers } from './settings-cases.mjs';
import { gameAnswers, page as storePage, picture, summary } from './store-cases.mjs';
import { job } from './downloads-cases.mjs';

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

/** From now on records every text the toasts' polite live region tells (a telling leaves with its toast). */
const recordTellings = (page) =>
  page.evaluate(() => {
    window.__tellings = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1) window.__tellings.push(n.textContent);
    }).observe(document.querySelector('.tellings > [role=status]') ?? document.querySelector('[role=status][aria-live=polite]'), { childList: true });
  });

/** Waits until the polite live region has told `text` since `recordTellings`. */
const told = (page, text) => page.waitForFunction((want) => window.__tellings.includes(want), text);

/** Enter on the focused Sign in; Cancel has focus while the browser signs in, and the end is told. */
async function signInHere(page, where) {
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: 'Cancel' }).waitFor();
  assert.equal(await focusedName(page), 'Cancel', `${where}, while signing in`);
  await page.evaluate((s) => {
    window.__fakeHost.answers['plugin:account|status'] = { value: s };
    window.__fakeHost.release('plugin:account|sign_in', { value: null });
  }, online);
  await told(page, 'Signed in as Ada.');
}

export function registerFocusCases(test) {
  // Past the page's last control Tab would hand focus to the window around the page, which shows nothing:
  // every stop of a round trip, either way, is a control of the page with its ring showing.
  test('Tab goes round the page without a stop on nothing, both ways, with the ring showing', async (t) => {
    const pages = [
      ['library', { answers: libraryAnswers([entry('alder', 'Alder'), entry('bramble', 'Bramble')]) }, 'Your games'],
      ['store', { path: '#/store', answers: gameAnswers({}, { [cmd('account', 'store_games')]: storePage([summary(1), summary(2)]) }) }, 'Games'],
    ];
    for (const [name, opening, list] of pages) {
      const { page: p } = await t.open(opening);
      await p.getByRole('list', { name: list }).waitFor();
      const stops = await p.evaluate(() => document.querySelectorAll('a[href], button, input, select, [tabindex="0"]').length);
      for (const key of ['Tab', 'Shift+Tab']) {
        // From the page's first stop round to it again.
        await p.locator('a.skip').focus();
        assert.equal(await focusedName(p), 'Skip to content', `${name}: the first stop`);
        const seen = [];
        let skip = 0;
        for (let i = 0; i < stops + 4 && skip < 1; i++) {
          await p.keyboard.press(key);
          const at = await p.evaluate(() => {
            const e = document.activeElement;
            if (!e || e === document.body) return null;
            return { skip: e.matches('.skip, a[href="#main"]'), ring: e.matches(':focus-visible') };
          });
          if (at === null) {
            seen.push(`${key} press ${i + 1}: nothing has focus`);
            continue;
          }
          if (!at.ring) seen.push(`${key} press ${i + 1}: ${await focusedName(p)} has no ring`);
          if (at.skip) skip++;
        }
        assert.equal(skip, 1, `${name}: ${key} comes round to "Skip to content" again`);
        assert.deepEqual(seen, [], `${name}, ${key}`);
      }
      await t.closePage(p);
    }
  });

  test('focus after a confirmed uninstall: on the game\'s installation card, with its start and end told', async (t) => {
    const { page: p } = await t.open(gamePage({ [cmd('downloads', 'enqueue_uninstall')]: { value: { id: 9, kind: 'uninstall', gameSlug: 'hollow-pines', status: 'queued' } } }));
    await recordTellings(p);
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
    await t.axe('the game page after an uninstall');
  });

  test('focus after Play, the game\'s end and Keep both: on a control of the play bar, never the bar itself', async (t) => {
    const running = [{ gameSlug: 'hollow-pines', sessionId: 's', pid: 7, startedAt: new Date().toISOString() }];
    const { page: p } = await t.open(gamePage({ [cmd('play', 'launch')]: { hold: true } }));
    await p.getByRole('button', { name: 'Play', exact: true }).focus();
    await p.keyboard.press('Enter');
    await p.getByRole('button', { name: 'Play now without the check' }).waitFor();
    // The launcher starts the game.
    await p.evaluate((r) => {
      window.__fakeHost.answers['plugin:play|running'] = { value: r };
      window.__fakeHost.release('plugin:play|launch', { value: { sessionId: 's', offline: false, saves: null, savesError: null } });
    }, running);
    await p.getByRole('button', { name: 'Stop game' }).waitFor();
    const found = [];
    // The bar is named "Play" too: the element's kind tells them apart.
    const expect = async (when, name) => {
      const now = `${await p.evaluate(() => document.activeElement?.tagName.toLowerCase())} ${await focusedName(p)}`;
      if (now !== `button ${name}`) found.push(`after ${when} focus is on ${JSON.stringify(now.slice(0, 60))}, not the button ${name}`);
    };
    await expect('Play', 'Stop game');

    // The game ends by itself.
    await p.evaluate(() => {
      window.__fakeHost.answers['plugin:play|running'] = { value: [] };
      window.__fakeHost.emit('play:state', { type: 'play-state', gameSlug: 'hollow-pines', state: 'exited', error: null });
    });
    await p.getByRole('button', { name: 'Play', exact: true }).waitFor();
    await expect("the game's end", 'Play');

    // Its saves changed on both sides; Keep both settles it.
    await p.evaluate((c) => {
      window.__fakeHost.answers['plugin:play|resolve_conflict'] = { value: { kind: 'kept-both', localSlot: 'slot-2', localRevisionId: 'a', revisionId: 'b', backup: null } };
      window.__fakeHost.emit('play:save-conflict', { gameSlug: 'hollow-pines', conflict: c });
    }, conflict('2026-01-05T10:00:00Z', '2026-01-05T12:00:00Z'));
    const dialog = p.getByRole('dialog', { name: 'Which saves do you want to keep?' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Keep both' }).focus();
    await p.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await p.getByRole('button', { name: 'Play', exact: true }).and(p.locator(':enabled')).waitFor();
    await expect('Keep both', 'Play');
    assert.deepEqual(found, []);
  });

  test('focus after sign-out and sign-in: on the control in their place, else the heading, each told', async (t) => {
    // Settings: Sign out gives way to Sign in, Sign in to Cancel, and Cancel, once signed in, to Sign out.
    const { page: p } = await t.open({ path: '#/settings', answers: settingsAnswers('light', { [cmd('account', 'sign_out')]: { value: null }, [cmd('account', 'sign_in')]: { hold: true } }) });
    await recordTellings(p);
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

    await signInHere(p, 'settings');
    await p.getByRole('button', { name: 'Sign out' }).waitFor();
    assert.equal(await focusedName(p), 'Sign out', 'settings, after signing in');

    // The library: once signed in, the panel gives way to the list, and focus goes to the heading.
    const lib = await t.open({ answers: libraryAnswers([entry('alder', 'Alder')], { [cmd('account', 'status')]: { value: signedOut }, [cmd('account', 'sign_in')]: { hold: true } }) });
    const q = lib.page;
    await recordTellings(q);
    await q.getByRole('button', { name: 'Sign in with Tarvel ID' }).focus();
    await signInHere(q, 'library');
    await q.getByRole('list', { name: 'Your games' }).waitFor();
    assert.equal(await focusedName(q), 'Library', 'library, after signing in');
    await t.axe('the library after signing in', q);
  });
}

/**
 * Every focusable element whose keyboard focus ring a box around it cuts (a box that clips its overflow
 * without scrolling: a scrolling box can bring the ring into view). Each element is focused as from the
 * keyboard, its ring measured from its outline, and compared with the padding box of every clipping box
 * up to the first scrolling one.
 */
const cutRings = (page) =>
  page.evaluate(() => {
    const name = (e) => [e.tagName.toLowerCase(), ...[...e.classList].filter((c) => !c.startsWith('svelte-'))].join('.') + (e.getAttribute('aria-label') ? `[${e.getAttribute('aria-label')}]` : `"${e.textContent.trim().slice(0, 30)}"`);
    const selector = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
    const cut = [];
    let measured = 0;
    for (const e of document.querySelectorAll(selector)) {
      if (!e.checkVisibility({ opacityProperty: true }) || e.closest('.visually-hidden, [inert]')) continue;
      e.focus({ focusVisible: true });
      if (document.activeElement !== e || !e.matches(':focus-visible')) continue;
      const s = getComputedStyle(e);
      if (s.outlineStyle === 'none') continue;
      measured += 1;
      const out = parseFloat(s.outlineWidth) + parseFloat(s.outlineOffset);
      const r = e.getBoundingClientRect();
      const ring = { left: r.left - out, top: r.top - out, right: r.right + out, bottom: r.bottom + out };
      for (let a = e.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const as = getComputedStyle(a);
        const scrolls = [as.overflowX, as.overflowY].some((o) => o === 'auto' || o === 'scroll');
        if (scrolls) break;
        if (as.overflowX === 'visible' && as.overflowY === 'visible') continue;
        const b = a.getBoundingClientRect();
        const box = { left: b.left + a.clientLeft, top: b.top + a.clientTop, right: b.left + a.clientLeft + a.clientWidth, bottom: b.top + a.clientTop + a.clientHeight };
        if (ring.left < box.left - 0.5 || ring.top < box.top - 0.5 || ring.right > box.right + 0.5 || ring.bottom > box.bottom + 0.5) {
          cut.push(`${name(e)} by ${name(a).slice(0, 40)}`);
          break;
        }
      }
    }
    document.activeElement?.blur();
    return { cut, measured };
  });

export function registerRingCases(test) {
  test('every focus ring shows whole: no box around a control cuts it', async (t) => {
    const items = [post('n1', 'Patch 1.3'), post('n2', 'Winter event', true)];
    const shots = ['#884422', '#224488'].map((fill, i) => ({ id: `s${i}`, kind: 'screenshot', url: picture(fill), altText: `Shot ${i}`, captionsUrl: null }));
    const views = [
      ['the game page', gamePage({ [cmd('play', 'news')]: { value: news(items) } }), 'Winter event'],
      ['the library', { answers: libraryAnswers([entry('alder', 'Alder'), entry('bramble', 'Bramble')], { [cmd('downloads', 'installed_games')]: { value: [installed('alder')] } }) }, 'Bramble'],
      ['the store', { path: '#/store', answers: gameAnswers({}, { [cmd('account', 'store_games')]: storePage([summary(1), summary(2)]) }) }, 'Game 2'],
      ['a store game', { path: '#/store/hollow-pines', answers: gameAnswers({ media: shots }) }, 'Hollow Pines'],
      ['the downloads', { path: '#/downloads', answers: { ...base, [cmd('downloads', 'queue')]: { value: [job(1, 'hollow-pines', 'running'), job(2, 'alder', 'queued')] } } }, 'Alder'],
      ['the settings', { path: '#/settings', answers: settingsAnswers() }, 'Signed in with Tarvel ID.'],
    ];
    const found = [];
    for (const [view, options, shown] of views) {
      const { page } = await t.open(options);
      await page.getByText(shown, { exact: false }).first().waitFor();
      for (const width of [1100, 600]) {
        await page.setViewportSize({ width, height: 720 });
        const { cut, measured } = await cutRings(page);
        assert.ok(measured > 3, `${view}: ${measured} rings measured`);
        for (const c of cut) found.push(`${view} at ${width}: ${c}`);
      }
      await t.closePage(page);
    }
    assert.deepEqual(found, [], `${found.length} rings cut:\n${found.join('\n')}`);
  });
}
