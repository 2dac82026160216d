// Serves the technician's viewer (tools/viewer), the shared settings and the
// hashing library the viewer needs for the password proof.

import { readFile } from 'node:fs/promises';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DEVSERVER_DIR = path.resolve(here, '..');
export const VIEWER_DIR = path.resolve(DEVSERVER_DIR, '..', 'viewer');
// One file shared with the host's build, which embeds the same salt.
export const SETTINGS_FILE = path.resolve(DEVSERVER_DIR, '..', '..', 'resources', 'shared-settings.json');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

const SECURITY_HEADERS = {
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  'x-frame-options': 'DENY',
  'content-security-policy': "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; connect-src 'self' ws: wss:; img-src 'self' blob: data:; style-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'",
};

export function loadSharedSettings() {
  const s = JSON.parse(readFileSync(SETTINGS_FILE, 'utf8'));
  if (typeof s.passwordSalt !== 'string' || !/^[\x21-\x7e]{24}$/.test(s.passwordSalt)) {
    throw new Error(`${SETTINGS_FILE}: passwordSalt must be 24 printable ASCII characters`);
  }
  return s;
}

// Every file below the viewer folder, by URL path; nothing else is served from it.
function viewerFiles() {
  const map = new Map();
  const walk = (dir, prefix) => {
    for (const name of readdirSync(dir)) {
      if (name.startsWith('.') || name === 'package.json' || name === 'node_modules') continue;
      const full = path.join(dir, name);
      if (statSync(full).isDirectory()) walk(full, `${prefix}${name}/`);
      else if (TYPES[path.extname(name)]) map.set(`/viewer/${prefix}${name}`, full);
    }
  };
  walk(VIEWER_DIR, '');
  return map;
}

function hashWasmFile() {
  const require = createRequire(import.meta.url);
  const main = require.resolve('hash-wasm');
  return path.join(path.dirname(main), 'index.esm.min.js');
}

export function createStatic() {
  const settings = loadSharedSettings();
  const files = viewerFiles();
  files.set('/vendor/hash-wasm.js', hashWasmFile());
  return async function serveStatic(req, res, url) {
    if (req.method !== 'GET' && req.method !== 'HEAD') return false;
    let p = url.pathname;
    if (p === '/' || p === '/viewer' || p === '/viewer/') p = '/viewer/index.html';
    if (p === '/settings.json') {
      const body = JSON.stringify({ passwordSalt: settings.passwordSalt });
      res.writeHead(200, { ...SECURITY_HEADERS, 'content-type': TYPES['.json'], 'cache-control': 'no-store' });
      res.end(req.method === 'HEAD' ? undefined : body);
      return true;
    }
    const file = files.get(p);
    if (!file) return false;
    const body = await readFile(file);
    res.writeHead(200, {
      ...SECURITY_HEADERS,
      'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream',
      'cache-control': 'no-cache',
      'content-length': body.length,
    });
    res.end(req.method === 'HEAD' ? undefined : body);
    return true;
  };
}
