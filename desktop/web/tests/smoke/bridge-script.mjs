// Prints the page's host bridge (src/lib/host/bridge.ts with what it imports) as one classic script
// that defines `TarvelBridge`, so the window tests can drive the real launcher through the page's
// own bridge code rather than the window layer's injected functions.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'rolldown';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const result = await build({
  cwd: web,
  input: path.join(web, 'src/lib/host/bridge.ts'),
  output: { format: 'iife', name: 'TarvelBridge' },
  write: false,
  logLevel: 'warn',
});
process.stdout.write(result.output[0].code);
