import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { applyTheme, resolveTheme, syncTheme } from './theme';
import { setTransport } from './host/transport';
import { FakeTransport } from '../test/fake-transport';

// jsdom has no media queries: a scheme the test switches by hand.
class FakeScheme {
  matches = false;
  listeners = new Set<() => void>();
  addEventListener(_type: string, fn: () => void) {
    this.listeners.add(fn);
  }
  removeEventListener(_type: string, fn: () => void) {
    this.listeners.delete(fn);
  }
  switchTo(dark: boolean) {
    this.matches = dark;
    this.listeners.forEach((fn) => fn());
  }
}

let scheme: FakeScheme;
let host: FakeTransport;
const theme = () => document.documentElement.getAttribute('data-theme');
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  scheme = new FakeScheme();
  window.matchMedia = (() => scheme) as unknown as typeof window.matchMedia;
  host = new FakeTransport();
  setTransport(host);
});
afterEach(() => {
  setTransport(null);
  document.documentElement.removeAttribute('data-theme');
});

describe('resolveTheme', () => {
  it.each([
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['sepia', true, 'sepia'],
  ])('%s with dark %s gives %s', (t, dark, out) => expect(resolveTheme(t, dark)).toBe(out));
});

describe('applyTheme', () => {
  it('follows the computer for "system" until released', () => {
    const release = applyTheme('system');
    expect(theme()).toBe('light');
    scheme.switchTo(true);
    expect(theme()).toBe('dark');
    release();
    scheme.switchTo(false);
    expect(theme()).toBe('dark');
    expect(scheme.listeners.size).toBe(0);
  });

  it('does not follow the computer for a fixed theme', () => {
    applyTheme('dark');
    scheme.switchTo(false);
    expect(theme()).toBe('dark');
    expect(scheme.listeners.size).toBe(0);
  });
});

describe('syncTheme', () => {
  it('applies the saved theme, then each change, with at most one scheme listener', async () => {
    let saved = 'dark';
    host.answers.set('plugin:settings|get_settings', () => ({ theme: saved }));
    await syncTheme(applyTheme('system'));
    expect(theme()).toBe('dark');
    expect(scheme.listeners.size).toBe(0);

    saved = 'system';
    host.emit('settings:changed', { type: 'settings-changed' });
    host.emit('settings:changed', { type: 'settings-changed' });
    await settle();
    expect(theme()).toBe('light');
    expect(scheme.listeners.size).toBe(1);
    scheme.switchTo(true);
    expect(theme()).toBe('dark');
  });

  it('keeps the attribute and stops following the computer when the first read fails', async () => {
    host.answers.set('plugin:settings|get_settings', () => {
      throw 'settings unavailable';
    });
    await expect(syncTheme(applyTheme('system'))).rejects.toBe('settings unavailable');
    expect(theme()).toBe('light');
    expect(scheme.listeners.size).toBe(0);
    expect(host.calls.map(([name]) => name)).toEqual(['plugin:settings|get_settings']);
  });

  it('keeps the theme when a later read fails, and the next event tries again', async () => {
    const answers: (() => unknown)[] = [
      () => ({ theme: 'dark' }),
      () => {
        throw 'gone';
      },
      () => ({ theme: 'light' }),
    ];
    host.answers.set('plugin:settings|get_settings', () => answers.shift()!());
    await syncTheme();
    host.emit('settings:changed', {});
    await settle();
    expect(theme()).toBe('dark');
    host.emit('settings:changed', {});
    await settle();
    expect(theme()).toBe('light');
  });
});
