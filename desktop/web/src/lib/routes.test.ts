import { expect, it } from 'vitest';
import { routeFromHash } from './routes';

it.each([
  ['#/store/any-game', 'store'],
  ['#/downloads?x', 'downloads'],
  ['#/Store', 'library'],
  ['#settings', 'settings'],
  ['#/nothing', 'library'],
  ['', 'library'],
  ['#/', 'library'],
  ['#//store', 'library'],
])('%s shows %s', (hash, id) => {
  expect(routeFromHash(hash).id).toBe(id);
});
