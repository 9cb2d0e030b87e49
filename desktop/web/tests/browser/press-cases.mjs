// One press, one action, as a person at the keyboard and the mouse meets it with the native answers as
// late as a busy command queue makes them: a held Enter (the key's repeats) never presses what focus
// moves to, double and triple clicks send one request and take nobody elsewhere, and what the page
// announces is said once, as a sentence, never with a control's name.
import assert from 'node:assert/strict';
import { job as downloadJob } from './downloads-cases.mjs';
import { base, online } from './frame-cases.mjs';
import { entry as gameEntry, gamePage, saves } from './game-cases.mjs';
import { entry, installed, libraryAnswers } from './library-cases.mjs';
import { gameAnswers } from './store-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;
const late = 300;
const queued = { code: 'already-queued', message: 'a job for this game is already queued' };

// The game's one job, as the queue lists it.
const job = (kind, gameSlug, status = 'queued') => downloadJob(7, gameSlug, status, { kind });

const named = (calls, name) => calls.filter(([n]) => n === name);
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent?.trim() ?? null);

/** Holds Enter down on the focused control: the first press, `then` (waiting for what it did), then the
 *  key's repeats, then lets go. */
async function holdEnter(page, then, repeats = 6) {
  await page.keyboard.down('Enter');
  await then();
  for (let i = 0; i < repeats; i++) await page.keyboard.down('Enter');
  await page.keyboard.up('Enter');
  // Every repeat has been handled by now: one more round trip through the page.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
}

/** From now on records what the live regions say: each text put into a region already in the page. */
const recordSaid = (page) =>
  page.evaluate(() => {
    window.__said = [];
    const live = '[role=status], [role=alert], [aria-live]:not([aria-live=off])';
    const regionOf = (node) => (node.nodeType === 1 ? node : node.parentElement)?.closest(live);
    new MutationObserver((records) => {
      for (const r of records) {
        if (!regionOf(r.target)) continue;
        const texts = r.type === 'characterData' ? [r.target.data] : [...r.addedNodes].map((n) => n.textContent);
        for (const t of texts) if (t.trim() !== '') window.__said.push(t.replace(/\s+/g, ' ').trim());
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
const said = (page) => page.evaluate(() => window.__said);
const settled = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

const pausable = () => gamePage({ [cmd('downloads', 'installed_games')]: { value: [] }, [cmd('downloads', 'queue')]: { value: [job('install', 'hollow-pines', 'running')] }, [cmd('downloads', 'pause')]: { value: null }, [cmd('downloads', 'resume')]: { value: null } });

const updateInfo = { version: '1.2.0', notes: '', pubDate: '2026-01-01T00:00:00Z', size: 48_200_000, channel: 'stable', mandatory: false, method: 'appimage', ready: false };
const withUpdate = {
  ...base,
  [cmd('update', 'update_status')]: { value: { currentVersion: '1.0.0', method: 'appimage', available: updateInfo } },
  [cmd('update', 'download_update')]: { hold: true },
  [cmd('update', 'cancel_update_download')]: { value: null },
};

// The game page's entry with an update offered for its installed build.
const withNewBuild = gameEntry({ channels: { 'linux-x64': [{ channel: 'stable', buildId: 'b14', version: '1.4.0' }] } });

// Each action that queues a job: where it is, how to find it, the command it sends and the job it makes.
const actions = [
  {
    name: "the game page's Install",
    open: () => gamePage({ [cmd('downloads', 'installed_games')]: { value: [] } }),
    control: (p) => p.getByRole('button', { name: 'Install', exact: true }),
    command: cmd('downloads', 'enqueue_install'),
    job: job('install', 'hollow-pines'),
  },
  {
    name: "a card's Install",
    open: () => ({ path: '#/library', answers: libraryAnswers([entry('bramble', 'Bramble')], { [cmd('downloads', 'queue')]: { value: [] } }) }),
    control: (p) => p.getByRole('button', { name: 'Install Bramble' }),
    command: cmd('downloads', 'enqueue_install'),
    job: job('install', 'bramble'),
  },
  {
    name: "the store page's Install",
    open: () => ({
      path: '#/store/hollow-pines',
      answers: gameAnswers({ media: [] }, {
        [cmd('account', 'library')]: { value: { data: { items: [gameEntry()] }, offline: false, cachedAt: null } },
        [cmd('downloads', 'queue')]: { value: [] },
      }),
    }),
    control: (p) => p.getByRole('button', { name: 'Install', exact: true }),
    command: cmd('downloads', 'enqueue_install'),
    job: job('install', 'hollow-pines'),
  },
  {
    name: '"Update now"',
    open: () => gamePage({}, withNewBuild),
    control: (p) => p.getByRole('button', { name: 'Update now' }),
    command: cmd('downloads', 'enqueue_update'),
    job: job('update', 'hollow-pines'),
  },
  {
    name: "a card's Update",
    open: () => ({
      path: '#/library',
      answers: libraryAnswers([entry('alder', 'Alder')], {
        [cmd('downloads', 'installed_games')]: { value: [installed('alder')] },
        [cmd('downloads', 'queue')]: { value: [] },
      }),
    }),
    control: (p) => p.getByRole('button', { name: 'Update Alder to 1.1' }),
    command: cmd('downloads', 'enqueue_update'),
    job: job('update', 'alder'),
  },
  {
    name: '"Check and repair files"',
    open: () => gamePage(),
    control: (p) => p.getByRole('button', { name: 'Check and repair files' }),
    command: cmd('downloads', 'enqueue_repair'),
    job: job('repair', 'hollow-pines'),
  },
];

/** The store page with its Install button, whose press queues the install at once; and where it is. */
async function storeInstall(t) {
  const { page } = await t.open(actions[2].open());
  const install = actions[2].control(page);
  await install.waitFor();
  await page.evaluate((j) => {
    window.__fakeHost.answers['plugin:downloads|enqueue_install'] = { value: j };
    window.__fakeHost.answers['plugin:downloads|queue'] = { value: [j] };
  }, actions[2].job);
  return { page, box: await install.boundingBox() };
}

export function registerPressCases(test) {
  test('a held Enter does the one thing pressed: Play, Pause, "Download update" and "Keep both"', async (t) => {
    // Play, the store slow: focus goes on to "Play now without the check", which the repeats leave alone.
    const play = await t.open(gamePage({ [cmd('play', 'launch')]: { hold: true }, [cmd('play', 'play_now')]: { value: true } }));
    await play.page.getByRole('button', { name: 'Play', exact: true }).focus();
    await holdEnter(play.page, () => play.page.waitForFunction(() => document.activeElement?.textContent.trim() === 'Play now without the check'));
    assert.deepEqual(named(await t.calls(play.page), cmd('play', 'play_now')), [], 'Play held: "Play now" is not pressed');
    assert.equal(named(await t.calls(play.page), cmd('play', 'launch')).length, 1);
    await play.page.evaluate(() => window.__fakeHost.release('plugin:play|launch', { value: { sessionId: 's', offline: false, saves: null, savesError: null } }));
    await t.closePage(play.page);

    // Pause: the button turns into Resume under the key, which the repeats don't press.
    const pause = await t.open(pausable());
    const pauseButton = pause.page.getByRole('button', { name: 'Pause' });
    await pauseButton.focus();
    await pause.page.evaluate((j) => (window.__fakeHost.answers['plugin:downloads|queue'] = { value: [j] }), job('install', 'hollow-pines', 'paused'));
    await holdEnter(pause.page, () => pause.page.getByRole('button', { name: 'Resume' }).waitFor());
    assert.equal(await focusedText(pause.page), 'Resume');
    const jobCalls = (await t.calls(pause.page)).filter(([n]) => n === cmd('downloads', 'pause') || n === cmd('downloads', 'resume'));
    assert.deepEqual(jobCalls, [[cmd('downloads', 'pause'), { id: 7 }]], 'Pause held: paused once, never resumed');
    await t.closePage(pause.page);

    // "Download update": focus goes on to "Cancel download", which the repeats don't press.
    const update = await t.open({ answers: withUpdate });
    await update.page.getByRole('button', { name: 'Download update' }).focus();
    await holdEnter(update.page, () => update.page.waitForFunction(() => document.activeElement?.textContent.trim() === 'Cancel download'));
    const updateCalls = await t.calls(update.page);
    assert.equal(named(updateCalls, cmd('update', 'download_update')).length, 1);
    assert.deepEqual(named(updateCalls, cmd('update', 'cancel_update_download')), [], '"Download update" held: the download is not cancelled');
    await t.closePage(update.page);

    // "Keep both" in the dialog a refused Play opened: the dialog closes and focus goes back to Play,
    // which the repeats don't press.
    const keep = await t.open(
      gamePage({
        [cmd('play', 'launch')]: { error: { code: 'save-conflict', message: 'The saves need a decision.' } },
        [cmd('play', 'resolve_conflict')]: { value: { kind: 'kept-both', localSlot: 'slot-2', localRevisionId: 'a', revisionId: 'b', backup: null } },
      }),
    );
    const playButton = keep.page.getByRole('button', { name: 'Play', exact: true });
    await playButton.waitFor();
    const side = { time: '2026-01-05T10:00:00Z', deviceName: 'Desk', size: 1, revisionId: null };
    await keep.page.evaluate((s) => (window.__fakeHost.answers['plugin:play|saves_status'] = { value: s }), saves({ conflict: { slot: 'default', local: side, cloud: side, detectedAt: side.time, cloudHead: null } }));
    await playButton.focus();
    await keep.page.keyboard.press('Enter');
    const dialog = keep.page.getByRole('dialog', { name: 'Which saves do you want to keep?' });
    await dialog.getByRole('button', { name: 'Keep both' }).focus();
    await holdEnter(keep.page, async () => {
      await dialog.waitFor({ state: 'detached' });
      await keep.page.waitForFunction(() => document.activeElement?.textContent.trim() === 'Play' && !document.activeElement.disabled);
    });
    const keepCalls = await t.calls(keep.page);
    assert.equal(named(keepCalls, cmd('play', 'resolve_conflict')).length, 1);
    assert.equal(named(keepCalls, cmd('play', 'launch')).length, 1, '"Keep both" held: the game is not launched');
  });

  test('a double or triple click on each action that queues a job sends one request, shows no error and stays', async (t) => {
    for (const a of actions) {
      const { page: p } = await t.open(a.open());
      const control = a.control(p);
      const hash = await p.evaluate(() => location.hash);
      for (const clickCount of [2, 3]) {
        const what = `${a.name}, ${clickCount} clicks`;
        await control.waitFor();
        // The launcher answers late; a second ask for the job it queued is refused as the launcher does.
        const before = await p.evaluate(
          ([name, value, ms, refusal, j]) => {
            window.__fakeHost.answers[name] = [{ value, ms }, { error: refusal, ms }];
            window.__fakeHost.answers['plugin:downloads|queue'] = { value: [j] };
            return window.__fakeHost.calls.length;
          },
          [a.command, a.job, late, queued, a.job],
        );
        await control.click({ clickCount });
        // The first answer is in once the queue is asked for after it; then the page shows the job.
        await p.waitForFunction(
          ([name, from]) => {
            const names = window.__fakeHost.calls.slice(from).map(([n]) => n);
            return names.includes(name) && names.lastIndexOf('plugin:downloads|queue') > names.indexOf(name);
          },
          [a.command, before],
        );
        await settled(p);
        assert.equal(named((await t.calls(p)).slice(before), a.command).length, 1, `${what}: one request`);
        assert.deepEqual(await p.evaluate(() => window.__fakeHost.toasts.filter((s) => s.startsWith("Couldn't"))), [], `${what}: no error`);
        assert.equal(await p.evaluate(() => location.hash), hash, `${what}: stays on the page`);
        // The job is cancelled, and the control comes back for the next clicks.
        await p.evaluate((slug) => {
          window.__fakeHost.answers['plugin:downloads|queue'] = { value: [] };
          window.__fakeHost.emit('download:state', { gameSlug: slug, state: 'cancelled' });
        }, a.job.gameSlug);
      }
      await t.closePage(p);
    }
  });

  test('the second click of a double click is not taken by the control that replaced the first', async (t) => {
    const { page: p, box } = await storeInstall(t);
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await p.mouse.click(x, y);
    // The download's link now stands where Install was; the double click's second click lands on it.
    await p.getByRole('link', { name: 'Downloading…' }).waitFor();
    assert.equal(await p.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('a')?.textContent.trim(), [x, y]), 'Downloading…');
    await p.mouse.down({ clickCount: 2 });
    await p.mouse.up({ clickCount: 2 });
    assert.equal(await p.evaluate(() => location.hash), '#/store/hollow-pines');
    // A click of its own still follows it.
    await p.getByRole('link', { name: 'Downloading…' }).click();
    await p.waitForFunction(() => location.hash === '#/downloads');
  });

  test('a click that reached no control leaves the quick click after it its own', async (t) => {
    const { page: p, box } = await storeInstall(t);
    // Just beside the button: the page under it, no control.
    const [x, y] = [box.x + box.width + 2, box.y + box.height / 2];
    assert.equal(await p.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('button, a[href], input, label'), [x, y]), null);
    await p.mouse.click(x, y);
    // The engine counts the next press, close by and soon, as the gesture's second click.
    await p.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await p.mouse.down({ clickCount: 2 });
    await p.mouse.up({ clickCount: 2 });
    await p.getByRole('link', { name: 'Downloading…' }).waitFor();
    assert.equal(named(await t.calls(p), cmd('downloads', 'enqueue_install')).length, 1);
  });

  test('a second ask for a job already queued is answered as the first was; a refusal is said in a sentence', async (t) => {
    const { page: p } = await t.open(gamePage({ [cmd('downloads', 'installed_games')]: { value: [] } }));
    const install = p.getByRole('button', { name: 'Install', exact: true });
    await install.waitFor();
    // The launcher queued it already (another view, or a press it took before answering the first).
    await p.evaluate(
      ([refusal, j]) => {
        window.__fakeHost.answers['plugin:downloads|enqueue_install'] = { error: refusal };
        window.__fakeHost.answers['plugin:downloads|queue'] = { value: [j] };
      },
      [queued, job('install', 'hollow-pines')],
    );
    await install.click();
    await p.getByRole('link', { name: 'Open Downloads' }).waitFor();
    await settled(p);
    assert.deepEqual(await p.evaluate(() => window.__fakeHost.toasts), []);

    // Another job of the game waiting: said in the page's words, not the launcher's.
    await p.evaluate(() => {
      window.__fakeHost.answers['plugin:downloads|queue'] = { value: [] };
      window.__fakeHost.answers['plugin:downloads|installed_games'] = { value: [] };
      window.__fakeHost.emit('download:state', { gameSlug: 'hollow-pines', state: 'cancelled' });
    });
    await install.waitFor();
    await p.evaluate((j) => (window.__fakeHost.answers['plugin:downloads|queue'] = { value: [j] }), job('uninstall', 'hollow-pines'));
    await install.click();
    await t.toastShown("Couldn't install Hollow Pines. Another job for this game is waiting in Downloads.", p);
    assert.equal((await p.evaluate(() => window.__fakeHost.toasts)).some((s) => s.includes('already queued')), false);
  });

  test('a launch is said once, as a sentence without a control, wherever it is shown; an update download is said as it starts', async (t) => {
    // A card's Play.
    const card = await t.open({
      path: '#/library',
      answers: libraryAnswers([entry('bramble', 'Bramble'), entry('alder', 'Alder')], {
        [cmd('downloads', 'installed_games')]: { value: [installed('bramble'), installed('alder')] },
        [cmd('downloads', 'queue')]: { value: [] },
        [cmd('play', 'running')]: { value: [] },
        [cmd('play', 'launch')]: { hold: true },
        [cmd('downloads', 'enqueue_update')]: { value: job('update', 'alder') },
      }),
    });
    await card.page.getByRole('button', { name: 'Play Bramble' }).waitFor();
    await recordSaid(card.page);
    await card.page.getByRole('button', { name: 'Play Bramble' }).click();
    await card.page.locator('[data-launch-now]').waitFor();
    await settled(card.page);
    const checking = 'Checking your library and cloud saves with Tarvel before Bramble starts…';
    assert.deepEqual((await said(card.page)).filter((s) => s.includes('Checking')), [checking], "a card's launch");

    // The card's Update: its start is said.
    await card.page.getByRole('button', { name: 'Update Alder to 1.1' }).click();
    await card.page.waitForFunction(() => window.__said.includes('Alder is downloading its update.'));
    await card.page.evaluate(() => window.__fakeHost.release('plugin:play|launch', { value: null }));
    await t.closePage(card.page);

    // The game page's Play, and the game page left while the launch waits.
    const game = await t.open(gamePage({ [cmd('play', 'launch')]: { hold: true } }));
    await game.page.getByRole('button', { name: 'Play', exact: true }).waitFor();
    await recordSaid(game.page);
    await game.page.getByRole('button', { name: 'Play', exact: true }).click();
    await game.page.getByRole('button', { name: 'Play now without the check' }).waitFor();
    await settled(game.page);
    await game.page.getByRole('link', { name: 'Library' }).first().click();
    await game.page.getByRole('heading', { level: 1, name: 'Library' }).waitFor();
    await game.page.locator('.note-banner, [data-launch-now]').first().waitFor();
    await settled(game.page);
    const all = await said(game.page);
    assert.deepEqual(all.filter((s) => s.includes('Checking')), ['Checking your library and cloud saves with Tarvel before Hollow Pines starts…'], 'a game page launch, then the page left');
    assert.deepEqual(all.filter((s) => s.includes('without the check')), []);
    await game.page.evaluate(() => window.__fakeHost.release('plugin:play|launch', { value: null }));
    await t.closePage(game.page);

    // The launcher update's download.
    const update = await t.open({ answers: { ...withUpdate, [cmd('account', 'status')]: { value: online } } });
    await update.page.getByRole('button', { name: 'Download update' }).waitFor();
    await recordSaid(update.page);
    await update.page.getByRole('button', { name: 'Download update' }).click();
    await update.page.waitForFunction(() => window.__said.includes('The launcher update is downloading.'));
  });
}
