import { render, screen } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { artInitials, artTint, descriptorLabel, ratingColour } from './art';
import GameArt from './GameArt.svelte';
import AgeRatingPanel from './media/AgeRatingPanel.svelte';

describe('the picture stand-in', () => {
  it.each([
    ['abc', 'A', 't3'],
    ['a', 'A', 't2'],
    ['', '', 't3'],
    ['  hollow   pines  deep ', 'HP', artTint('  hollow   pines  deep ')],
    ['𝒳ylo phone', '𝒳P', artTint('𝒳ylo phone')],
  ])('%j gives %j on %s', (title, initials, tint) => {
    expect(artInitials(title)).toBe(initials);
    expect(artTint(title)).toBe(tint);
  });

  it('keeps the tint hash in 32 bits on long titles', () => {
    let h = 7n;
    const title = 'A very long title that overflows a double '.repeat(20);
    for (const ch of title) h = (h * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n;
    expect(artTint(title)).toBe(`t${h % 4n}`);
  });

  it('announces the stand-in only when given an alt', () => {
    const { container } = render(GameArt, { url: null, title: 'Hollow Pines' });
    expect(container.querySelector('.stand-in')?.getAttribute('aria-hidden')).toBe('true');
    render(GameArt, { url: '', title: 'Hollow Pines', alt: 'Hollow Pines cover' });
    expect(screen.getByRole('img', { name: 'Hollow Pines cover' }).textContent).toBe('HP');
  });
});

describe('age ratings', () => {
  it.each([
    [3, 'green'],
    [7, 'green'],
    [12, 'amber'],
    [16, 'amber'],
    [18, 'red'],
  ])('%i is %s', (rating, colour) => expect(ratingColour(rating)).toBe(colour));

  it.each([
    ['bad-language', 'Bad language'],
    ['in-game-purchases', 'In-game purchases'],
    ['online-play', 'Online play'],
  ])('%s reads %s', (d, label) => expect(descriptorLabel(d)).toBe(label));

  it('labels the box for assistive technology', () => {
    render(AgeRatingPanel, { rating: { system: 'PEGI', rating: 16, descriptors: ['violence', 'online-play'] } });
    expect(screen.getByRole('img', { name: 'PEGI 16: suitable for ages 16 and over' }).className).toContain('amber');
    expect(screen.getByRole('list', { name: 'Content descriptors' }).textContent).toBe('ViolenceOnline play');
  });
});
