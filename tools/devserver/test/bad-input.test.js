// Bad calls are answered with hub errors and never hurt the server.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, hubClient, signedInViewer, hubError, rawClient, HOST_EVENTS, RS, get } from '../test-support/helpers.js';

describe('bad hub input', () => {
  let srv;
  let fresh;
  let host;
  let viewer;
  let code;
  before(async () => {
    srv = await startServer();
    fresh = await hubClient(srv);
    host = await hubClient(srv, HOST_EVENTS);
    code = await host.invoke('CreateVelloq');
    viewer = await signedInViewer(srv);
  });
  after(async () => {
    for (const c of [fresh, host, viewer]) c.stop();
    await srv.close();
  });

  test('each bad call gets its error', async () => {
    const consent = { protocolVersion: 2, clipboard: true, files: true };
    const cases = [
      // [client, method, args, error]
      ['fresh', 'Whatever', [], 'Method does not exist.'],
      ['fresh', 'SignIn', ['not an email'], 'Enter a valid email address.'],
      ['fresh', 'SignIn', [''], "Argument 1 of 'SignIn' must be a non-empty text."],
      ['fresh', 'SignIn', ['a@b.c', 'extra'], 'Invocation provides 2 argument(s) but target expects 1.'],
      ['fresh', 'SignIn', [{ email: 'a@b.c' }], "Argument 1 of 'SignIn' must be a text."],
      ['fresh', 'VelloqHeartbeat', [], "'VelloqHeartbeat' is not available to this connection."],
      ['fresh', 'RelaySdp', ['t', 'offer', 'x'], "'RelaySdp' is not available to this connection."],
      ['viewer', 'RequestVelloq', ['000000000'], 'Unknown support code.'],
      ['viewer', 'RequestVelloq', [123456789], "Argument 1 of 'RequestVelloq' must be a text."],
      ['viewer', 'RequestVelloq', [], 'Invocation provides 0 argument(s) but target expects 1.'],
      ['viewer', 'RequestVelloq', ['1'.repeat(33)], "Argument 1 of 'RequestVelloq' must be at most 32 characters long."],
      ['viewer', 'ConnectHost', ['000000000'], 'Unknown device.'],
      ['viewer', 'SendSdp', ['answer', 'x'], 'Not connected to a host.'],
      ['viewer', 'SendIce', ['c', '0', -1], "Argument 3 of 'SendIce' must be a whole number from 0 to 65535."],
      ['viewer', 'SendIce', ['c', '0', 1.5], "Argument 3 of 'SendIce' must be a whole number from 0 to 65535."],
      ['viewer', 'SendAuthResponse', ['r'], 'No password challenge is pending.'],
      ['viewer', 'CreateVelloq', [], "'CreateVelloq' is not available to this connection (viewer)."],
      ['viewer', 'HostOnline', ['1', '2'], "'HostOnline' is not available to this connection (viewer)."],
      ['host', 'SignIn', ['a@b.c'], "'SignIn' is not available to this connection (attended)."],
      ['host', 'ApproveVelloqV2', ['nope', true, consent], 'Unknown request.'],
      ['host', 'ApproveVelloqV2', ['nope', 'yes', consent], "Argument 2 of 'ApproveVelloqV2' must be true or false."],
      ['host', 'ApproveVelloqV2', ['nope', true, { protocolVersion: 1, clipboard: true, files: true }], "Argument 3 of 'ApproveVelloqV2' must be a consent record with protocolVersion 2."],
      ['host', 'ApproveVelloqV2', ['nope', true, { protocolVersion: 2, clipboard: 1, files: true }], "Argument 3 of 'ApproveVelloqV2' must be a consent record with true or false for clipboard and files."],
      ['host', 'ApproveVelloqV2', ['nope', true, null], "Argument 3 of 'ApproveVelloqV2' must be a consent record."],
      ['host', 'ApproveVelloq', ['nope'], 'Invocation provides 1 argument(s) but target expects 2.'],
      ['host', 'VelloqTurnConfig', ['unknown-tech'], 'Unknown technician.'],
      ['host', 'SendAuthResult', ['unknown-tech', true, null], 'Unknown technician.'],
      ['host', 'SendAuthResult', ['unknown-tech', true, 5], "Argument 3 of 'SendAuthResult' must be a text."],
      ['host', 'RelaySdp', ['unknown-tech', 'offer', 'x'], 'Unknown technician.'],
      ['host', 'RelaySdp', ['t', 'offer', 'x'.repeat(65537)], "Argument 3 of 'RelaySdp' must be at most 65536 characters long."],
      ['host', 'RelayIce', ['unknown-tech', 'c', '0', 0], 'Unknown technician.'],
      ['host', 'GetPeerAuthorization', ['t'], "'GetPeerAuthorization' is not available to this connection (attended)."],
      ['host', 'HostOnline', ['123456789', 'x'], "'HostOnline' is not available to this connection (attended)."],
    ];
    const clients = { fresh, host, viewer };
    for (const [who, method, args, error] of cases) {
      assert.equal(await hubError(clients[who].invoke(method, ...args)), error, `${who} ${method} ${JSON.stringify(args).slice(0, 60)}`);
    }
    // Everyone is still connected and the code still works.
    assert.equal(await host.invoke('VelloqHeartbeat'), true);
    await viewer.invoke('RequestVelloq', code.code);
    assert.equal((await host.next('VelloqRequested'))[0].technicianEmail, 'tech@example.com');
  });

  test('garbage records do not bring the server down', async () => {
    const c = await rawClient(srv);
    const junk = [
      '{', 'null', '0', '"text"', '[]', '{"type":"1"}', '{"type":1}', '{"type":1,"target":5}',
      '{"type":1,"invocationId":7,"target":"SignIn","arguments":["x@y.z"]}',
      '{"type":1,"invocationId":"x","target":"SignIn","arguments":[null]}',
      '{"type":3,"invocationId":"1","result":1}', '{"type":2}', '{"type":5,"invocationId":"1"}',
      '\u0000\u0001', '{"type":1,"invocationId":"y","target":"__proto__","arguments":[]}',
      '{"type":1,"invocationId":"z","target":"constructor","arguments":[]}',
    ];
    for (const j of junk) c.send(j + RS);
    c.send(`${JSON.stringify({ type: 1, invocationId: 'last', target: 'SignIn', arguments: ['fine@x.y'] })}${RS}`);
    const last = await c.waitRecord((r) => r.invocationId === 'last');
    assert.equal(last.result.email, 'fine@x.y');
    for (const id of ['x', 'y', 'z']) {
      assert.equal(typeof c.records.find((r) => r.invocationId === id)?.error, 'string', id);
    }
    c.close();
    assert.equal((await get(srv, '/control/state')).status, 200);
    const bad = (await get(srv, '/control/events?kind=bad-record')).json.events;
    assert.ok(bad.length >= 5);
  });
});

test('guessing codes and device IDs is slowed down', async () => {
  const srv = await startServer();
  try {
    const host = await hubClient(srv, HOST_EVENTS);
    const code = await host.invoke('CreateVelloq');
    const viewer = await signedInViewer(srv);
    for (let i = 0; i < 10; i++) {
      assert.equal(await hubError(viewer.invoke('RequestVelloq', `00000000${i}`)), 'Unknown support code.');
      assert.equal(await hubError(viewer.invoke('ConnectHost', `11111111${i}`)), 'Unknown device.');
    }
    const limited = 'Too many attempts. Wait a minute and try again.';
    assert.equal(await hubError(viewer.invoke('RequestVelloq', code.code)), limited);
    // Another connection from the same address is limited too.
    const other = await signedInViewer(srv, 'other@example.com');
    assert.equal(await hubError(other.invoke('ConnectHost', '123456789')), limited);
    srv.service.now = () => Date.now() + 61_000;
    await viewer.invoke('RequestVelloq', code.code);
    for (const c of [host, viewer, other]) c.stop();
  } finally {
    await srv.close();
  }
});

