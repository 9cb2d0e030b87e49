import { expect, it } from 'vitest';
import { libraryHref, routeFromHash, slugFromHash, storeHref } from './routes';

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

it.each([
  ['#/store', null],
  ['#/store/', null],
  ['#/store/a%2Fb', 'a/b'],
  ['#/store/%E0%A4', null],
  ['#/store/x/y', 'x'],
  ['#/library/x', null],
  ['#store/hollow-pines', 'hollow-pines'],
])('slugFromHash(%s, "store") is %s', (hash, slug) => {
  expect(slugFromHash(hash, 'store')).toBe(slug);
});

it('encodes slugs into links', () => {
  expect(storeHref('a/b')).toBe('#/store/a%2Fb');
  expect(libraryHref('hollow pines')).toBe('#/library/hollow%20pines');
});
