import { render, screen } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { announcer } from './announcer.svelte';
import SignInPanel from './SignInPanel.svelte';
import { launcher } from './state.svelte';

afterEach(() => {
  launcher.reset();
  announcer.reset();
});

describe('a status shown in words', () => {
  // Focus goes on to Cancel as the sign-in starts: the line saying what to do is told, not only shown.
  it('is told as it appears, and leaves with it', () => {
    const line = 'Finish signing in in your browser…';
    render(SignInPanel);
    launcher.signingIn = true;
    flushSync();
    expect(screen.getByText(line)).toBeTruthy();
    expect(announcer.items.map((a) => a.text)).toEqual([line]);
    launcher.signingIn = false;
    flushSync();
    expect(announcer.items).toEqual([]);
  });
});
