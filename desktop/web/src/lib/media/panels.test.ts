import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import NewsList from './NewsList.svelte';
import SystemRequirements from './SystemRequirements.svelte';

const req = (memoryMb: number, gpu = 'Any') => ({ os: 'Any', cpu: 'Two cores', memoryMb, gpu, storageMb: 512 });

describe('SystemRequirements', () => {
  it.each([
    [['macos-x64'], 'macos-arm64', 'macOS (Intel)', true],
    [['linux-x64'], 'windows-x64', 'Linux', false],
    [['windows-x64', 'linux-x64'], 'linux-x64', 'Linux', true],
  ])('%j seen from %s selects %s', (platforms, mine, label, badge) => {
    const requirements = Object.fromEntries(platforms.map((p) => [p, { minimum: req(1536), recommended: req(8192) }]));
    render(SystemRequirements, { requirements, mine });
    const tab = screen.getByRole('tab', { selected: true });
    expect(tab.textContent?.startsWith(label)).toBe(true);
    expect(tab.textContent?.includes('This computer')).toBe(badge);
  });

  it('writes sizes and empty texts', () => {
    render(SystemRequirements, {
      requirements: { 'linux-x64': { minimum: req(1536, ''), recommended: req(0) } },
      mine: 'linux-x64',
    });
    const cells = (name: string) =>
      [...screen.getByRole('row', { name: new RegExp(`^${name}`) }).querySelectorAll('td')].map((c) => c.textContent);
    expect(cells('Memory')).toEqual(['1.5 GB', '—']);
    expect(cells('Graphics')).toEqual(['—', 'Any']);
    expect(cells('Storage')).toEqual(['512 MB', '512 MB']);
  });

  it('says when nothing is listed', () => {
    render(SystemRequirements, { requirements: { 'plan-9': { minimum: req(1), recommended: req(1) } }, mine: 'linux-x64' });
    screen.getByText("The publisher hasn't listed system requirements yet.");
  });
});

describe('NewsList', () => {
  it('asks to mark an unread post at every opening, never a post without a read mark', async () => {
    const onread = vi.fn();
    render(NewsList, {
      items: [
        { id: 'a', title: 'Patch', bodyMd: 'Fixed.', publishedAt: null, read: false },
        { id: 'b', title: 'Store post', bodyMd: 'Hi.', publishedAt: '2025-09-05T10:00:00Z' },
      ],
      onread,
    });
    const unread = screen.getByRole('button', { name: /^Unread: Patch/ });
    await fireEvent.click(unread);
    await fireEvent.click(unread);
    await fireEvent.click(unread);
    await fireEvent.click(screen.getByRole('button', { name: /^Store post 5 Sept 2025/ }));
    expect(onread.mock.calls).toEqual([['a'], ['a']]);
    expect(unread.getAttribute('aria-expanded')).toBe('true');
    expect(document.getElementById(unread.getAttribute('aria-controls')!)?.textContent).toBe('Fixed.');
  });
});
