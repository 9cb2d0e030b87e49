import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { applyTheme, syncTheme } from './lib/theme';

// Drawn in the computer's colour scheme until the saved theme is known.
const boot = applyTheme('system');
const target = document.getElementById('app');
if (target) mount(App, { target });
syncTheme(boot).catch(() => {});
