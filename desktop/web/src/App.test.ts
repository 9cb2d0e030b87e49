import { render, screen } from '@testing-library/svelte';
import { expect, it } from 'vitest';
import App from './App.svelte';

it('mounts the shell with its one level-one heading, focusable by the router', () => {
  render(App);
  const heading = screen.getByRole('heading', { level: 1 });
  expect(heading.textContent).toBe('Tarvel Launcher');
  expect(heading.getAttribute('tabindex')).toBe('-1');
  expect(screen.getByRole('main').id).toBe('main');
});
