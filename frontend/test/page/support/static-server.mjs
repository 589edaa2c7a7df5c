// Serves the built page from dist/ on 127.0.0.1 (a free port), the way the
// shell serves its asset table: every path that names no file gets the document.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

export const DIST = fileURLToPath(new URL('../../../dist/', import.meta.url));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

export async function assertBuilt() {
  try {
    await stat(path.join(DIST, 'index.html'));
  } catch {
    throw new Error(`no built page in ${DIST}: run "npm run build" first`);
  }
}

/** @returns {Promise<{ origin: string, close(): Promise<void> }>} */
export async function serveDist() {
  await assertBuilt();
  const server = createServer(async (req, res) => {
    const pathname = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    let file = path.join(DIST, path.normalize(pathname));
    if (!file.startsWith(DIST) || pathname.endsWith('/')) file = path.join(DIST, 'index.html');
    let body;
    try {
      body = await readFile(file);
    } catch {
      file = path.join(DIST, 'index.html');
      body = await readFile(file);
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve(undefined));
      }),
  };
}

/** The lazily loaded dialog module: the one script that index.html does not name. */
export async function dialogModulePath() {
  const { readdir } = await import('node:fs/promises');
  const html = await readFile(path.join(DIST, 'index.html'), 'utf8');
  const scripts = (await readdir(path.join(DIST, 'assets'))).filter((f) => f.endsWith('.js'));
  const lazy = scripts.filter((f) => !html.includes(`/assets/${f}`));
  if (lazy.length !== 1) throw new Error(`expected one lazily loaded module, found ${lazy.join(', ')}`);
  return `/assets/${lazy[0]}`;
}
