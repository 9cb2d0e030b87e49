// Toasts in the browser: many failures keep to a few toasts in their own room below the page, never
// over the navigation or the page's controls, each reachable by mouse and keyboard and told once.
import assert from 'node:assert/strict';
import { base } from './frame-cases.mjs';
import { job } from './downloads-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;

/** What the toasts cover and where they lie: their outline, and every overlap with the navigation or the page. */
const toastLayout = (page) =>
  page.evaluate(() => {
    // The toasts' own box (a long list scrolls inside it); before it had one, the toasts themselves.
    const host = document.querySelector('.toasts > *');
    const parts = (host ? [host] : [...document.querySelectorAll('.toast, .toast ~ button')]).map((e) => e.getBoundingClientRect());
    const top = Math.min(...parts.map((r) => r.top));
    const bottom = Math.max(...parts.map((r) => r.bottom));
    const overlaps = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
    const over = [];
    for (const [name, e] of [['navigation', document.querySelector('nav')], ['page', document.querySelector('main')]]) {
      if (parts.some((r) => overlaps(r, e.getBoundingClientRect()))) over.push(name);
    }
    // Every control of the page can still be hit where it shows.
    const main = document.querySelector('main').getBoundingClientRect();
    for (const c of document.querySelectorAll('nav a, main button, main a, main select')) {
      const r = c.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      if (r.width === 0 || y < main.top || y > main.bottom || x > innerWidth) continue;
      const hit = document.elementFromPoint(x, y);
      if (hit && !c.contains(hit)) over.push(`${c.textContent.trim()} under ${hit.className}`);
    }
    return { top, bottom, height: Math.round(bottom - top), over, toasts: document.querySelectorAll('.toast').length };
  });

export function registerToastCases(test) {
  test('toasts: the control pressed stays in view as the toasts below the page take their room', async (t) => {
    const games = ['alder', 'bramble', 'cedar', 'dunmore', 'elm', 'fallow', 'gorse', 'hollow-pines'];
    const { page: p } = await t.open({
      path: '#/downloads',
      viewport: { width: 640, height: 480 },
      answers: {
        ...base,
        [cmd('downloads', 'queue')]: { value: games.map((g, i) => job(i + 1, g, 'running')) },
        [cmd('downloads', 'pause')]: { error: { code: 'offline', message: "You're offline." } },
      },
    });
    const pause = p.getByRole('button', { name: 'Pause Hollow pines' });
    await pause.focus();
    const inView = () =>
      pause.evaluate((b) => {
        const r = b.getBoundingClientRect();
        const m = document.querySelector('main').getBoundingClientRect();
        return r.top >= m.top - 1 && r.bottom <= m.bottom + 1;
      });
    assert.equal(await inView(), true);
    // Six different failures: the toasts' row grows to its most.
    for (const [i, g] of games.slice(0, 6).entries()) {
      await p.evaluate((s) => window.__fakeHost.emit('download:state', { gameSlug: s, buildId: null, state: 'failed', error: 'the disk is full.' }), g);
      await p.locator('.toast').nth(Math.min(i, 2)).waitFor();
    }
    await p.getByText('3 more above').waitFor();
    await p.waitForFunction(() => document.querySelector('.toasts').getBoundingClientRect().height > 100);
    await p.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const where = await pause.evaluate((b) => JSON.stringify([b.getBoundingClientRect(), document.querySelector('main').getBoundingClientRect(), document.querySelector('main').scrollTop, document.activeElement.outerHTML.slice(0, 80)]));
    assert.equal(await inView(), true, `the focused button is still in view ${where}`);
    assert.equal(await p.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Pause Hollow pines');
  });

  test('toasts: twelve identical errors and six failures keep to a few toasts beside the page, each told once', async (t) => {
    const { page: p } = await t.open({
      path: '#/downloads',
      answers: {
        ...base,
        [cmd('downloads', 'queue')]: { value: [job(1, 'hollow-pines', 'running')] },
        [cmd('downloads', 'pause')]: { error: { code: 'offline', message: "You're offline." } },
      },
    });
    const pause = p.getByRole('button', { name: 'Pause Hollow pines' });
    await pause.waitFor();
    // Every element added to the assertive region is one telling.
    await p.evaluate(() => {
      window.__told = 0;
      new MutationObserver((records) => {
        for (const r of records) window.__told += [...r.addedNodes].filter((n) => n.nodeType === 1).length;
      }).observe(document.querySelector('.tellings > [role=alert]') ?? document.querySelector('[role=alert][aria-live=assertive]'), { childList: true, subtree: true });
    });
    const told = (n) => p.waitForFunction((want) => window.__told === want, n);

    // Pressed from the keyboard, which reaches the button whatever lies over it.
    await pause.focus();
    for (let i = 1; i <= 12; i++) {
      await p.keyboard.press('Enter');
      await told(i);
    }
    const wide = await toastLayout(p);
    console.log(`  figures: 12 identical errors at 1100x720: ${wide.toasts} toast(s), stack ${wide.height} px from y ${Math.round(wide.top)} to ${Math.round(wide.bottom)}`);
    assert.equal(wide.toasts, 1, 'the same error shows once');
    await p.locator('.toast').getByText('12 times').waitFor();
    assert.ok(wide.top >= 0 && wide.bottom <= 720, `the toasts lie in the window: ${JSON.stringify(wide)}`);
    assert.deepEqual(wide.over, [], 'nothing lies over the navigation or the page');

    // Six games fail: three toasts show, the rest are counted, and all can be shown and reached.
    for (const slug of ['alder', 'bramble', 'cedar', 'dunmore', 'elm', 'fallow']) {
      await p.evaluate((s) => window.__fakeHost.emit('download:state', { gameSlug: s, buildId: null, state: 'failed', error: 'the disk is full.' }), slug);
    }
    await told(18);
    for (const [width, height] of [[1100, 720], [600, 720], [640, 480]]) {
      await p.setViewportSize({ width, height });
      const layout = await toastLayout(p);
      assert.equal(layout.toasts, 3, `${width}: three toasts show`);
      assert.ok(layout.top >= 0 && layout.bottom <= height, `${width}: the toasts lie in the window: ${JSON.stringify(layout)}`);
      assert.deepEqual(layout.over, [], `${width}: nothing lies over the navigation or the page`);
    }
    await p.setViewportSize({ width: 1100, height: 720 });
    await p.getByText('4 more above').waitFor();
    await p.getByRole('button', { name: 'Show all' }).click();
    assert.equal(await p.locator('.toast').count(), 7);
    await t.axe('all toasts shown');
    await t.shot('toasts-all');
    // Tab reaches every close button, each shown in the window where a mouse can press it.
    await p.getByRole('button', { name: 'Dismiss all' }).focus();
    for (let i = 0; i < 7; i++) {
      await p.keyboard.press('Tab');
      const seen = await p.evaluate(() => {
        const e = document.activeElement;
        const r = e.getBoundingClientRect();
        return [e.getAttribute('aria-label'), r.top >= 0 && r.bottom <= innerHeight && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === e];
      });
      assert.match(seen[0], /^Dismiss: /);
      assert.equal(seen[1], true, `${seen[0]} shows where it can be pressed`);
    }
    // A toast dismissed from the keyboard gives focus to the one now in its place, here the one before.
    await p.keyboard.press('Enter');
    await p.waitForFunction(() => document.querySelectorAll('.toast').length === 6);
    assert.match(await p.evaluate(() => document.activeElement.getAttribute('aria-label')), /^Dismiss: Elm: /);
    await p.getByRole('button', { name: 'Dismiss all' }).click();
    await p.waitForFunction(() => document.querySelectorAll('.toast').length === 0);
    assert.equal(await p.evaluate(() => document.activeElement.tagName), 'H1');
  });
}
