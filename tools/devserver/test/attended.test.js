// The support-code flow, driven by a host-like and a viewer-like client.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, hubClient, signedInViewer, hubError, get, post, HOST_EVENTS, until } from '../test-support/helpers.js';

const CONSENT = { protocolVersion: 2, clipboard: true, files: false };

async function codeAndRequest(srv) {
  const host = await hubClient(srv, HOST_EVENTS);
  const code = await host.invoke('CreateVelloq');
  const viewer = await signedInViewer(srv);
  const req = await viewer.invoke('RequestVelloq', code.code);
  const [request] = await host.next('VelloqRequested');
  return { host, viewer, code, req, request };
}

describe('attended flow', () => {
  let srv;
  before(async () => {
    srv = await startServer();
  });
  after(async () => {
    await srv.close();
  });

  test('code, request, approval, SDP and ICE both ways, heartbeat and ending', async () => {
    const { host, viewer, code, req, request } = await codeAndRequest(srv);
    assert.match(code.code, /^\d{9}$/);
    assert.equal(code.protocolVersion, 2);
    const ttl = Date.parse(code.expiresAt) - Date.now();
    assert.ok(ttl > 590_000 && ttl <= 600_000, `code lifetime ${ttl}`);
    assert.deepEqual(Object.keys(request), ['requestId', 'technicianEmail', 'expiresAt']);
    assert.equal(request.technicianEmail, 'tech@example.com');
    assert.equal(request.requestId, req.requestId);
    const reqTtl = Date.parse(request.expiresAt) - Date.now();
    assert.ok(reqTtl > 50_000 && reqTtl <= 60_000, `request lifetime ${reqTtl}`);

    // Before approval the host may not talk to the technician.
    assert.equal(await hubError(host.invoke('VelloqTurnConfig', viewer.connectionId)), 'The request has not been approved.');
    assert.equal(await hubError(viewer.invoke('SendSdp', 'answer', 'x')), 'The request has not been approved yet.');

    const tech = await host.invoke('ApproveVelloqV2', request.requestId, true, CONSENT);
    assert.equal(typeof tech, 'string');
    const [approved] = await viewer.next('VelloqApproved');
    assert.deepEqual(approved, { requestId: request.requestId, code: code.code, protocolVersion: 2, clipboard: true, files: false });

    assert.equal(await host.invoke('SendAuthResult', tech, true, null), true);
    assert.deepEqual(await viewer.next('ReceiveAuthResult'), [true, null]);
    assert.deepEqual(await host.invoke('VelloqTurnConfig', tech), { iceServers: [], iceTransportPolicy: 'all' });

    const offer = 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n';
    await host.invoke('RelaySdp', tech, 'offer', offer);
    assert.deepEqual(await viewer.next('ReceiveSdp'), [code.code, 'offer', offer]);
    host.send('RelayIce', tech, 'candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host', '0', 0);
    assert.deepEqual(await viewer.next('ReceiveIce'), [code.code, 'candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host', '0', 0]);

    await viewer.invoke('SendSdp', 'answer', 'v=0 answer');
    assert.deepEqual(await host.next('ReceiveSdp'), [tech, 'answer', 'v=0 answer']);
    viewer.send('SendIce', 'candidate:2 1 udp 1 127.0.0.1 50001 typ host', null, null);
    assert.deepEqual(await host.next('ReceiveIce'), [tech, 'candidate:2 1 udp 1 127.0.0.1 50001 typ host', '', 0]);

    assert.equal(await host.invoke('VelloqHeartbeat'), true);
    await host.invoke('CloseSession', tech);
    assert.deepEqual(await viewer.next('SessionClosed'), ['The host closed the session.']);
    assert.equal(await host.invoke('VelloqHeartbeat'), false);
    assert.equal(await host.invoke('EndVelloq'), true);
    assert.equal(await host.invoke('VelloqHeartbeat'), false);
    assert.equal(await hubError(viewer.invoke('RequestVelloq', code.code)), 'Unknown support code.');
    host.stop();
    viewer.stop();
  });

  test('decline tells the technician and keeps the code until EndVelloq', async () => {
    const { host, viewer, code, request } = await codeAndRequest(srv);
    assert.equal(await host.invoke('ApproveVelloq', request.requestId, false), null);
    const [declined] = await viewer.next('VelloqDeclined');
    assert.equal(declined.requestId, request.requestId);
    assert.equal(await host.invoke('VelloqHeartbeat'), true);
    assert.equal(await hubError(host.invoke('ApproveVelloqV2', request.requestId, true, CONSENT)), 'Unknown request.');
    await host.invoke('EndVelloq');
    assert.equal(await hubError(viewer.invoke('RequestVelloq', code.code)), 'Unknown support code.');
    host.stop();
    viewer.stop();
  });

  test('the technician leaving ends the code with VelloqEnded; a dropped technician too', async () => {
    for (const how of ['leave', 'disconnect']) {
      const { host, viewer, request } = await codeAndRequest(srv);
      await host.invoke('ApproveVelloqV2', request.requestId, true, CONSENT);
      if (how === 'leave') await viewer.invoke('LeaveSession');
      else viewer.ws.terminate();
      const [reason] = await host.next('VelloqEnded');
      assert.equal(reason, how === 'leave' ? 'The technician ended the session.' : 'The technician disconnected.', how);
      assert.equal(await host.invoke('VelloqHeartbeat'), false, how);
      host.stop();
      viewer.stop();
    }
  });

  test('the host going away closes the technician\'s session', async () => {
    const { host, viewer, request } = await codeAndRequest(srv);
    await host.invoke('ApproveVelloqV2', request.requestId, true, CONSENT);
    host.ws.terminate();
    assert.deepEqual(await viewer.next('SessionClosed'), ["The customer's computer disconnected."]);
    viewer.stop();
  });

  test('one request per code: a second technician is refused, the same one may ask again', async () => {
    const { host, viewer, code, request } = await codeAndRequest(srv);
    const other = await signedInViewer(srv, 'other@example.com');
    assert.equal(await hubError(other.invoke('RequestVelloq', code.code)), 'Another technician is waiting for this customer.');
    const again = await viewer.invoke('RequestVelloq', code.code.replace(/(\d{3})(\d{3})(\d{3})/, '$1 $2-$3'));
    const [request2] = await host.next('VelloqRequested');
    assert.notEqual(request2.requestId, request.requestId);
    assert.equal(again.requestId, request2.requestId);
    assert.equal(await hubError(host.invoke('ApproveVelloqV2', request.requestId, true, CONSENT)), 'Unknown request.');
    await host.invoke('ApproveVelloqV2', request2.requestId, true, CONSENT);
    assert.equal(await hubError(other.invoke('RequestVelloq', code.code)), 'The support code is already in use.');
    for (const c of [host, viewer, other]) c.stop();
  });

  test('a new CreateVelloq replaces the connection\'s previous code', async () => {
    const host = await hubClient(srv, HOST_EVENTS);
    const first = await host.invoke('CreateVelloq');
    const second = await host.invoke('CreateVelloq');
    assert.notEqual(first.code, second.code);
    const viewer = await signedInViewer(srv);
    assert.equal(await hubError(viewer.invoke('RequestVelloq', first.code)), 'Unknown support code.');
    await viewer.invoke('RequestVelloq', second.code);
    host.stop();
    viewer.stop();
  });
});

describe('attended flow with protocol 1 and short lifetimes', () => {
  let srv;
  before(async () => {
    srv = await startServer({ protocol: 1, codeTtlSeconds: 0.3, requestTtlSeconds: 0.3 });
  });
  after(async () => {
    await srv.close();
  });

  test('protocol 1 codes are approved with ApproveVelloq only, without clipboard or files', async () => {
    await post(srv, '/control/config', { codeTtlSeconds: 30, requestTtlSeconds: 30 });
    const { host, viewer, code, request } = await codeAndRequest(srv);
    assert.equal(code.protocolVersion, 1);
    assert.equal(await hubError(host.invoke('ApproveVelloqV2', request.requestId, true, CONSENT)), 'ApproveVelloqV2 needs protocol version 2.');
    const tech = await host.invoke('ApproveVelloq', request.requestId, true);
    assert.equal(tech, viewer.connectionId);
    const [approved] = await viewer.next('VelloqApproved');
    assert.equal(approved.protocolVersion, 1);
    assert.equal(approved.clipboard, false);
    assert.equal(approved.files, false);
    await post(srv, '/control/config', { codeTtlSeconds: 0.3, requestTtlSeconds: 0.3 });
    host.stop();
    viewer.stop();
  });

  test('expired codes and requests', async () => {
    const host = await hubClient(srv, HOST_EVENTS);
    const code = await host.invoke('CreateVelloq');
    const viewer = await signedInViewer(srv);
    const { requestId } = await viewer.invoke('RequestVelloq', code.code);
    await host.next('VelloqRequested');
    // The request runs out: the technician hears it, approving fails.
    const [declined] = await viewer.next('VelloqDeclined');
    assert.equal(declined.reason, 'The request expired.');
    assert.equal(await hubError(host.invoke('ApproveVelloqV2', requestId, true, CONSENT)), 'Unknown request.');
    // The code runs out: heartbeats answer false and the code is refused.
    await until(async () => (await host.invoke('VelloqHeartbeat')) === false, 3000, 'expired heartbeat');
    assert.equal(await hubError(viewer.invoke('RequestVelloq', code.code)), 'The support code has expired.');
    host.stop();
    viewer.stop();
  });

  test('a request approved after its deadline fails', async () => {
    await post(srv, '/control/config', { codeTtlSeconds: 30, requestTtlSeconds: 2 });
    const { host, viewer, request } = await codeAndRequest(srv);
    // Approve right at the deadline, before the expiry notice goes out.
    srv.service.now = () => Date.now() + 5000;
    try {
      assert.equal(await hubError(host.invoke('ApproveVelloqV2', request.requestId, true, CONSENT)), 'The request has expired.');
    } finally {
      srv.service.now = () => Date.now();
    }
    assert.equal((await viewer.next('VelloqDeclined'))[0].reason, 'The request expired.');
    host.stop();
    viewer.stop();
  });
});

describe('ICE configuration', () => {
  test('a TURN server with credentials and relay policy reaches host and viewer', async () => {
    const srv = await startServer({ turnUrl: 'turn:127.0.0.1:3478?transport=udp', turnUsername: 'u1', turnCredential: 'p1', icePolicy: 'relay' });
    try {
      const expected = { iceServers: [{ urls: 'turn:127.0.0.1:3478?transport=udp', username: 'u1', credential: 'p1' }], iceTransportPolicy: 'relay' };
      const { host, viewer, request } = await codeAndRequest(srv);
      const signIn = await viewer.invoke('SignIn', 'tech@example.com');
      assert.deepEqual({ iceServers: signIn.iceServers, iceTransportPolicy: signIn.iceTransportPolicy }, expected);
      const tech = await host.invoke('ApproveVelloqV2', request.requestId, true, CONSENT);
      assert.deepEqual(await host.invoke('VelloqTurnConfig', tech), expected);
      host.stop();
      viewer.stop();
    } finally {
      await srv.close();
    }
  });

  test('the last code is visible on the control API', async () => {
    const srv = await startServer();
    try {
      assert.equal((await get(srv, '/control/last-code')).status, 404);
      const host = await hubClient(srv, HOST_EVENTS);
      const code = await host.invoke('CreateVelloq');
      const last = await get(srv, '/control/last-code');
      assert.equal(last.json.code, code.code);
      assert.equal(last.json.expiresAt, code.expiresAt);
      host.stop();
    } finally {
      await srv.close();
    }
  });
});
