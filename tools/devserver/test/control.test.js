// The control API used by tests and demos.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServer, hubClient, signedInViewer, hubError, post, get, onlineHost, HOST_EVENTS, until,
} from '../test-support/helpers.js';

const CONSENT = { protocolVersion: 2, clipboard: false, files: false };

async function approvedSession(srv) {
  const host = await hubClient(srv, HOST_EVENTS);
  const code = await host.invoke('CreateVelloq');
  const viewer = await signedInViewer(srv);
  await viewer.invoke('RequestVelloq', code.code);
  const [req] = await host.next('VelloqRequested');
  const tech = await host.invoke('ApproveVelloqV2', req.requestId, true, CONSENT);
  return { host, viewer, code, tech };
}

describe('control API', () => {
  let srv;
  before(async () => {
    srv = await startServer();
  });
  after(async () => {
    await srv.close();
  });

  test('heartbeats can be made to answer false', async () => {
    const { host, viewer } = await approvedSession(srv);
    assert.equal(await host.invoke('VelloqHeartbeat'), true);
    assert.deepEqual((await post(srv, '/control/heartbeat', { valid: false })).json, { heartbeatValid: false });
    assert.equal(await host.invoke('VelloqHeartbeat'), false);
    await post(srv, '/control/heartbeat', { valid: true });
    assert.equal(await host.invoke('VelloqHeartbeat'), true);
    assert.equal((await post(srv, '/control/heartbeat', { valid: 'no' })).status, 400);
    host.stop();
    viewer.stop();
  });

  test('ending a code tells host and technician', async () => {
    const { host, viewer, code } = await approvedSession(srv);
    const r = await post(srv, '/control/end-code', { code: code.code, reason: 'Closed by the operator.' });
    assert.deepEqual(r.json, { ended: code.code });
    assert.deepEqual(await host.next('VelloqEnded'), ['Closed by the operator.']);
    assert.deepEqual(await viewer.next('SessionClosed'), ['Closed by the operator.']);
    assert.equal(await host.invoke('VelloqHeartbeat'), false);
    assert.equal((await post(srv, '/control/end-code', { code: code.code })).status, 404);
    // Without a reason the host gets null, and the last code is the default.
    const next = await host.invoke('CreateVelloq');
    assert.deepEqual((await post(srv, '/control/end-code', {})).json, { ended: next.code });
    assert.deepEqual(await host.next('VelloqEnded'), [null]);
    host.stop();
    viewer.stop();
  });

  test('dropping connections, abruptly or with a close record', async () => {
    for (const graceful of [false, true]) {
      const { host, viewer, code } = await approvedSession(srv);
      const r = await post(srv, '/control/drop', { code: code.code, graceful });
      assert.equal(r.json.dropped.length, 1);
      await until(() => host.closedWith !== undefined, 5000, 'host closed');
      assert.equal(host.connected, false);
      assert.deepEqual(await viewer.next('SessionClosed'), ["The customer's computer disconnected."]);
      viewer.stop();
    }
    assert.equal((await post(srv, '/control/drop', {})).status, 400);
  });

  test('Error and RegistrationRevoked reach an installed host', async () => {
    const { host, deviceId, refreshToken } = await onlineHost(srv, 'fp-control');
    await post(srv, '/control/host-error', { deviceId, message: 'Device blocked.' });
    assert.deepEqual(await host.next('Error'), ['Device blocked.']);
    const r = await post(srv, '/control/revoke', { deviceId });
    assert.deepEqual(r.json, { sent: [host.connectionId], forgotten: true });
    assert.deepEqual(await host.next('RegistrationRevoked'), []);
    assert.equal((await post(srv, '/api/hosts/heartbeat', { uniqueId: deviceId, refreshToken })).status, 404);
    host.stop();
  });

  test('forgetting a device makes its REST heartbeat answer 404', async () => {
    const reg = await post(srv, '/api/hosts/register', { machineFingerprint: 'fp-forget' });
    const auth = { uniqueId: reg.json.uniqueId, refreshToken: reg.json.refreshToken };
    assert.equal((await post(srv, '/api/hosts/heartbeat', auth)).status, 200);
    assert.deepEqual((await post(srv, '/control/forget-device', { deviceId: auth.uniqueId })).json, { forgotten: true });
    assert.equal((await post(srv, '/api/hosts/heartbeat', auth)).status, 404);
  });

  test('leases can be refused or made to look unsupported', async () => {
    const { host, deviceId } = await onlineHost(srv, 'fp-lease');
    const viewer = await signedInViewer(srv);
    await viewer.invoke('ConnectHost', deviceId);
    const [tech] = await host.next('IncomingConnection');
    const cases = [
      ['refuse', 'Session authorization refused.'],
      ['unsupported', 'Method does not exist.'],
    ];
    for (const [mode, error] of cases) {
      assert.deepEqual((await post(srv, '/control/leases', { mode })).json, { leaseMode: mode });
      assert.equal(await hubError(host.invoke('GetPeerAuthorization', tech)), error, mode);
    }
    await post(srv, '/control/leases', { mode: 'grant' });
    await post(srv, '/control/config', { leaseSeconds: 11 });
    assert.equal((await host.invoke('GetPeerAuthorization', tech)).lifetimeSeconds, 11);
    await post(srv, '/control/config', { leaseSeconds: 10 });
    assert.equal((await post(srv, '/control/leases', { mode: 'maybe' })).status, 400);
    host.stop();
    viewer.stop();
  });

  test('owners and protocol can be changed at run time', async () => {
    const { host, deviceId } = await onlineHost(srv, 'fp-owners');
    await post(srv, '/control/owners', { email: 'boss@example.com' });
    const boss = await signedInViewer(srv, 'boss@example.com');
    assert.equal((await boss.invoke('ConnectHost', deviceId)).kind, 'owner');
    await post(srv, '/control/owners', { email: 'boss@example.com', owner: false });
    assert.equal((await boss.invoke('ConnectHost', deviceId)).kind, 'password');

    const attended = await hubClient(srv, HOST_EVENTS);
    await post(srv, '/control/config', { protocol: 1 });
    assert.equal((await attended.invoke('CreateVelloq')).protocolVersion, 1);
    await post(srv, '/control/config', { protocol: 2 });
    assert.equal((await attended.invoke('CreateVelloq')).protocolVersion, 2);
    for (const body of [{ protocol: 3 }, { codeTtlSeconds: -1 }, { leaseSeconds: 1.5 }]) {
      assert.equal((await post(srv, '/control/config', body)).status, 400, JSON.stringify(body));
    }
    for (const c of [host, boss, attended]) c.stop();
  });

  test('events list what the server saw, filtered', async () => {
    const { last } = (await get(srv, '/control/events')).json;
    const host = await hubClient(srv, HOST_EVENTS);
    await host.invoke('CreateVelloq');
    await host.invoke('VelloqHeartbeat');
    host.stop();
    const all = (await get(srv, `/control/events?since=${last}`)).json.events;
    assert.ok(all.every((e) => e.seq > last && typeof e.at === 'string'));
    assert.deepEqual(all.filter((e) => e.kind === 'invoke').map((e) => e.method), ['CreateVelloq', 'VelloqHeartbeat']);
    const hb = (await get(srv, `/control/events?since=${last}&method=velloqheartbeat`)).json.events;
    assert.equal(hb.length, 1);
    assert.equal(hb[0].role, 'attended');
  });

  test('state, bad requests and unknown endpoints', async () => {
    const state = (await get(srv, '/control/state')).json;
    for (const k of ['config', 'heartbeatValid', 'leaseMode', 'lastCode', 'codes', 'devices', 'viewers', 'connections']) {
      assert.ok(k in state, k);
    }
    assert.equal((await get(srv, '/control/nothing')).status, 404);
    assert.equal((await get(srv, '/control/heartbeat')).status, 405);
    assert.equal((await post(srv, '/control/heartbeat', 'not json')).status, 400);
  });
});

test('the control API is off unless enabled', async () => {
  const srv = await startServer({ control: false });
  try {
    assert.equal((await get(srv, '/control/state')).status, 404);
    assert.equal((await post(srv, '/control/heartbeat', { valid: false })).status, 404);
  } finally {
    await srv.close();
  }
});
