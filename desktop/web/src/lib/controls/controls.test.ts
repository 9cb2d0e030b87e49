import { fireEvent, render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ProgressBar from './ProgressBar.svelte';
import TextField from './TextField.svelte';
import Announcer from './Announcer.svelte';
import ConfirmDialog from './ConfirmDialog.svelte';
import ToastHost from './ToastHost.svelte';
import Markdown from '../Markdown.svelte';
import { markdownLimit } from '../markdown';
import DialogHarness from '../../test/DialogHarness.svelte';
import { toasts } from '../toasts.svelte';
import { setTransport } from '../host/transport';
import { FakeTransport } from '../../test/fake-transport';

afterEach(() => {
  toasts.clear();
  setTransport(null);
});

describe('TextField', () => {
  it.each([
    [{ hint: 'H', error: 'E' }, 'f-hint f-error', 'true'],
    [{ error: 'E' }, 'f-error', 'true'],
    [{}, null, null],
  ])('with %o is described by %s', (extra, describedBy, invalid) => {
    render(TextField, { label: 'Folder', id: 'f', ...extra });
    const input = screen.getByLabelText('Folder');
    expect(input.getAttribute('aria-describedby')).toBe(describedBy);
    expect(input.getAttribute('aria-invalid')).toBe(invalid);
  });

  it('gives two fields without ids distinct ones', () => {
    render(TextField, { label: 'A' });
    render(TextField, { label: 'B' });
    const [a, b] = [screen.getByLabelText('A').id, screen.getByLabelText('B').id];
    expect(a).toMatch(/^in-/);
    expect(a).not.toBe(b);
  });
});

describe('ProgressBar', () => {
  it.each([
    [150, 100, '100', '100%', '100%'],
    [25, 50, '25', '50%', '50%'],
    [-5, 100, '0', '0%', '0%'],
    [null, 100, null, 'Working', ''],
  ])('value %s of %s', (value, max, now, text, width) => {
    render(ProgressBar, { value, max, label: 'Job' });
    const bar = screen.getByRole('progressbar', { name: 'Job' });
    expect(bar.getAttribute('aria-valuenow')).toBe(now);
    expect(bar.getAttribute('aria-valuetext')).toBe(text);
    expect(bar.classList.contains('indeterminate')).toBe(value === null);
    expect((bar.firstElementChild as HTMLElement).style.width).toBe(width);
  });
});

describe('Dialog', () => {
  it('traps Tab, keeps Escape to itself and gives focus back', async () => {
    const user = userEvent.setup();
    const outer = vi.fn();
    render(DialogHarness, { onouter: outer });
    const opener = screen.getByRole('button', { name: 'Open' });
    await user.click(opener);
    const first = screen.getByRole('button', { name: 'First' });
    expect(document.activeElement).toBe(first);
    await user.tab({ shift: true });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Last' }));
    await user.tab();
    expect(document.activeElement).toBe(first);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(outer).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(opener);
  });

  // The window's engine sends Shift+Tab with the key "Unidentified" and the code "Tab": still trapped.
  it('traps Shift+Tab as the window sends it', async () => {
    const user = userEvent.setup();
    render(DialogHarness, { onouter: () => {} });
    await user.click(screen.getByRole('button', { name: 'Open' }));
    const first = screen.getByRole('button', { name: 'First' });
    expect(document.activeElement).toBe(first);
    const sent = new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true });
    first.dispatchEvent(sent);
    expect(sent.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Last' }));
  });

  it('keeps focus on an empty panel and closes only on the backdrop itself', async () => {
    const user = userEvent.setup();
    render(DialogHarness, { empty: true, onouter: () => {} });
    await user.click(screen.getByRole('button', { name: 'Open' }));
    const panel = screen.getByRole('dialog', { name: 'Pick' });
    expect(document.activeElement).toBe(panel);
    await user.tab();
    expect(document.activeElement).toBe(panel);
    await fireEvent.click(panel);
    expect(screen.queryByRole('dialog')).not.toBeNull();
    await fireEvent.click(panel.parentElement!);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('leaves focus alone when the opener is gone', async () => {
    const user = userEvent.setup();
    render(DialogHarness, { onouter: () => {} });
    const opener = screen.getByRole('button', { name: 'Open' });
    await user.click(opener);
    opener.remove();
    const first = screen.getByRole('button', { name: 'First' });
    await user.keyboard('{Escape}');
    expect(document.activeElement).not.toBe(opener);
    expect(first.isConnected).toBe(false);
  });
});

describe('ConfirmDialog', () => {
  // No wait holds a press: the question is answered when confirmed, and the work it starts (a stop that
  // takes seconds) runs after the dialog has gone, whatever its outcome.
  it.each([
    ['still running', () => new Promise<void>(() => {})],
    ['failing', () => Promise.reject(new Error('no'))],
  ])('closes as it is confirmed, with the work %s', async (_, work) => {
    const user = userEvent.setup();
    const onconfirm = vi.fn(work);
    render(ConfirmDialog, { open: true, title: 'Stop it?', confirmLabel: 'Stop', onconfirm });
    await user.click(screen.getByRole('button', { name: 'Stop' }));
    expect(onconfirm).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('ToastHost', () => {
  it('tells every push in its live region once, and shows the newest three, a repeat counted', async () => {
    render(ToastHost);
    render(Announcer);
    toasts.push('Saved.', 'success');
    toasts.push('Broke.', 'error');
    toasts.push('Broke.', 'error');
    await tick();
    const polite = screen.getByRole('status');
    const alert = screen.getByRole('alert');
    expect(polite.getAttribute('aria-live')).toBe('polite');
    expect(alert.getAttribute('aria-live')).toBe('assertive');
    // The regions hold the texts alone, one element per push, so a screen reader hears each once.
    expect([...alert.children].map((e) => e.textContent)).toEqual(['Broke.', 'Broke.']);
    expect([...polite.children].map((e) => e.textContent)).toEqual(['Saved.']);
    expect(alert.querySelector('button')).toBeNull();
    const list = screen.getByRole('list', { name: 'Notifications' });
    expect([...list.children].map((e) => e.textContent?.replace('×', '').trim())).toEqual(['Saved.', 'Broke. 2 times']);

    for (const n of [1, 2, 3]) toasts.push(`Error ${n}.`, 'error');
    await tick();
    expect([...list.children].map((e) => e.querySelector('.words')?.textContent)).toEqual(['Error 1.', 'Error 2.', 'Error 3.']);
    expect(screen.getByText('2 more above')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Show all' }));
    expect(list.children).toHaveLength(5);
    expect(screen.getByRole('button', { name: 'Show fewer' }).getAttribute('aria-expanded')).toBe('true');
    await fireEvent.click(screen.getByRole('button', { name: 'Dismiss: Saved.' }));
    await fireEvent.click(screen.getByRole('button', { name: 'Dismiss: Broke.' }));
    // Three left: all shown, and the fold is gone until there are more again.
    expect(list.children).toHaveLength(3);
    expect(screen.queryByRole('button', { name: /^Show/ })).toBeNull();
    toasts.push('Error 4.', 'error');
    await tick();
    expect(list.children).toHaveLength(3);
    await fireEvent.click(screen.getByRole('button', { name: 'Dismiss all' }));
    expect(toasts.items).toEqual([]);
  });

  it('keeps an information toast while it is pointed at or focused', async () => {
    vi.useFakeTimers();
    try {
      const { container } = render(ToastHost);
      const host = container.querySelector<HTMLElement>('.toasts')!;
      toasts.push('Hollow Pines is downloading.');
      await tick();
      await fireEvent.pointerEnter(host);
      vi.advanceTimersByTime(60_000);
      expect(toasts.items).toHaveLength(1);
      await fireEvent.pointerLeave(host);
      screen.getByRole('button', { name: /^Dismiss/ }).focus();
      vi.advanceTimersByTime(60_000);
      expect(toasts.items).toHaveLength(1);
      screen.getByRole('button', { name: /^Dismiss/ }).blur();
      await tick();
      vi.advanceTimersByTime(4_999);
      expect(toasts.items).toHaveLength(1);
      vi.advanceTimersByTime(1);
      expect(toasts.items).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('Markdown', () => {
  it('renders text as text and opens links outside', async () => {
    const host = new FakeTransport();
    setTransport(host);
    host.answers.set('plugin:settings|open_external', () => {
      throw 'no browser';
    });
    const { container } = render(Markdown, {
      source: '# Notes\n<img src=x onerror=alert(1)> and [site](HTTPS://EXAMPLE.COM)',
      headingLevel: 2,
    });
    expect(container.querySelector('h2')?.textContent).toBe('Notes');
    expect(container.querySelector('img')).toBeNull();
    // The spoken name ("site (opens in your browser)") is checked in the browser: without the style
    // sheet the note is an inline element here, whose leading space the name computation drops.
    const link = screen.getByRole('link');
    expect(link.textContent).toBe('site (opens in your browser)');
    expect(link.getAttribute('href')).toBe('HTTPS://EXAMPLE.COM');
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(host.calls).toEqual([['plugin:settings|open_external', { url: 'HTTPS://EXAMPLE.COM' }]]);
    expect(toasts.items.map((t) => t.text)).toEqual(["Couldn't open the link. no browser"]);
  });

  it('underlines only the link text: the space before the spoken note is not part of it', () => {
    const { container } = render(Markdown, { source: 'See [the site](https://example.com), then play.' });
    const link = container.querySelector('a')!;
    const shown = [...link.childNodes].filter((n) => !(n instanceof Element && n.matches('.visually-hidden')));
    expect(shown.map((n) => n.textContent).join('')).toBe('the site');
    expect(container.querySelector('p')?.textContent).toBe('See the site (opens in your browser), then play.');
  });

  it('shows only the start of a very long text, and says so', () => {
    // 10 MB: the whole of it would hold the page for minutes.
    const { container } = render(Markdown, { source: '# News\n\n' + 'A long day. '.repeat(900_000) });
    expect(container.querySelector('h3')?.textContent).toBe('News');
    expect(container.textContent!.length).toBeLessThan(markdownLimit + 100);
    expect(container.querySelector('.md > :last-child')?.textContent).toBe('The rest of this text is too long to show here.');
  });

  it('renders nothing for a missing source', () => {
    const { container } = render(Markdown, { source: undefined });
    expect(container.querySelector('.md')?.childElementCount).toBe(0);
  });
});
