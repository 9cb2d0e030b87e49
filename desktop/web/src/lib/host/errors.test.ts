import { afterEach, describe, expect, it } from 'vitest';
import { errorCode, errorMessage, toastError } from './errors';
import { toasts } from '../toasts.svelte';

const fallback = 'Something went wrong. Try again.';

describe('errorCode', () => {
  it.each([
    [{ code: 'busy', message: 'm' }, 'busy'],
    [{ code: 7 }, null],
    ['Command plugin:x|y not allowed by ACL', null],
    [null, null],
    [undefined, null],
    [new Error('boom'), null],
  ])('%j gives %j', (error, code) => {
    expect(errorCode(error)).toBe(code);
  });
});

describe('errorMessage', () => {
  const withBlankMessage = Object.assign(new Error(''), { message: '  ' });
  it.each([
    ['plain text', '  a plain text ', '  a plain text '],
    ['blank text', '   ', fallback],
    ['record', { code: 'x', message: 'The sentence. ' }, 'The sentence. '],
    ['record with blank message', { code: 'x', message: ' ' }, fallback],
    ['record without message', { code: 'x' }, fallback],
    ['record with a number as message', { message: 3 }, fallback],
    ['exception', new TypeError('bad type'), 'bad type'],
    ['exception with empty message', new Error(''), fallback],
    ['exception with blank message', withBlankMessage, '  '],
    ['nothing', undefined, fallback],
    ['a number', 42, fallback],
  ])('%s', (_label, error, text) => {
    expect(errorMessage(error)).toBe(text);
  });
});

describe('toastError', () => {
  afterEach(() => toasts.clear());

  it('shows the prefix, a space and the message as an error toast that stays', () => {
    const id = toastError("Couldn't sign out.", { code: 'network', message: 'No connection.' });
    toastError("Couldn't save the settings.", 'settings file: disk full');
    expect(toasts.items).toEqual([
      { id, kind: 'error', text: "Couldn't sign out. No connection.", count: 1 },
      { id: id + 1, kind: 'error', text: "Couldn't save the settings. settings file: disk full", count: 1 },
    ]);
  });
});
