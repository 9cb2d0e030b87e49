// Computed styles against the design tokens where the views are easy to get subtly wrong: sizes and
// tints of check and radio boxes, the library game page's hero, alerts and cards, and controls that
// stand side by side and should match.
import assert from 'node:assert/strict';
import { entry as libraryEntry, installed as installedGame, libraryAnswers } from './library-cases.mjs';
import { conflict, entry, folder, gamePage, installed, saves } from './game-cases.mjs';
import { picture } from './store-cases.mjs';
import { answers as settingsAnswers } from './settings-cases.mjs';

const cmd = (plugin, name) => `plugin:${plugin}|${name}`;
const primary = 'rgb(38, 107, 217)';
const warning = 'rgb(138, 90, 0)';
const surface = 'rgb(255, 255, 255)';
const rem = (n) => `${n * 16}px`;

const style = (locator, ...props) =>
  locator.evaluate((e, props) => {
    const s = getComputedStyle(e);
    return Object.fromEntries(props.map((p) => [p, s.getPropertyValue(p)]));
  }, props);
const size = async (locator) => {
  const box = await locator.boundingBox();
  return [Math.round(box.width * 100) / 100, Math.round(box.height * 100) / 100];
};
const boxTint = { width: rem(1.25), height: rem(1.25), 'accent-color': primary };

export function registerStyleCases(test) {
  test('the views follow the style tokens: boxes, the game page hero, alerts, cards and matching controls', async (t) => {
    // Each entry: [what, as computed, as the tokens say]; all are compared at the end, so one run names every difference.
    const seen = [];
    const expect = (what, actual, wanted) => seen.push([what, actual, wanted]);

    const backup = { id: 'k1', createdAt: '2026-02-01T09:30:00Z', reason: 'before-download', size: 800_000 };
    const { page: game } = await t.open(
      gamePage(
        {
          [cmd('downloads', 'installed_games')]: { value: [installed({ version: '1.2.0', buildId: 'b12' })] },
          [cmd('play', 'saves_status')]: { value: saves({ conflict: conflict('2026-01-05T10:00:00Z', '2026-01-06T10:00:00Z') }) },
          [cmd('play', 'save_backups')]: { value: [backup] },
          [cmd('play', 'get_launch_options')]: { value: { extraArgs: '', env: {}, skipCloudSaves: false } },
        },
        entry({ game: { id: 'g1', slug: 'hollow-pines', title: 'Hollow Pines', capsuleUrl: picture('#24553c') } }),
      ),
    );
    await game.locator('.alert.info').waitFor();
    await game.locator('.why').waitFor();
    await game.evaluate(() => document.fonts.ready);
    for (const [width, heading] of [[1100, 35.7], [600, 28.2]]) {
      await game.setViewportSize({ width, height: 720 });
      const [w, h] = await size(game.locator('.hero'));
      expect(`hero ratio at ${width}`, Math.round((w / h) * 100) / 100, Math.round((16 / 7) * 100) / 100);
      expect(`hero picture at ${width}`, await size(game.locator('.hero img')), [w, h]);
      const fontSize = await game.locator('.hero h1').evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
      expect(`hero title size at ${width}`, Math.round(fontSize * 10) / 10, heading);
    }
    await game.setViewportSize({ width: 1100, height: 720 });
    const alert = (border) => ({ 'background-color': surface, 'border-top': `2px solid ${border}`, 'border-left': `2px solid ${border}` });
    expect('update alert', await style(game.locator('.alert.info'), 'background-color', 'border-top', 'border-left'), alert(primary));
    expect('conflict alert', await style(game.locator('.alert.warn'), 'background-color', 'border-top', 'border-left'), alert(warning));
    expect('backup reason', (await style(game.locator('.why'), 'font-size'))['font-size'], `${0.9 * 16}px`);
    // At 1130 the cards' column holds three 16rem columns but only two of 17rem.
    await game.setViewportSize({ width: 1130, height: 720 });
    const tracks = await game.locator('.cards').evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').map(parseFloat));
    expect('card columns at 1130 are 17rem or wider', tracks.every((w) => w >= 17 * 16), true);
    await game.setViewportSize({ width: 1100, height: 720 });
    await game.getByRole('button', { name: 'Launch options' }).click();
    const options = game.getByRole('dialog', { name: 'Launch options for Hollow Pines' });
    expect('launch options check box', await style(options.getByRole('checkbox'), 'width', 'height', 'accent-color'), boxTint);

    const { page: fresh } = await t.open(
      gamePage({
        [cmd('downloads', 'installed_games')]: { value: [] },
        [cmd('downloads', 'list_libraries')]: { value: [folder('/home/u/Games', true, 52e9), folder('/mnt/games', false, null)] },
      }),
    );
    await fresh.getByRole('button', { name: 'Install', exact: true }).click();
    const where = fresh.getByRole('dialog', { name: 'Install Hollow Pines' }).getByRole('radio');
    for (const i of [0, 1]) expect(`install folder radio ${i + 1}`, await style(where.nth(i), 'width', 'height', 'accent-color'), boxTint);

    const { page: list } = await t.open({
      answers: libraryAnswers([libraryEntry('alder', 'Alder')], { [cmd('downloads', 'installed_games')]: { value: [installedGame('alder')] } }),
    });
    await list.getByLabel('Sort by').waitFor();
    for (const width of [1100, 600]) {
      await list.setViewportSize({ width, height: 720 });
      expect(`sort select beside search at ${width}`, (await size(list.getByLabel('Sort by')))[1], (await size(list.getByLabel('Search your games')))[1]);
    }

    const { page: settings } = await t.open({
      path: '#/settings',
      answers: settingsAnswers('light', {
        [cmd('downloads', 'list_libraries')]: {
          value: [
            { path: '/home/u/Games', isDefault: true, availableBytes: 120e9, totalBytes: 500e9, games: 3, key: '/home/u/Games' },
            { path: '/mnt/big', isDefault: false, availableBytes: 2e12, totalBytes: 4e12, games: 0, key: '/mnt/big' },
          ],
        },
      }),
    });
    await settings.locator('.meter').nth(1).waitFor();
    for (const width of [1100, 600]) {
      await settings.setViewportSize({ width, height: 720 });
      const [speed] = await size(settings.getByLabel('Download speed'));
      const [channel] = await size(settings.getByLabel('Update channel'));
      expect(`speed and channel drop-downs at ${width}`, speed, channel);
      const bars = await settings.locator('.meter').evaluateAll((ms) => ms.map((m) => m.getBoundingClientRect().width));
      expect(`usage bars of rows with one and two buttons at ${width}`, bars[0], bars[1]);
    }

    const differ = seen.filter(([, actual, wanted]) => JSON.stringify(actual) !== JSON.stringify(wanted));
    assert.deepEqual(differ, [], differ.map(([what, actual, wanted]) => `${what}: ${JSON.stringify(actual)}, not ${JSON.stringify(wanted)}`).join('\n'));
  });
}
