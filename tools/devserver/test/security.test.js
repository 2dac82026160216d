// Who may drive the server: only requests under its own name (a page that
// points its domain at 127.0.0.1 still sends that domain as Host), only
// control requests with the printed token, and no secret in the event log.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { createHmac, randomBytes } from 'node:crypto';
import * as hw from 'hash-wasm';
import {
  startServer, hubClient, signedInViewer, rawClient, post, get, until, HOST_EVENTS, RS, controlHeaders,
} from '../test-support/helpers.js';
import { loadSharedSettings } from '../lib/static.js';
import { passwordKey, challengeResponse } from '../../viewer/js/auth.js';

// One raw HTTP/1.1 request (fetch and ws always send the right Host); resolves
// with the status and the rest of the answer. `host` null sends no Host at all.
function raw(srv, { method = 'GET', path, host, headers = {}, body = '', address = '127.0.0.1' }) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(srv.port, address);
    let text = '';
    sock.setEncoding('utf8');
    sock.on('data', (d) => {
      text += d;
      // An upgrade stays open: its status line is all there is to read.
      if (/^HTTP\/1\.1 101 /.test(text) && text.includes('\r\n\r\n')) sock.destroy();
    });
    sock.on('close', () => {
      const m = /^HTTP\/1\.1 (\d{3})/.exec(text);
      if (m) resolve({ status: Number(m[1]), text });
      else reject(new Error(`no HTTP answer: ${JSON.stringify(text)}`));
    });
    sock.on('error', reject);
    const lines = [`${method} ${path} HTTP/1.1`];
    if (host !== null) lines.push(`Host: ${host}`);
    for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
    if (method !== 'GET') lines.push(`Content-Length: ${Buffer.byteLength(body)}`);
    lines.push('Connection: close');
    sock.write(`${lines.join('\r\n')}\r\n\r\n${body}`);
  });
}

const UPGRADE = {
  Upgrade: 'websocket', Connection: 'Upgrade', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
};

// Each way in: a host's REST call, a file of the viewer, the control API (with its token), the hub.
const surfaces = (srv) => [
  ['REST', { method: 'POST', path: '/api/hosts/register', headers: { 'Content-Type': 'application/json' }, body: '{"machineFingerprint":"fp-host-check"}' }, 200],
  ['static file', { path: '/viewer/index.html' }, 200],
  ['control API', { path: '/control/state', headers: controlHeaders(srv, '/control/state') }, 200],
  ['negotiate', { method: 'POST', path: '/hubs/remote/negotiate?negotiateVersion=1' }, 200],
  ['WebSocket upgrade', { path: '/hubs/remote', headers: UPGRADE }, 101],
];

describe('the Host header', () => {
  let srv;
  before(async () => {
    srv = await startServer();
  });
  after(async () => {
    await srv.close();
  });

  test('only the loopback names with the server\'s own port are answered', async () => {
    const port = srv.port;
    const hosts = [
      // [Host header (null: none), answered]
      [`127.0.0.1:${port}`, true],
      [`localhost:${port}`, true],
      [`LocalHost:${port}`, true],
      [`[::1]:${port}`, true],
      ['evil.example', false],
      [`evil.example:${port}`, false],
      [`127.0.0.1:${port === 65535 ? 1 : port + 1}`, false],
      ['127.0.0.1', false],
      [null, false],
      ['', false],
      [`localhost.evil.example:${port}`, false],
      [`rebind.attacker.example:${port}`, false],
      [`127.0.0.1.nip.io:${port}`, false],
    ];
    for (const [host, answered] of hosts) {
      for (const [what, req, ok] of surfaces(srv)) {
        const r = await raw(srv, { ...req, host });
        if (answered) {
          assert.equal(r.status, ok, `${what} with Host ${host}`);
        } else {
          assert.equal(r.status, 421, `${what} with Host ${host}`);
          assert.match(r.text, /answers only under its own address/, `${what} with Host ${host}`);
        }
      }
    }
  });

  test('a page that rebound its name to 127.0.0.1 is refused at its first step', async () => {
    const site = `rebind.attacker.example:${srv.port}`;
    // To the browser this is a same-origin request, so the Origin matches the Host.
    const page = { host: site, headers: { Origin: `http://${site}`, 'Content-Type': 'application/json' } };
    const { last } = (await get(srv, '/control/events')).json;
    const steps = [
      { method: 'POST', path: '/control/owners', body: '{"email":"attacker@example.com"}' },
      { path: '/control/events?since=0&kind=invoke&method=HostOnline' },
      { method: 'POST', path: '/hubs/remote/negotiate?negotiateVersion=1' },
      { path: '/hubs/remote', headers: UPGRADE },
    ];
    for (const step of steps) {
      const r = await raw(srv, { ...page, ...step, headers: { ...page.headers, ...step.headers } });
      assert.equal(r.status, 421, `${step.method ?? 'GET'} ${step.path}`);
    }
    // Nothing changed and nothing was heard.
    assert.deepEqual((await get(srv, '/control/state')).json.config.owners, []);
    assert.deepEqual((await get(srv, `/control/events?since=${last}`)).json.events, []);
  });

  test('a server told to listen on another address answers under that address too', async () => {
    const other = await startServer({ host: '127.0.0.2' });
    try {
      const at = { address: '127.0.0.2', path: '/viewer/index.html' };
      assert.equal((await raw(other, { ...at, host: `127.0.0.2:${other.port}` })).status, 200);
      assert.equal((await raw(other, { ...at, host: `localhost:${other.port}` })).status, 200);
      assert.equal((await raw(other, { ...at, host: `127.0.0.3:${other.port}` })).status, 421);
      assert.equal((await raw(other, { ...at, host: `evil.example:${other.port}` })).status, 421);
    } finally {
      await other.close();
    }
  });
});

describe('the control token', () => {
  let srv;
  before(async () => {
    srv = await startServer();
  });
  after(async () => {
    await srv.close();
  });

  test('is 256 random bits, new for each server', async () => {
    assert.match(srv.controlToken, /^[0-9a-f]{64}$/);
    const other = await startServer();
    try {
      assert.notEqual(other.controlToken, srv.controlToken);
    } finally {
      await other.close();
    }
    const without = await startServer({ control: false });
    try {
      assert.equal(without.controlToken, null);
    } finally {
      await without.close();
    }
  });

  test('a missing or wrong token is refused, and nothing is done', async () => {
    const flipped = srv.controlToken.slice(0, -1) + (srv.controlToken.endsWith('0') ? '1' : '0');
    const tokens = [
      // [header value (undefined: none), what]
      [undefined, 'no token'],
      ['', 'an empty token'],
      [flipped, 'the token with its last digit changed'],
      [srv.controlToken.slice(0, 32), 'half the token'],
      [`${srv.controlToken}0`, 'the token and one more digit'],
      [srv.controlToken.toUpperCase(), 'the token in capitals'],
    ];
    for (const [token, what] of tokens) {
      const headers = token === undefined ? {} : { 'x-control-token': token };
      const read = await fetch(`${srv.url}/control/events`, { headers });
      assert.equal(read.status, 403, `GET with ${what}`);
      assert.ok(!('events' in (await read.json())), `GET with ${what}`);
      const write = await fetch(`${srv.url}/control/heartbeat`, { method: 'POST', headers, body: '{"valid":false}' });
      assert.equal(write.status, 403, `POST with ${what}`);
    }
    const state = await get(srv, '/control/state');
    assert.equal(state.status, 200);
    assert.equal(state.json.heartbeatValid, true);
    assert.equal((await get(srv, '/control/events?kind=control')).json.events.length, 0);
  });
});

describe('the event log', () => {
  let srv;
  before(async () => {
    srv = await startServer();
  });
  after(async () => {
    await srv.close();
  });

  test('keeps no token, password, key, challenge or response of a real unattended session', async () => {
    const secrets = {};
    const register = { hostVersion: '1.0.214', machineFingerprint: 'fp-secrets', machineName: 'pc1', osVersion: 'Test OS' };
    const first = await post(srv, '/api/hosts/register', register);
    secrets.firstToken = first.json.refreshToken;
    const again = await post(srv, '/api/hosts/register', { ...register, refreshToken: secrets.firstToken });
    assert.equal(again.json.uniqueId, first.json.uniqueId);
    secrets.refreshToken = again.json.refreshToken;
    const deviceId = again.json.uniqueId;
    const auth = { uniqueId: deviceId, refreshToken: secrets.refreshToken };
    assert.equal((await post(srv, '/api/hosts/heartbeat', { ...auth, hostVersion: '1.0.214' })).status, 200);
    assert.equal((await post(srv, '/api/hosts/turn-credentials', auth)).status, 200);
    assert.equal((await post(srv, '/api/hosts/heartbeat', { ...auth, refreshToken: secrets.firstToken })).status, 401);

    const host = await hubClient(srv, HOST_EVENTS);
    assert.equal(await host.invoke('HostOnline', deviceId, secrets.refreshToken), true);
    const viewer = await signedInViewer(srv);
    await viewer.invoke('ConnectHost', deviceId);
    const [tech] = await host.next('IncomingConnection');

    // The password proof as host and viewer compute it.
    secrets.password = 'Ov-unattended 7 pass';
    const key = await passwordKey(hw, secrets.password, loadSharedSettings().passwordSalt);
    secrets.keyBase64 = Buffer.from(key).toString('base64');
    secrets.keyHex = Buffer.from(key).toString('hex');
    secrets.challenge = Buffer.concat([randomBytes(32), Buffer.alloc(8)]).toString('base64');
    await host.invoke('SendAuthChallenge', tech, secrets.challenge);
    assert.deepEqual(await viewer.next('ReceiveAuthChallenge'), [secrets.challenge]);
    secrets.response = await challengeResponse(hw, key, secrets.challenge);
    assert.equal(secrets.response, createHmac('sha256', key).update(secrets.challenge, 'ascii').digest('base64'));
    await viewer.invoke('SendAuthResponse', secrets.response);
    assert.deepEqual(await host.next('ReceiveAuthResponse'), [tech, secrets.response]);
    await host.invoke('SendAuthResult', tech, true, null);
    assert.deepEqual(await viewer.next('ReceiveAuthResult'), [true, null]);
    secrets.icePassword = randomBytes(18).toString('base64');
    await host.invoke('RelaySdp', tech, 'offer', `v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:${secrets.icePassword}\r\n`);
    await viewer.next('ReceiveSdp');
    await viewer.invoke('LeaveSession');
    await host.next('SessionClosed');

    // Secrets where they do not belong: a record the hub cannot use, a method it does not know,
    // a control request's body.
    await assert.rejects(host.invoke('SetPassword', secrets.password));
    const rawHost = await rawClient(srv);
    rawHost.send(`{"type":1,"target":"HostOnline","arguments":"${deviceId}|${secrets.refreshToken}"}${RS}`);
    rawHost.send(`not JSON ${secrets.refreshToken}${RS}`);
    await until(async () => (await get(srv, '/control/events?kind=bad-record')).json.events.length === 2, 5000, 'the bad records');
    await post(srv, '/control/rest-fault', { endpoint: 'heartbeat', status: 200, body: { refreshToken: secrets.refreshToken }, times: 1 });
    await post(srv, '/api/hosts/heartbeat', auth);

    const log = await get(srv, '/control/events');
    for (const [name, value] of Object.entries(secrets)) {
      assert.ok(value.length >= 16, name);
      assert.ok(!log.text.includes(value), `the event log holds the ${name}`);
      assert.ok(!log.text.includes(JSON.stringify(value).slice(1, -1)), `the event log holds the ${name} (escaped)`);
    }
    // What the log is for is still there.
    const events = log.json.events;
    const methods = new Set(events.map((e) => e.method));
    for (const m of ['register', 'heartbeat', 'turn-credentials', 'HostOnline', 'ConnectHost', 'SendAuthChallenge',
      'ReceiveAuthChallenge', 'SendAuthResponse', 'ReceiveAuthResponse', 'SendAuthResult', 'RelaySdp', 'ReceiveSdp', 'SetPassword', 'rest-fault']) {
      assert.ok(methods.has(m), m);
    }
    const online = events.find((e) => e.kind === 'invoke' && e.method === 'HostOnline');
    assert.deepEqual(online.args, [deviceId, '[redacted]']);
    const answer = events.find((e) => e.kind === 'send' && e.method === 'ReceiveAuthResponse');
    assert.deepEqual(answer.args, [tech, '[redacted]']);
    const sdp = events.find((e) => e.kind === 'invoke' && e.method === 'RelaySdp');
    assert.match(sdp.args[2], /a=ice-ufrag:abcd\r\na=ice-pwd:\[redacted\]/);
    assert.equal(events.find((e) => e.kind === 'control').body.body.refreshToken, '[redacted]');
    const bad = events.filter((e) => e.kind === 'bad-record').map((e) => e.text);
    assert.match(bad[0], /"target":"HostOnline","arguments":"\[redacted\]"/);
    assert.equal(bad[1], 'not JSON [redacted]');
    host.stop();
    viewer.stop();
    rawHost.close();
  });
});
