// The command line: the "listening" line (and the control token's), options, static files, https.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import https from 'node:https';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { hubClient, HOST_EVENTS, RS, skipOrFail, until } from '../test-support/helpers.js';

const SERVER = fileURLToPath(new URL('../server.js', import.meta.url));
const SETTINGS = JSON.parse(readFileSync(new URL('../../../resources/shared-settings.json', import.meta.url), 'utf8'));

// Starts server.js and resolves once it printed its line.
function launch(args) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => {
    out += d;
  });
  child.stderr.on('data', (d) => {
    err += d;
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const ready = new Promise((resolve, reject) => {
    const check = () => {
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        child.stdout.off('data', check);
        resolve(out.slice(0, nl));
      }
    };
    child.stdout.on('data', check);
    exited.then((code) => reject(new Error(`server exited with ${code}: ${err}`)));
  });
  return {
    child,
    ready,
    exited,
    output: () => out,
    // The first match of `re` in a whole line of the output, waited for.
    line: (re) => until(() => out.split('\n').slice(0, -1).map((l) => re.exec(l)).find(Boolean), 5000, `a line ${re}`),
    async stop() {
      child.kill('SIGTERM');
      return exited;
    },
  };
}

describe('server.js', () => {
  test('prints its address and control token, serves the viewer and applies its options', async () => {
    const s = launch(['--control', '--protocol', '1', '--turn-url', 'turn:127.0.0.1:3478', '--turn-username', 'u',
      '--turn-credential', 'c', '--ice-policy', 'relay', '--owner', 'boss@example.com']);
    try {
      const line = await s.ready;
      assert.match(line, /^listening http:\/\/127\.0\.0\.1:\d+$/);
      const url = line.slice('listening '.length);

      const page = await fetch(`${url}/`);
      assert.equal(page.status, 200);
      assert.match(page.headers.get('content-type'), /^text\/html/);
      assert.match(page.headers.get('content-security-policy'), /default-src 'self'/);
      assert.match(await page.text(), /technician viewer/i);
      for (const [p, type] of [['/viewer/js/app.js', /javascript/], ['/viewer/viewer.css', /css/], ['/vendor/hash-wasm.js', /javascript/]]) {
        const r = await fetch(url + p);
        assert.equal(r.status, 200, p);
        assert.match(r.headers.get('content-type'), type, p);
      }
      for (const p of ['/viewer/package.json', '/viewer/README.md', '/viewer/../lib/app.js', '/viewer/%2e%2e/lib/app.js', '/node_modules/ws/index.js', '/shared-settings.json']) {
        assert.equal((await fetch(url + p)).status, 404, p);
      }
      assert.deepEqual(await (await fetch(`${url}/settings.json`)).json(), { passwordSalt: SETTINGS.passwordSalt });
      assert.equal(SETTINGS.passwordSalt.length, 24);

      const host = await hubClient({ url }, HOST_EVENTS);
      assert.equal((await host.invoke('CreateVelloq')).protocolVersion, 1);
      host.stop();
      const reg = await (await fetch(`${url}/api/hosts/register`, { method: 'POST', body: JSON.stringify({ machineFingerprint: 'fp' }) })).json();
      const turn = await (await fetch(`${url}/api/hosts/turn-credentials`, { method: 'POST', body: JSON.stringify(reg) })).json();
      assert.deepEqual(turn, { iceServers: [{ urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' }], iceTransportPolicy: 'relay' });
      const [, token] = await s.line(/^control-token ([0-9a-f]{64})$/);
      assert.equal((await fetch(`${url}/control/state`)).status, 403);
      const state = await (await fetch(`${url}/control/state`, { headers: { 'x-control-token': token } })).json();
      assert.deepEqual(state.config.owners, ['boss@example.com']);
    } finally {
      assert.equal(await s.stop(), 0);
    }
    const lines = s.output().split('\n').filter(Boolean);
    assert.equal(lines.length, 2);
    assert.match(lines[1], /^control-token [0-9a-f]{64}$/);
  });

  test('bad options stop it with a usage text', async () => {
    const cases = [['--port', 'x'], ['--bogus'], ['--protocol', '3'], ['--ice-policy', 'relay'], ['--tls-cert', 'a.pem'], ['--host']];
    for (const args of cases) {
      const s = launch(args);
      await assert.rejects(s.ready);
      assert.equal(await s.exited, 2, args.join(' '));
    }
  });

  test('https with a certificate and key', async (t) => {
    let dir;
    try {
      execFileSync('openssl', ['version'], { stdio: 'ignore' });
    } catch {
      skipOrFail(t, 'openssl is not available');
      return;
    }
    dir = mkdtempSync(path.join(tmpdir(), 'devserver-tls-'));
    const cert = path.join(dir, 'cert.pem');
    const key = path.join(dir, 'key.pem');
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
    const ca = readFileSync(cert);
    const s = launch(['--tls-cert', cert, '--tls-key', key]);
    try {
      const line = await s.ready;
      assert.match(line, /^listening https:\/\/127\.0\.0\.1:\d+$/);
      const url = line.slice('listening '.length);
      const request = (p, method = 'GET') => new Promise((resolve, reject) => {
        const req = https.request(url + p, { method, ca }, (res) => {
          let body = '';
          res.on('data', (d) => {
            body += d;
          });
          res.on('end', () => resolve({ status: res.statusCode, body }));
        });
        req.on('error', reject);
        req.end();
      });
      assert.equal((await request('/settings.json')).status, 200);
      const neg = JSON.parse((await request('/hubs/remote/negotiate?negotiateVersion=1', 'POST')).body);
      const ws = new WebSocket(`${url.replace('https', 'wss')}/hubs/remote?id=${encodeURIComponent(neg.connectionToken)}`, { ca });
      const reply = await new Promise((resolve, reject) => {
        ws.on('open', () => ws.send(`{"protocol":"json","version":1}${RS}`));
        ws.on('message', (d) => resolve(d.toString()));
        ws.on('error', reject);
      });
      assert.equal(reply, `{}${RS}`);
      ws.terminate();
    } finally {
      await s.stop();
      rmSync(dir, { recursive: true, force: true });
    }
    // Without --control there is no token to print.
    assert.equal(s.output().split('\n').filter(Boolean).length, 1);
  });
});
