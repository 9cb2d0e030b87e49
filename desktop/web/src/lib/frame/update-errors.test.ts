import { describe, expect, it } from 'vitest';
import { updateErrorText } from './update-errors';

// Every code word the launcher's update reports in its failed state.
const codes = [
  'untrusted',
  'wrong-target',
  'not-newer',
  'invalid',
  'mismatch',
  'network',
  'server',
  'io',
  'busy',
  'package-managed',
  'unsupported',
  'nothing-to-install',
  'already-downloading',
];

describe('updateErrorText', () => {
  it.each(codes)('%s reads as a sentence of its own', (code) => {
    const text = updateErrorText(code);
    expect(text).toMatch(/^[A-Z].*\.$/);
    expect(text.split(' ').length).toBeGreaterThan(5);
    expect(text).not.toBe(updateErrorText('a-word-never-sent'));
  });

  it.each([null, 'a-word-never-sent', 'constructor', 'toString'])('%s reads as the general sentence', (code) => {
    expect(updateErrorText(code)).toBe("The launcher update didn't work. Try again.");
  });
});
