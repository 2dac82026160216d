// Installed hosts: REST registration, presence on the hub, incoming
// connections of both kinds, leases and the password challenge.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac, randomBytes } from 'node:crypto';
import * as hw from 'hash-wasm';
import {
  startServer, hubClient, signedInViewer, hubError, post, get, onlineHost, HOST_EVENTS, until,
} from '../test-support/helpers.js';
import { passwordKey, challengeResponse } from '../../viewer/js/auth.js';
import { loadSharedSettings } from '../lib/static.js';

const REGISTER = { hostVersion: '1.0.214', machineFingerprint: 'VLW7-abc', machineName: 'pc', osVersion: 'Debian 12, kernel 6.1 (Velloq for Linux)' };

describe('host REST interface', () => {
  let srv;
  before(async () => {
    srv = await startServer();
  });
  after(async () => {
    await srv.close();
  });

  test('register, heartbeat and TURN credentials', async () => {
    const reg = await post(srv, '/api/hosts/register', REGISTER);
    assert.equal(reg.status, 200);
    assert.deepEqual(Object.keys(reg.json), ['uniqueId', 'refreshToken']);
    assert.match(reg.json.uniqueId, /^\d{9}$/);
    assert.ok(reg.json.refreshToken.length >= 32);
    const auth = { refreshToken: reg.json.refreshToken, uniqueId: reg.json.uniqueId };

    const hb = await post(srv, '/api/hosts/heartbeat', { hostVersion: '1.0.214', machineName: 'pc', osVersion: 'x', ...auth });
    assert.equal(hb.status, 200);
    const turn = await post(srv, '/api/hosts/turn-credentials', auth);
    assert.deepEqual(turn.json, { iceServers: [], iceTransportPolicy: 'all' });

    // Re-registration with the token keeps the ID and rotates the token.
    const again = await post(srv, '/api/hosts/register', { ...REGISTER, refreshToken: auth.refreshToken });
    assert.equal(again.json.uniqueId, auth.uniqueId);
    assert.notEqual(again.json.refreshToken, auth.refreshToken);
    assert.equal((await post(srv, '/api/hosts/heartbeat', auth)).status, 401);
    assert.equal((await post(srv, '/api/hosts/heartbeat', { ...auth, refreshToken: again.json.refreshToken })).status, 200);

    // The same machine without its token is a new device.
    const fresh = await post(srv, '/api/hosts/register', REGISTER);
    assert.notEqual(fresh.json.uniqueId, auth.uniqueId);
    assert.equal((await post(srv, '/api/hosts/heartbeat', { ...auth, refreshToken: again.json.refreshToken })).status, 404);
  });

  test('bad requests are answered with errors', async () => {
    const cases = [
      ['/api/hosts/register', '{not json', 400],
      ['/api/hosts/register', '[1,2]', 400],
      ['/api/hosts/register', {}, 400],
      ['/api/hosts/register', { machineFingerprint: 7 }, 400],
      ['/api/hosts/register', { machineFingerprint: 'x'.repeat(300) }, 400],
      ['/api/hosts/register', { machineFingerprint: 'a', refreshToken: 'b'.repeat(20000) }, 413],
      ['/api/hosts/heartbeat', { uniqueId: '123456789' }, 400],
      ['/api/hosts/heartbeat', { uniqueId: '000000000', refreshToken: 'x' }, 404],
      ['/api/hosts/turn-credentials', { uniqueId: '000000000', refreshToken: 'x' }, 404],
      ['/api/hosts/unknown', {}, 404],
    ];
    for (const [path, body, status] of cases) {
      const r = await post(srv, path, body);
      assert.equal(r.status, status, `${path} ${JSON.stringify(body).slice(0, 40)}`);
      assert.equal(typeof r.json?.error, 'string');
    }
    assert.equal((await get(srv, '/api/hosts/register')).status, 405);
  });
});

describe('presence and incoming connections', () => {
  let srv;
  before(async () => {
    srv = await startServer({ owners: ['owner@example.com'] });
  });
  after(async () => {
    await srv.close();
  });

  test('HostOnline checks the device and its token', async () => {
    const reg = await post(srv, '/api/hosts/register', { ...REGISTER, machineFingerprint: 'fp-online' });
    const host = await hubClient(srv, HOST_EVENTS);
    assert.equal(await hubError(host.invoke('HostOnline', '000000000', 'x')), 'Unknown device.');
    assert.equal(await hubError(host.invoke('HostOnline', reg.json.uniqueId, 'wrong')), 'Invalid refresh token.');
    assert.equal(await host.invoke('HostOnline', reg.json.uniqueId, reg.json.refreshToken), true);
    const state = (await get(srv, '/control/state')).json;
    assert.equal(state.devices.find((d) => d.uniqueId === reg.json.uniqueId).online, true);

    // Forgotten by the server, the host registers again and announces the new
    // ID on the same connection.
    await post(srv, '/control/forget-device', { deviceId: reg.json.uniqueId });
    const again = await post(srv, '/api/hosts/register', { ...REGISTER, machineFingerprint: 'fp-online', refreshToken: reg.json.refreshToken });
    assert.notEqual(again.json.uniqueId, reg.json.uniqueId);
    assert.equal(await host.invoke('HostOnline', again.json.uniqueId, again.json.refreshToken), true);
    const viewer = await signedInViewer(srv);
    await viewer.invoke('ConnectHost', again.json.uniqueId);
    assert.deepEqual(await host.next('IncomingConnection'), [viewer.connectionId]);
    viewer.stop();

    host.stop();
    await until(async () => !(await get(srv, '/control/state')).json.devices.find((d) => d.uniqueId === again.json.uniqueId).online);
  });

  test('password connection: lease, challenge, response, result, signalling, ending', async () => {
    const { host, deviceId } = await onlineHost(srv, 'fp-password');
    const viewer = await signedInViewer(srv);
    assert.equal(await hubError(viewer.invoke('ConnectHost', '999999999')), 'Unknown device.');
    assert.deepEqual(await viewer.invoke('ConnectHost', `${deviceId.slice(0, 3)} ${deviceId.slice(3, 6)} ${deviceId.slice(6)}`), { deviceId, kind: 'password' });
    const [tech] = await host.next('IncomingConnection');
    assert.equal(tech, viewer.connectionId);

    // The lease record is the same text every time.
    const lease = await host.invoke('GetPeerAuthorization', tech);
    assert.deepEqual(lease, { sessionId: tech, organizationId: 0, lifetimeSeconds: 10, protocolVersion: 1 });
    assert.deepEqual(Object.keys(lease), ['sessionId', 'organizationId', 'lifetimeSeconds', 'protocolVersion']);
    assert.deepEqual(await host.invoke('GetPeerAuthorization', tech), lease);
    assert.equal(await hubError(host.invoke('GetPeerAuthorization', 'someone-else')), 'Unknown technician.');

    // Challenge and response as host and viewer compute them.
    const { passwordSalt } = loadSharedSettings();
    const key = await passwordKey(hw, '  s3cret pass ', passwordSalt);
    const challenge = Buffer.concat([randomBytes(32), Buffer.alloc(8)]).toString('base64');
    await host.invoke('SendAuthChallenge', tech, challenge);
    assert.deepEqual(await viewer.next('ReceiveAuthChallenge'), [challenge]);
    const response = await challengeResponse(hw, key, challenge);
    assert.equal(response, createHmac('sha256', key).update(challenge, 'ascii').digest('base64'));
    assert.equal(response.length, 44);
    await viewer.invoke('SendAuthResponse', response);
    assert.deepEqual(await host.next('ReceiveAuthResponse'), [tech, response]);
    await host.invoke('SendAuthResult', tech, true, null);
    assert.deepEqual(await viewer.next('ReceiveAuthResult'), [true, null]);

    assert.deepEqual(await host.invoke('VelloqTurnConfig', tech).catch((e) => e.reason), "'VelloqTurnConfig' is not available to this connection (presence).");
    await host.invoke('RelaySdp', tech, 'offer', 'v=0 offer');
    assert.deepEqual(await viewer.next('ReceiveSdp'), [deviceId, 'offer', 'v=0 offer']);
    await viewer.invoke('SendSdp', 'answer', 'v=0 answer');
    assert.deepEqual(await host.next('ReceiveSdp'), [tech, 'answer', 'v=0 answer']);
    await viewer.invoke('SendIce', 'candidate:1 1 udp 1 127.0.0.1 4000 typ host', '0', 0);
    assert.deepEqual(await host.next('ReceiveIce'), [tech, 'candidate:1 1 udp 1 127.0.0.1 4000 typ host', '0', 0]);

    // The technician leaves: the host hears SessionClosed and leases stop.
    await viewer.invoke('LeaveSession');
    assert.deepEqual(await host.next('SessionClosed'), [tech]);
    assert.equal(await hubError(host.invoke('GetPeerAuthorization', tech)), 'Unknown technician.');
    host.stop();
    viewer.stop();
  });

  test('refused password, busy host and host-side close', async () => {
    const { host, deviceId } = await onlineHost(srv, 'fp-busy');
    const first = await signedInViewer(srv, 'first@example.com');
    const second = await signedInViewer(srv, 'second@example.com');
    await first.invoke('ConnectHost', deviceId);
    const [t1] = await host.next('IncomingConnection');
    await second.invoke('ConnectHost', deviceId);
    const [t2] = await host.next('IncomingConnection');
    // The host refuses the second as busy and closes it.
    await host.invoke('SendAuthResult', t2, false, 'Host session limit reached.');
    assert.deepEqual(await second.next('ReceiveAuthResult'), [false, 'Host session limit reached.']);
    await host.invoke('CloseSession', t2);
    assert.deepEqual(await second.next('SessionClosed'), ['The host closed the session.']);
    assert.equal(await hubError(second.invoke('SendAuthResponse', 'x')), 'No password challenge is pending.');
    // A wrong password for the first.
    await host.invoke('SendAuthChallenge', t1, 'c'.repeat(56));
    await first.next('ReceiveAuthChallenge');
    await first.invoke('SendAuthResponse', 'r'.repeat(44));
    await host.next('ReceiveAuthResponse');
    await host.invoke('SendAuthResult', t1, false, 'Invalid credentials.');
    assert.deepEqual(await first.next('ReceiveAuthResult'), [false, 'Invalid credentials.']);
    // Nothing of a refused connection is relayed, not even after a later success report.
    assert.equal(await hubError(host.invoke('RelaySdp', t1, 'offer', 'v=0')), 'The technician has not been authorized.');
    await host.invoke('SendAuthResult', t1, true, null);
    assert.equal(await hubError(host.invoke('RelayIce', t1, 'candidate:1', '0', 0)), 'The technician has not been authorized.');
    // CloseSession for a technician already gone is harmless.
    assert.equal(await host.invoke('CloseSession', t2), true);
    for (const c of [host, first, second]) c.stop();
  });

  test('no relay before the host reported success', async () => {
    const { host, deviceId } = await onlineHost(srv, 'fp-early');
    const viewer = await signedInViewer(srv, 'early@example.com');
    await viewer.invoke('ConnectHost', deviceId);
    const [tech] = await host.next('IncomingConnection');
    assert.equal(await hubError(host.invoke('RelaySdp', tech, 'offer', 'v=0')), 'The technician has not been authorized.');
    await host.invoke('SendAuthResult', tech, true, null);
    assert.equal(await host.invoke('RelaySdp', tech, 'offer', 'v=0'), true);
    host.stop();
    viewer.stop();
  });

  test('REST faults from the control API', async () => {
    const cases = [
      [{ endpoint: 'register', status: 201, body: 'created?' }, '/api/hosts/register', 201, 'created?'],
      [{ endpoint: 'register', status: 403, body: { error: 'forbidden' } }, '/api/hosts/register', 403, { error: 'forbidden' }],
      [{ endpoint: 'heartbeat', status: 503 }, '/api/hosts/heartbeat', 503, null],
      [{ endpoint: 'turn-credentials', status: 500 }, '/api/hosts/turn-credentials', 500, null],
    ];
    for (const [fault, path, status, body] of cases) {
      assert.equal((await post(srv, '/control/rest-fault', { ...fault, times: 1 })).status, 200);
      const answer = await post(srv, path, REGISTER);
      assert.equal(answer.status, status, path);
      assert.deepEqual(answer.json, body, path);
    }
    await post(srv, '/control/rest-fault', { endpoint: 'register', emptyToken: true, times: 1 });
    const empty = await post(srv, '/api/hosts/register', REGISTER);
    assert.equal(empty.status, 200);
    assert.equal(empty.json.refreshToken, '');
    assert.equal((await post(srv, '/api/hosts/register', REGISTER)).status, 200); // used up
    assert.equal((await post(srv, '/control/rest-fault', { endpoint: 'other' })).status, 400);
  });

  test('owners arrive authorized', async () => {
    const { host, deviceId } = await onlineHost(srv, 'fp-owner');
    const owner = await signedInViewer(srv, 'Owner@Example.com');
    assert.deepEqual(await owner.invoke('ConnectHost', deviceId), { deviceId, kind: 'owner' });
    const [tech] = await host.next('IncomingAuthorizedConnection');
    assert.equal(tech, owner.connectionId);
    assert.equal(host.count('IncomingConnection'), 0);
    host.stop();
    owner.stop();
  });

  test('offline devices and lost hosts', async () => {
    const { host, deviceId } = await onlineHost(srv, 'fp-offline');
    const viewer = await signedInViewer(srv);
    await viewer.invoke('ConnectHost', deviceId);
    await host.next('IncomingConnection');
    host.ws.terminate();
    assert.deepEqual(await viewer.next('SessionClosed'), ['The device went offline.']);
    assert.equal(await hubError(viewer.invoke('ConnectHost', deviceId)), 'The device is offline.');
    viewer.stop();
  });

  test('a reconnecting host replaces its old connection', async () => {
    const { host, deviceId, refreshToken } = await onlineHost(srv, 'fp-reconnect');
    const viewer = await signedInViewer(srv);
    await viewer.invoke('ConnectHost', deviceId);
    await host.next('IncomingConnection');
    const host2 = await hubClient(srv, HOST_EVENTS);
    await host2.invoke('HostOnline', deviceId, refreshToken);
    assert.deepEqual(await viewer.next('SessionClosed'), ['The device reconnected.']);
    await viewer.invoke('ConnectHost', deviceId);
    await host2.next('IncomingConnection');
    assert.equal(host.count('IncomingConnection'), 1);
    for (const c of [host, host2, viewer]) c.stop();
  });
});

describe('--state FILE', () => {
  test('registered devices survive a restart; forgotten ones do not', async () => {
    const { mkdtempSync, rmSync, statSync } = await import('node:fs');
    const { tmpdir } = await import('node:os');
    const dir = mkdtempSync(`${tmpdir()}/devserver-state-`);
    const stateFile = `${dir}/state.json`;
    try {
      let srv = await startServer({ stateFile });
      const kept = await post(srv, '/api/hosts/register', REGISTER);
      const gone = await post(srv, '/api/hosts/register', { ...REGISTER, machineFingerprint: 'VLW7-gone' });
      await post(srv, '/control/forget-device', { deviceId: gone.json.uniqueId });
      await srv.close();
      assert.equal(statSync(stateFile).mode & 0o777, 0o600);
      srv = await startServer({ stateFile });
      const auth = { uniqueId: kept.json.uniqueId, refreshToken: kept.json.refreshToken };
      assert.equal((await post(srv, '/api/hosts/heartbeat', auth)).status, 200);
      assert.equal((await post(srv, '/api/hosts/heartbeat', { uniqueId: gone.json.uniqueId, refreshToken: gone.json.refreshToken })).status, 404);
      const again = await post(srv, '/api/hosts/register', { ...REGISTER, refreshToken: auth.refreshToken });
      assert.equal(again.json.uniqueId, auth.uniqueId);
      await srv.close();
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
