import { mount } from 'svelte';
import './app.css';
import AppRoot from './AppRoot.svelte';
import { guardPresses } from './lib/controls/one-press';
import { wrapTabs } from './lib/controls/tab-wrap';
import { applyTheme, syncTheme } from './lib/theme';

// Drawn in the computer's colour scheme until the saved theme is known.
const boot = applyTheme('system');
guardPresses(window);
wrapTabs(window);
const target = document.getElementById('app');
if (target) mount(AppRoot, { target });
syncTheme(boot).catch(() => {});
