// The hub's wire protocol as seen by a raw WebSocket client: negotiate,
// handshake, record framing, completions, pings and close records.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startServer, rawClient, until, RS, get } from '../test-support/helpers.js';

describe('negotiate and connect', () => {
  let srv;
  before(async () => {
    srv = await startServer();
  });
  after(async () => {
    await srv.close();
  });

  test('negotiate answers both versions', async () => {
    const v1 = await (await fetch(`${srv.url}/hubs/remote/negotiate?negotiateVersion=1`, { method: 'POST' })).json();
    assert.equal(v1.negotiateVersion, 1);
    assert.equal(typeof v1.connectionId, 'string');
    assert.equal(typeof v1.connectionToken, 'string');
    assert.notEqual(v1.connectionId, v1.connectionToken);
    assert.deepEqual(v1.availableTransports, [{ transport: 'WebSockets', transferFormats: ['Text'] }]);
    const v0 = await (await fetch(`${srv.url}/hubs/remote/negotiate`, { method: 'POST' })).json();
    assert.equal(v0.negotiateVersion, 0);
    assert.equal(v0.connectionToken, undefined);
    assert.equal((await get(srv, '/hubs/remote/negotiate')).status, 405);
  });

  test('the WebSocket needs a token from negotiate, used once', async () => {
    const open = (id) => new Promise((resolve) => {
      const ws = new WebSocket(`${srv.url.replace('http', 'ws')}/hubs/remote?id=${encodeURIComponent(id)}`);
      ws.on('open', () => {
        ws.terminate();
        resolve('open');
      });
      ws.on('unexpected-response', (req, res) => {
        resolve(res.statusCode);
        req.destroy();
      });
      ws.on('error', () => resolve('error'));
    });
    assert.equal(await open('made-up'), 404);
    const v0 = await (await fetch(`${srv.url}/hubs/remote/negotiate`, { method: 'POST' })).json();
    assert.equal(await open(v0.connectionId), 'open');
    assert.equal(await open(v0.connectionId), 404);
  });

  test('pages of other sites may not use the hub or change anything', async () => {
    const host = srv.url.slice('http://'.length);
    const neg = (origin) => fetch(`${srv.url}/hubs/remote/negotiate?negotiateVersion=1`, { method: 'POST', headers: origin ? { origin } : {} });
    assert.equal((await neg('http://evil.example')).status, 403);
    assert.equal((await neg(`http://${host}`)).status, 200);
    const reg = await fetch(`${srv.url}/control/heartbeat`, { method: 'POST', headers: { origin: 'null' }, body: '{"valid":false}' });
    assert.equal(reg.status, 403);
    const upgrade = (origin) => new Promise((resolve) => {
      const ws = new WebSocket(`${srv.url.replace('http', 'ws')}/hubs/remote`, { origin });
      ws.on('open', () => {
        ws.terminate();
        resolve('open');
      });
      ws.on('unexpected-response', (req, res) => {
        resolve(res.statusCode);
        req.destroy();
      });
      ws.on('error', () => resolve('error'));
    });
    assert.equal(await upgrade('http://evil.example'), 403);
    assert.equal(await upgrade(`http://${host}`), 'open');
  });

  test('a record in the handshake message is handled at once', async () => {
    const c = await rawClient(srv, { handshake: false });
    c.send(`${JSON.stringify({ protocol: 'json', version: 1 })}${RS}${JSON.stringify({ type: 1, invocationId: '1', target: 'SignIn', arguments: ['a@b.c'] })}${RS}`);
    await c.waitRecord((r) => r.type === 3 && r.invocationId === '1');
    assert.equal(c.texts[0], `{}${RS}`);
    assert.deepEqual(Object.keys(c.records[1]), ['type', 'invocationId', 'result']);
    assert.equal(c.records[1].result.email, 'a@b.c');
    c.close();
  });

  test('bad handshakes are refused with an error and a close', async () => {
    for (const hs of ['{"protocol":"messagepack","version":1}', 'not json', '{"protocol":"json","version":2}']) {
      const c = await rawClient(srv, { handshake: false });
      c.send(hs + RS);
      await until(() => c.closed, 5000, 'close');
      assert.equal(c.records.length, 1, hs);
      assert.equal(typeof c.records[0].error, 'string', hs);
    }
  });
});

describe('records', () => {
  let srv;
  before(async () => {
    srv = await startServer({ pingIntervalMs: 100 });
  });
  after(async () => {
    await srv.close();
  });

  test('records split over messages and several in one message', async () => {
    const c = await rawClient(srv);
    const inv = (id) => JSON.stringify({ type: 1, invocationId: id, target: 'SignIn', arguments: [`u${id}@x.y`] });
    const one = inv('1') + RS;
    c.send(one.slice(0, 10));
    c.send(one.slice(10, 30));
    c.send(one.slice(30) + inv('2') + RS + RS + inv('3').slice(0, 5));
    await c.waitRecord((r) => r.invocationId === '2');
    assert.equal(c.records.filter((r) => r.type === 3).length, 2);
    c.send(inv('3').slice(5) + RS);
    const r3 = await c.waitRecord((r) => r.invocationId === '3');
    assert.equal(r3.result.email, 'u3@x.y');
    c.close();
  });

  test('invocations without id get no completion; odd records are ignored', async () => {
    const c = await rawClient(srv);
    c.record({ type: 1, target: 'NoSuchMethod', arguments: [] });
    c.record({ type: 1, target: 'SignIn', arguments: [1] });
    c.send('this is not json' + RS);
    c.record({ type: 99 });
    c.record({ type: 6 });
    c.record([1, 2, 3]);
    c.record({ type: 1, invocationId: '7', target: 'SignIn', arguments: ['ok@x.y'] });
    const done = await c.waitRecord((r) => r.invocationId === '7');
    assert.equal(done.result.email, 'ok@x.y');
    assert.deepEqual(c.records.filter((r) => r.type === 3).map((r) => r.invocationId), ['7']);
    c.close();
  });

  test('errors, missing and malformed argument lists', async () => {
    const c = await rawClient(srv);
    c.record({ type: 1, invocationId: 'a', target: 'LeaveSession' });
    c.record({ type: 1, invocationId: 'b', target: 'SignIn', arguments: 'x' });
    c.record({ type: 1, invocationId: 'c', target: 'Nope', arguments: [] });
    c.record({ type: 4, invocationId: 'd', target: 'SignIn', arguments: [] });
    await c.waitRecord((r) => r.invocationId === 'd');
    const byId = Object.fromEntries(c.records.filter((r) => r.type === 3).map((r) => [r.invocationId, r]));
    assert.match(byId.a.error, /HubException: 'LeaveSession' is not available to this connection\.$/);
    assert.match(byId.b.error, /Expected 'arguments' to be an array/);
    assert.equal(byId.c.error, "Failed to invoke 'Nope' due to an error on the server. HubException: Method does not exist.");
    assert.equal(typeof byId.d.error, 'string');
    for (const r of Object.values(byId)) assert.equal('result' in r, false);
    c.close();
  });

  test('an oversized message closes only that connection', async () => {
    const big = await rawClient(srv);
    big.send(`{"type":1,"target":"SignIn","arguments":["${'x'.repeat(1.1 * 1024 * 1024)}"]}${RS}`);
    await until(() => big.closed, 5000, 'close');
    const next = await rawClient(srv);
    next.record({ type: 1, invocationId: '1', target: 'SignIn', arguments: ['still@here.io'] });
    assert.equal((await next.waitRecord((r) => r.invocationId === '1')).result.email, 'still@here.io');
    next.close();
  });

  test('the server pings, and closes when the client sends a close record', async () => {
    const c = await rawClient(srv);
    await c.waitRecord((r) => r.type === 6);
    assert.ok(c.texts.includes(`{"type":6}${RS}`));
    c.record({ type: 7 });
    await until(() => c.closed, 5000, 'close');
  });
});

describe('time limits', () => {
  test('a silent client and a client without handshake are closed', async () => {
    const srv = await startServer({ clientTimeoutMs: 300, handshakeTimeoutMs: 300, pingIntervalMs: 10000 });
    try {
      const silent = await rawClient(srv);
      const noHandshake = await rawClient(srv, { handshake: false });
      await until(() => silent.closed && noHandshake.closed, 5000, 'both closed');
      const close = silent.records.find((r) => r.type === 7);
      assert.match(close.error, /timeout/i);
    } finally {
      await srv.close();
    }
  });
});
