// The official SignalR client against the hub: connect, invoke, receive
// events, errors, keep-alive, and a whole scripted attended flow.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as signalR from '@microsoft/signalr';
import { startServer, until, controlHeaders } from '../test-support/helpers.js';

function connect(srv, options = {}) {
  const c = new signalR.HubConnectionBuilder()
    .withUrl(`${srv.url}/hubs/remote`, { transport: signalR.HttpTransportType.WebSockets, ...options })
    .configureLogging(signalR.LogLevel.None)
    .build();
  return c;
}

// Collects calls of the given events and lets a test await the next one.
function recorder(conn, names) {
  const calls = [];
  for (const n of names) conn.on(n, (...args) => calls.push({ n, args }));
  return {
    next: async (n) => {
      const hit = await until(() => calls.find((c) => c.n === n && !c.taken), 5000, n);
      hit.taken = true;
      return hit.args;
    },
  };
}

describe('official SignalR client', () => {
  let srv;
  before(async () => {
    srv = await startServer();
  });
  after(async () => {
    await srv.close();
  });

  test('a full attended signalling flow', async () => {
    const host = connect(srv);
    const viewer = connect(srv);
    const h = recorder(host, ['VelloqRequested', 'ReceiveSdp', 'ReceiveIce', 'VelloqEnded']);
    const v = recorder(viewer, ['VelloqApproved', 'ReceiveAuthResult', 'ReceiveSdp', 'ReceiveIce', 'SessionClosed']);
    await host.start();
    await viewer.start();
    assert.equal(host.state, signalR.HubConnectionState.Connected);

    const code = await host.invoke('CreateVelloq');
    const me = await viewer.invoke('SignIn', 'tech@example.com');
    assert.equal(me.technicianId, viewer.connectionId);
    await viewer.invoke('RequestVelloq', code.code);
    const [request] = await h.next('VelloqRequested');
    const tech = await host.invoke('ApproveVelloqV2', request.requestId, true, { protocolVersion: 2, clipboard: false, files: true });
    assert.equal(tech, viewer.connectionId);
    assert.equal((await v.next('VelloqApproved'))[0].files, true);
    await host.invoke('SendAuthResult', tech, true, null);
    assert.deepEqual(await v.next('ReceiveAuthResult'), [true, null]);
    await host.invoke('VelloqTurnConfig', tech);
    await host.invoke('RelaySdp', tech, 'offer', 'offer-sdp');
    await host.send('RelayIce', tech, 'candidate:h', '0', 0); // without invocation id
    assert.deepEqual(await v.next('ReceiveSdp'), [code.code, 'offer', 'offer-sdp']);
    assert.deepEqual(await v.next('ReceiveIce'), [code.code, 'candidate:h', '0', 0]);
    await viewer.invoke('SendSdp', 'answer', 'answer-sdp');
    await viewer.send('SendIce', 'candidate:v', '0', 0);
    assert.deepEqual(await h.next('ReceiveSdp'), [tech, 'answer', 'answer-sdp']);
    assert.deepEqual(await h.next('ReceiveIce'), [tech, 'candidate:v', '0', 0]);
    assert.equal(await host.invoke('VelloqHeartbeat'), true);
    await host.invoke('CloseSession', tech);
    assert.deepEqual(await v.next('SessionClosed'), ['The host closed the session.']);
    await host.invoke('EndVelloq');
    await host.stop();
    await viewer.stop();
  });

  test('errors reach the client as HubException text', async () => {
    const c = connect(srv);
    await c.start();
    const cases = [
      [['NoSuchMethod'], "Failed to invoke 'NoSuchMethod' due to an error on the server. HubException: Method does not exist."],
      [['SignIn'], "An unexpected error occurred invoking 'SignIn' on the server. HubException: Invocation provides 0 argument(s) but target expects 1."],
      [['SignIn', 42], "An unexpected error occurred invoking 'SignIn' on the server. HubException: Argument 1 of 'SignIn' must be a text."],
      [['RequestVelloq', '123456789'], "An unexpected error occurred invoking 'RequestVelloq' on the server. HubException: 'RequestVelloq' is not available to this connection."],
    ];
    for (const [args, message] of cases) {
      await assert.rejects(c.invoke(...args), (err) => {
        assert.equal(err.message, message);
        return true;
      });
    }
    assert.equal(c.state, signalR.HubConnectionState.Connected);
    await c.stop();
  });

  test('server pings keep a quiet connection open', async () => {
    const quick = await startServer({ pingIntervalMs: 100 });
    try {
      const c = connect(quick);
      c.serverTimeoutInMilliseconds = 600;
      let closed = false;
      c.onclose(() => {
        closed = true;
      });
      await c.start();
      await new Promise((r) => setTimeout(r, 1500));
      assert.equal(closed, false);
      assert.equal(c.state, signalR.HubConnectionState.Connected);
      await c.stop();
    } finally {
      await quick.close();
    }
  });

  test('a server-side close reaches the client with its error', async () => {
    const c = connect(srv);
    let closeError;
    const closed = new Promise((r) => c.onclose((err) => {
      closeError = err;
      r();
    }));
    await c.start();
    const id = c.connectionId;
    const res = await fetch(`${srv.url}/control/drop`, {
      method: 'POST',
      headers: controlHeaders(srv, '/control/drop'),
      body: JSON.stringify({ connectionId: id, graceful: true, error: 'Maintenance.' }),
    });
    assert.deepEqual((await res.json()).dropped, [id]);
    await closed;
    assert.match(String(closeError?.message), /Maintenance\./);
  });
});
