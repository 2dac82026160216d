// Shared pieces of the dev server tests: an in-process server, scripted hub
// clients that remember every call they receive, a raw WebSocket client and
// HTTP helpers. Everything stays on 127.0.0.1.

import WebSocket from 'ws';
import { startDevServer } from '../lib/app.js';
import { HubClient } from '../../viewer/js/hub-client.js';

export const RS = '\x1e';

// Skips test `t` for `why` on a developer's machine; fails it where CI=true or OV_NO_SKIPS=1,
// so that a test that never ran cannot pass unseen.
export function skipOrFail(t, why) {
  const ci = process.env.CI ?? '';
  if ((ci !== '' && ci !== 'false' && ci !== '0') || process.env.OV_NO_SKIPS === '1') {
    throw new Error(`would skip (${why}), and with CI=true or OV_NO_SKIPS=1 a skip fails`);
  }
  t.skip(why);
}

export async function startServer(options = {}) {
  return startDevServer({ host: '127.0.0.1', port: 0, control: true, ...options });
}

// Waits until `check()` gives something truthy; fails after `ms`.
export async function until(check, ms = 5000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A hub client (the viewer's own client code) that records every server call.
export async function hubClient(srv, events = []) {
  const c = new HubClient(srv.url, { WebSocket, fetch });
  c.calls = [];
  c.closedWith = undefined;
  const record = (name) => (...args) => c.calls.push({ name, args });
  for (const name of events) c.on(name, record(name));
  c.onclose((err) => {
    c.closedWith = err ?? null;
  });
  await c.start();
  // Resolves with the arguments of the next not yet taken call of `name`.
  c.next = async (name, ms = 5000) => {
    const hit = await until(() => c.calls.find((x) => x.name === name && !x.taken), ms, `${name} call`);
    hit.taken = true;
    return hit.args;
  };
  c.count = (name) => c.calls.filter((x) => x.name === name).length;
  return c;
}

export const HOST_EVENTS = ['VelloqRequested', 'VelloqEnded', 'ReceiveSdp', 'ReceiveIce', 'IncomingConnection',
  'IncomingAuthorizedConnection', 'ReceiveAuthResponse', 'SessionClosed', 'Error', 'RegistrationRevoked'];
export const VIEWER_EVENTS = ['VelloqApproved', 'VelloqDeclined', 'ReceiveAuthChallenge', 'ReceiveAuthResult',
  'ReceiveSdp', 'ReceiveIce', 'SessionClosed'];

// Rejects with the server's sentence (after "HubException: ").
export async function hubError(promise) {
  try {
    await promise;
  } catch (err) {
    return err.reason ?? err.message;
  }
  throw new Error('expected a hub error');
}

// A raw WebSocket on the hub: negotiate, open, optional handshake; keeps every
// received text and splits records.
export async function rawClient(srv, { handshake = true } = {}) {
  const neg = await (await fetch(`${srv.url}/hubs/remote/negotiate?negotiateVersion=1`, { method: 'POST' })).json();
  const ws = new WebSocket(`${srv.url.replace('http', 'ws')}/hubs/remote?id=${encodeURIComponent(neg.connectionToken)}`);
  const c = { ws, neg, texts: [], records: [], closed: false };
  let buf = '';
  ws.on('message', (d) => {
    const t = d.toString('utf8');
    c.texts.push(t);
    buf += t;
    let i;
    while ((i = buf.indexOf(RS)) >= 0) {
      const rec = buf.slice(0, i);
      buf = buf.slice(i + 1);
      if (rec) c.records.push(JSON.parse(rec));
    }
  });
  ws.on('close', () => {
    c.closed = true;
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  c.send = (text) => ws.send(text);
  c.record = (obj) => ws.send(JSON.stringify(obj) + RS);
  c.waitRecord = (pred, ms = 5000) => until(() => c.records.find(pred), ms, 'record');
  c.close = () => ws.terminate();
  if (handshake) {
    c.send(JSON.stringify({ protocol: 'json', version: 1 }) + RS);
    await until(() => c.texts.length > 0, 5000, 'handshake reply');
  }
  return c;
}

// The control API's token header for `path` on `srv` (none for other paths).
export function controlHeaders(srv, path) {
  return path.startsWith('/control/') && srv.controlToken ? { 'x-control-token': srv.controlToken } : {};
}

export async function post(srv, path, body) {
  const res = await fetch(srv.url + path, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...controlHeaders(srv, path) },
    body: typeof body === 'string' ? body : JSON.stringify(body ?? {}),
  });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch { /* not JSON */ }
  return { status: res.status, json, text };
}

export async function get(srv, path) {
  const res = await fetch(srv.url + path, { headers: controlHeaders(srv, path) });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch { /* not JSON */ }
  return { status: res.status, json, text, headers: res.headers };
}

// Registers a device over REST and brings a presence host online for it.
export async function onlineHost(srv, fingerprint = 'fp-test') {
  const reg = await post(srv, '/api/hosts/register', {
    hostVersion: '1.0.214', machineFingerprint: fingerprint, machineName: 'pc1', osVersion: 'Test OS',
  });
  const host = await hubClient(srv, HOST_EVENTS);
  await host.invoke('HostOnline', reg.json.uniqueId, reg.json.refreshToken);
  return { host, deviceId: reg.json.uniqueId, refreshToken: reg.json.refreshToken };
}

export async function signedInViewer(srv, email = 'tech@example.com') {
  const v = await hubClient(srv, VIEWER_EVENTS);
  await v.invoke('SignIn', email);
  return v;
}
