import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';

const buildEnv = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
// How much slower than a machine of normal speed this one is made to run (scripts/stress --quota).
const patience = Number(buildEnv.TARVEL_E2E_PATIENCE) || 1;

// The page is served from memory by the native side under a strict content security policy:
// relative asset paths, no inlined data: assets (fonts must come from 'self'), one script and
// one style sheet.
export default defineConfig({
  base: './',
  plugins: [svelte(), svelteTesting()],
  // The store website, for the account data page; a build setting.
  define: { __TARVEL_WEBSITE__: JSON.stringify(buildEnv.TARVEL_WEBSITE ?? 'https://tarvel.games') },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // The first render of a file compiles its components; a busy machine needs more than 5 s, and one
    // made slower on purpose (scripts/stress --quota) as much more as it says.
    testTimeout: 30_000 * patience,
    // A zone with a half-hour offset, so local-time slips show in the date tests.
    env: { TZ: 'Asia/Kolkata' },
  },
});
