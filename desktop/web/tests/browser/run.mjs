// The built page in headless Chromium, served with the release content security policy and a
// fake host in place of the window layer. Any policy violation, page error, console error or
// request to another origin fails the test it happens in. Prints "N passed, N failed".
//
// Needs `npm run build` first (the CMake target tarvel_web does it).
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { fakeHost } from './fake-host.mjs';
import { serveDist } from './server.mjs';
import { registerFrameCases } from './frame-cases.mjs';
import { registerStoreCases } from './store-cases.mjs';
import { registerDownloadsCases } from './downloads-cases.mjs';
import { registerSettingsCases } from './settings-cases.mjs';
import { registerLibraryCases } from './library-cases.mjs';
import { registerManyGamesCases } from './many-games-cases.mjs';
import { registerGameCases } from './game-cases.mjs';
import { registerLayoutCases } from './layout-cases.mjs';
import { registerStyleCases } from './style-cases.mjs';
import { registerToastCases } from './toast-cases.mjs';
import { registerFocusCases, registerRingCases } from './focus-cases.mjs';
import { registerSmallWindowCases } from './small-window-cases.mjs';
import { registerEdgeRingCases } from './edge-ring-cases.mjs';
import { registerPressCases } from './press-cases.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, '../../dist');
const shots = process.env.TARVEL_WEB_SHOTS ?? path.join(os.tmpdir(), 'tarvel-web-shots');
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const executablePath = process.env.TARVEL_CHROMIUM ?? '/usr/bin/chromium';
// How much slower than a machine of normal speed this one is made to run (scripts/stress --quota): the
// waits that only guard against a hang are that much longer.
const patience = Number(process.env.TARVEL_E2E_PATIENCE) || 1;

const tests = [];
// TARVEL_WEB_ONLY keeps the cases whose names contain it, for a quick run while working, and
// TARVEL_WEB_SKIP leaves out those whose names contain it: the long cases run as a test of their own.
const only = process.env.TARVEL_WEB_ONLY ?? '';
const skip = process.env.TARVEL_WEB_SKIP || null;
const test = (name, fn) => name.includes(only) && !(skip && name.includes(skip)) && tests.push({ name, fn });
// TARVEL_WEB_SHARD "k/n" keeps every n-th of the chosen cases from the k-th on, so the cases can run as
// n tests beside each other, each with its own browser.
const [shard, shards] = (process.env.TARVEL_WEB_SHARD ?? '1/1').split('/').map(Number);
if (!(shards >= 1 && shard >= 1 && shard <= shards)) throw new Error('TARVEL_WEB_SHARD is "k/n" with 1 <= k <= n');

const settings = (theme) => ({ value: { schemaVersion: 1, theme, libraryDir: null } });

// ---- the cases ----

test('the document is the one page with one script and one style sheet under the policy', async (t) => {
  const { page, response } = await t.open({ answers: { 'plugin:settings|get_settings': settings('light') } });
  assert.equal(response.headers()['content-security-policy'], t.server.policy);
  assert.match(t.server.policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/);

  const html = await response.text();
  const doc = await page.evaluate((text) => {
    const d = new DOMParser().parseFromString(text, 'text/html');
    return {
      lang: d.documentElement.lang,
      title: d.title,
      charset: d.querySelector('meta[charset]')?.getAttribute('charset'),
      viewport: d.querySelector('meta[name=viewport]')?.getAttribute('content'),
      colorScheme: d.querySelector('meta[name=color-scheme]')?.getAttribute('content'),
      scripts: [...d.scripts].map((s) => [s.type, s.getAttribute('src'), s.hasAttribute('crossorigin'), s.text.trim()]),
      sheets: [...d.querySelectorAll('link[rel=stylesheet]')].map((l) => [l.getAttribute('href'), l.hasAttribute('crossorigin')]),
      styleAttributes: d.querySelectorAll('[style]').length,
      styleElements: d.querySelectorAll('style').length,
      app: d.body.innerHTML.trim(),
    };
  }, html);
  assert.equal(doc.lang, 'en');
  assert.equal(doc.title, 'Tarvel Launcher');
  assert.equal(doc.charset, 'utf-8');
  assert.equal(doc.viewport, 'width=device-width, initial-scale=1');
  assert.equal(doc.colorScheme, 'light dark');
  assert.equal(doc.scripts.length, 1);
  const [type, src, crossorigin, inline] = doc.scripts[0];
  assert.deepEqual([type, crossorigin, inline], ['module', true, '']);
  assert.match(src, /^\.\/assets\/index-[\w-]+\.js$/);
  assert.equal(`/${src.slice(2)}`, t.server.bundle);
  assert.equal(doc.sheets.length, 1);
  assert.match(doc.sheets[0][0], /^\.\/assets\/index-[\w-]+\.css$/);
  assert.equal(doc.sheets[0][1], true);
  assert.equal(doc.styleAttributes + doc.styleElements, 0);
  assert.equal(doc.app, '<div id="app"></div>');

  await page.locator('#app h1').waitFor();
});

test('the three fonts load from the page itself, with their licence texts beside them', async (t) => {
  const { page } = await t.open({ answers: { 'plugin:settings|get_settings': settings('light') } });
  const loaded = await page.evaluate(async () => {
    const families = ['Bricolage Grotesque', 'Atkinson Hyperlegible Next', 'JetBrains Mono'];
    const out = {};
    for (const f of families) out[f] = (await document.fonts.load(`16px "${f}"`)).map((face) => face.status);
    return out;
  });
  assert.deepEqual(loaded, {
    'Bricolage Grotesque': ['loaded'],
    'Atkinson Hyperlegible Next': ['loaded'],
    'JetBrains Mono': ['loaded'],
  });
  for (const f of ['/fonts/bricolage.ttf', '/fonts/atkinson-next.ttf', '/fonts/jetbrains-mono.woff2']) {
    assert.ok(t.server.requests.includes(f), `${f} was requested`);
  }
  for (const name of ['OFL-Bricolage.txt', 'OFL-Atkinson.txt', 'OFL-JetBrainsMono.txt']) {
    // The page itself may not fetch (connect-src), so the licence texts are read from here.
    const text = await (await fetch(`${t.server.url}fonts/${name}`)).text();
    assert.match(text, /SIL Open Font License, Version 1\.1/, name);
  }
});

const settingsCalls = (calls) =>
  calls.filter(([name, args]) => name === 'plugin:settings|get_settings' || args?.event === 'settings:changed');

test('a command goes through the bridge and an event comes back', async (t) => {
  const { page } = await t.open({ answers: { 'plugin:settings|get_settings': settings('dark') } });
  await t.waitForTheme('dark');
  // The theme and the launcher state each read the settings and follow their changes.
  await page.waitForFunction(() => window.__fakeHost.listening('settings:changed') === 2);
  assert.deepEqual(settingsCalls(await t.calls()).sort(), [
    ['plugin:event|listen', { event: 'settings:changed' }],
    ['plugin:event|listen', { event: 'settings:changed' }],
    ['plugin:settings|get_settings', {}],
    ['plugin:settings|get_settings', {}],
  ]);

  await page.evaluate(() => {
    window.__fakeHost.answers['plugin:settings|get_settings'] = { value: { theme: 'light' } };
    window.__fakeHost.emit('settings:changed', { type: 'settings-changed' });
  });
  await t.waitForTheme('light');
  await page.waitForFunction(
    () => window.__fakeHost.calls.filter(([name]) => name === 'plugin:settings|get_settings').length === 4,
  );
});

test('the "system" theme follows the computer, a saved theme does not', async (t) => {
  const system = await t.open({ answers: { 'plugin:settings|get_settings': settings('system') }, colorScheme: 'dark' });
  await t.waitForTheme('dark');
  await system.page.emulateMedia({ colorScheme: 'light' });
  await t.waitForTheme('light');

  const saved = await t.open({ answers: { 'plugin:settings|get_settings': settings('dark') }, colorScheme: 'light' });
  await t.waitForTheme('dark', saved.page);
  await saved.page.emulateMedia({ colorScheme: 'dark' });
  await saved.page.emulateMedia({ colorScheme: 'light' });
  assert.equal(await saved.page.evaluate(() => document.documentElement.dataset.theme), 'dark');
});

test('a failed first settings read leaves the computer scheme and reports nothing', async (t) => {
  const { page } = await t.open({
    answers: { 'plugin:settings|get_settings': { error: 'settings file: unreadable' } },
    colorScheme: 'dark',
  });
  await page.locator('#app h1').waitFor();
  // Only the launcher state follows the settings now; the theme gave up.
  await page.waitForFunction(
    () =>
      window.__fakeHost.calls.filter(([name]) => name === 'plugin:settings|get_settings').length === 2 &&
      window.__fakeHost.listening('settings:changed') === 1,
  );
  await page.evaluate(() => {
    window.__fakeHost.answers['plugin:settings|get_settings'] = { value: { theme: 'light' } };
    window.__fakeHost.emit('settings:changed', { type: 'settings-changed' });
  });
  await page.waitForFunction(
    () => window.__fakeHost.calls.filter(([name]) => name === 'plugin:settings|get_settings').length === 3,
  );
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await page.locator('.toast').count(), 0);
});

test('a path that names no file gets the page', async (t) => {
  const { page, response } = await t.open({ path: 'library', answers: { 'plugin:settings|get_settings': settings('light') } });
  assert.equal(response.headers()['content-security-policy'], t.server.policy);
  await page.locator('#app h1').waitFor();
});

test('the policy check sees a blocked inline script', async (t) => {
  const { page } = await t.open({ answers: { 'plugin:settings|get_settings': settings('light') } });
  await page.locator('#app h1').waitFor();
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.head.append(s);
  });
  await page.waitForFunction(() => window.__fakeHost.violations.length > 0);
  assert.equal(await page.evaluate(() => window.__inlineRan), undefined);
  const seen = await t.takeViolations(page);
  assert.deepEqual(seen.map((v) => v.directive), ['script-src-elem']);
});

registerFrameCases(test);
registerStoreCases(test);
registerDownloadsCases(test);
registerSettingsCases(test);
registerLibraryCases(test);
registerManyGamesCases(test);
registerGameCases(test);
registerLayoutCases(test);
registerStyleCases(test);
registerToastCases(test);
registerFocusCases(test);
registerRingCases(test);
registerSmallWindowCases(test);
registerEdgeRingCases(test);
registerPressCases(test);

// ---- the runner ----

async function main() {
  if (!existsSync(path.join(dist, 'index.html'))) {
    console.error(`no built page in ${dist}: run "npm run build" first`);
    process.exit(2);
  }
  const server = await serveDist(dist);
  const profile = await mkdtemp(path.join(os.tmpdir(), 'tarvel-web-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
  for (const p of context.pages()) await p.close();
  console.log(`screenshots in ${shots}`);

  let passed = 0;
  let failed = 0;
  try {
    for (const { name, fn } of tests.filter((_, i) => i % shards === shard - 1)) {
      const t = harness(context, server);
      const started = Date.now();
      try {
        await fn(t);
        await t.finish();
        passed += 1;
        console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
      } catch (error) {
        failed += 1;
        console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).replaceAll('\n', '\n  ')}`);
      } finally {
        await t.close();
      }
    }
  } finally {
    await context.close();
    await server.close();
    await rm(profile, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

function harness(context, server) {
  const pages = [];
  const problems = [];
  let last = null;

  const collect = async (page) => {
    const violations = await page.evaluate(() => window.__fakeHost.violations);
    for (const v of violations) problems.push(`policy violation: ${v.directive} blocked ${v.blocked || v.sample}`);
  };

  const t = {
    server,
    async open({ path: sub = '', answers = {}, colorScheme = 'light', viewport = { width: 1100, height: 720 } } = {}) {
      const page = await context.newPage();
      await page.setViewportSize(viewport);
      page.setDefaultTimeout(10_000 * patience);
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      page.on('console', (m) => {
        // A policy violation is also logged; it is counted through the violation list.
        if (m.type() === 'error' && !m.text().includes('Content Security Policy')) problems.push(`console: ${m.text()}`);
      });
      page.on('request', (r) => {
        if (!r.url().startsWith(server.url)) problems.push(`request to another origin: ${r.url()}`);
      });
      await page.addInitScript(fakeHost, { answers });
      await page.emulateMedia({ colorScheme });
      const response = await page.goto(server.url + sub);
      pages.push(page);
      last = page;
      return { page, response };
    },
    waitForTheme: (theme, page = last) =>
      page.waitForFunction((want) => document.documentElement.dataset.theme === want, theme),
    /**
     * Keeps a screenshot for a person to look at (TARVEL_WEB_SHOTS, else a temporary folder), and
     * fails when the window itself could scroll: whatever the view, only the main element scrolls.
     */
    async shot(name, page = last) {
      await mkdir(shots, { recursive: true });
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: path.join(shots, `${name}.png`) });
      const size = await page.evaluate(() => {
        const d = document.scrollingElement;
        return [d.scrollWidth, d.scrollHeight, innerWidth, innerHeight];
      });
      assert.deepEqual(size.slice(0, 2), size.slice(2), `the document of ${name} fits the window`);
    },
    /** Switches the page's saved theme the way the launcher does: a new answer and the change event. */
    async switchTheme(theme, page = last) {
      await page.evaluate((th) => {
        window.__fakeHost.answers['plugin:settings|get_settings'] = { value: { ...window.__fakeHost.answers['plugin:settings|get_settings']?.value, theme: th } };
        window.__fakeHost.emit('settings:changed', { type: 'settings-changed' });
      }, theme);
      await page.waitForFunction((want) => document.documentElement.dataset.theme === want, theme);
    },
    /** Fails on any WCAG 2 A or AA rule the page as it stands breaks. Evaluated from outside the page, so the policy doesn't apply. */
    async axe(name, page = last) {
      await page.evaluate(axeSource);
      const found = await page.evaluate(async () => {
        const result = await window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa'] } });
        return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      });
      assert.deepEqual(found, [], `accessibility of ${name}`);
    },
    /** Waits until a toast with `text` has shown since the page opened, gone again or not: a toast that
     *  goes by itself may have gone before a busy machine looks. */
    toastShown: (text, page = last) =>
      page.waitForFunction((want) => window.__fakeHost.toasts.some((shown) => shown.includes(want)), text),
    calls: (page = last) => page.evaluate(() => window.__fakeHost.calls),
    takeViolations: (page = last) => page.evaluate(() => window.__fakeHost.violations.splice(0)),
    /** Closes a page the case is done with, keeping what it saw for `finish`. */
    async closePage(page) {
      await collect(page);
      pages.splice(pages.indexOf(page), 1);
      await page.close();
    },
    async finish() {
      for (const page of pages) await collect(page);
      assert.deepEqual(problems, [], 'no policy violations, page errors or foreign requests');
    },
    async close() {
      for (const page of pages) await page.close().catch(() => {});
    },
  };
  return t;
}

await main();
