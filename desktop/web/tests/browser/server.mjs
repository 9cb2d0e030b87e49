// Serves the built page from dist/ on 127.0.0.1 the way the launcher serves it from memory:
// a path that names no file gets index.html, and HTML answers carry the release policy.
import { createServer } from 'node:http';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { policyHeader, scriptHashSource } from './policy.mjs';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.ttf': 'font/ttf',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

async function listFiles(root, dir = root) {
  const files = new Map();
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      for (const [k, v] of await listFiles(root, full)) files.set(k, v);
    } else {
      files.set('/' + path.relative(root, full).split(path.sep).join('/'), await readFile(full));
    }
  }
  return files;
}

/** Starts the server; resolves with {url, policy, requests, close}. */
export async function serveDist(distDir) {
  // Only the files found at start are served, so no request path can reach outside dist/.
  const files = await listFiles(distDir);
  const bundles = [...files.keys()].filter((p) => /^\/assets\/index-[\w-]+\.js$/.test(p));
  if (bundles.length !== 1) throw new Error(`expected one script bundle in ${distDir}, found ${bundles.length}`);
  const policy = policyHeader(scriptHashSource(files.get(bundles[0])));
  const requests = [];

  const server = createServer((req, res) => {
    const pathname = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    requests.push(pathname);
    const key = files.has(pathname) ? pathname : '/index.html';
    const type = types[path.extname(key)] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type, 'X-Content-Type-Options': 'nosniff', 'Cache-Control': 'no-store' };
    if (type.startsWith('text/html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(req.method === 'HEAD' ? undefined : files.get(key));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    policy,
    bundle: bundles[0],
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
