// Parse times of the page's Markdown subset on inputs that never close ("[" and "[a" repeated)
// beside plain text of the same length, so a slowdown that grows with the input shows as a ratio.
// Run: node bench/markdown.mjs (after scripts/deps, which installs the page's packages).
import { createRequire } from 'node:module';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../desktop/web');
const ts = createRequire(path.join(web, 'package.json'))('typescript');

const source = await readFile(path.join(web, 'src/lib/markdown.ts'), 'utf8');
const js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } });
const dir = await mkdtemp(path.join(os.tmpdir(), 'tarvel-bench-'));
const file = path.join(dir, 'markdown.mjs');
await writeFile(file, js.outputText);
const { parseMarkdown } = await import(pathToFileURL(file).href);
await rm(dir, { recursive: true, force: true });

function time(text) {
  parseMarkdown(text);
  const runs = 5;
  const start = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) parseMarkdown(text);
  return Number(process.hrtime.bigint() - start) / 1e6 / runs;
}

const n = 100_000;
const cases = [
  ['plain text', 'a'.repeat(n)],
  ['"[" x 100,000', '['.repeat(n)],
  ['plain text', 'ab'.repeat(n)],
  ['"[a" x 100,000', '[a'.repeat(n)],
];
for (const [name, text] of cases) {
  console.log(`${name.padEnd(18)} ${String(text.length).padStart(7)} chars  ${time(text).toFixed(2).padStart(8)} ms`);
}
