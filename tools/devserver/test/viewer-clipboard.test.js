// The viewer's clipboard pieces: the messages of one text, chunk reassembly
// with the host's limits, and the throttled, ordered sender.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { MSG, unwrap } from '../../viewer/js/protocol.js';
import {
  CLIPBOARD_LIMITS, clipboardMessages, ChunkAssembler, ThrottledSender, textOfRecordBytes, bytesToBase64, base64ToBytes,
} from '../../viewer/js/clipboard.js';

const bytes = (s) => new TextEncoder().encode(s);
const overhead = bytes(JSON.stringify({ Type: 13, Payload: JSON.stringify({ Text: '', Html: null, Rtf: null, Image: null }) })).length;

function reassemble(messages) {
  const a = new ChunkAssembler();
  let whole = null;
  for (const m of messages) whole = a.add(unwrap(m).payload) ?? whole;
  return whole && textOfRecordBytes(whole);
}

describe('clipboard messages', () => {
  test('an envelope of 60,000 bytes goes whole, one byte more in chunks of 30,720 payload bytes', () => {
    const fits = 'a'.repeat(CLIPBOARD_LIMITS.envelopeBytes - overhead);
    const one = clipboardMessages(fits);
    assert.equal(one.length, 1);
    assert.equal(bytes(one[0]).length, 60000);
    assert.equal(unwrap(one[0]).type, MSG.CLIPBOARD_DATA);
    assert.equal(unwrap(one[0]).payload.Text, fits);

    const more = clipboardMessages(`${fits}a`, () => 'id');
    assert.equal(more.length, 2);
    for (const m of more) assert.equal(unwrap(m).type, MSG.CLIPBOARD_CHUNK);
    assert.equal(base64ToBytes(unwrap(more[0]).payload.Data).length, 30720);
    assert.equal(reassemble(more), `${fits}a`);
  });

  test('multi-byte text is cut by bytes and comes back whole', () => {
    const text = 'Grüße 😀 '.repeat(20000);
    const ms = clipboardMessages(text);
    assert.ok(ms.length > 1);
    for (const m of ms) assert.ok(bytes(m).length <= 60000);
    assert.equal(reassemble(ms), text);
  });

  test('10 MiB is the largest text; empty texts are not sent', () => {
    const limits = { ...CLIPBOARD_LIMITS, textBytes: 1000 };
    assert.ok(clipboardMessages('x'.repeat(1000), undefined, limits));
    assert.equal(clipboardMessages('x'.repeat(1001), undefined, limits), null);
    assert.equal(clipboardMessages(''), null);
  });
});

describe('chunk assembler', () => {
  const chunk = (id, i, n, data = 'x') => ({ TransferId: id, ChunkIndex: i, TotalChunks: n, Data: bytesToBase64(bytes(data)) });
  const cases = [
    ['in order', [chunk('t', 0, 2, 'ab'), chunk('t', 1, 2, 'cd')], 'abcd'],
    ['out of order', [chunk('t', 1, 2, 'cd'), chunk('t', 0, 2, 'ab')], 'abcd'],
    ['repeat does not complete', [chunk('t', 0, 2), chunk('t', 0, 2)], null],
    ['zero chunks', [chunk('t', 0, 0)], null],
    ['1367 chunks', [chunk('t', 0, 1367)], null],
    ['negative index', [chunk('t', -1, 2)], null],
    ['chunk too large', [{ ...chunk('t', 0, 1), Data: bytesToBase64(new Uint8Array(49153)) }], null],
    ['not base64', [{ ...chunk('t', 0, 1), Data: '@@@@' }], null],
    ['new id drops the half', [chunk('t', 0, 2, 'a'), chunk('u', 0, 1, 'z')], 'z'],
    ['other count drops', [chunk('t', 0, 2), chunk('t', 1, 3), chunk('t', 1, 2)], null],
  ];
  for (const [name, chunks, want] of cases) {
    test(name, () => {
      const a = new ChunkAssembler();
      let last = null;
      for (const c of chunks) last = a.add(c);
      assert.equal(last && new TextDecoder().decode(last), want);
    });
  }
});

describe('throttled sender', () => {
  function fakeChannel() {
    return { readyState: 'open', bufferedAmount: 0, sent: [], send(m) { this.sent.push(m); } };
  }

  test('waits while more than 1 MiB is queued', async () => {
    const ch = fakeChannel();
    ch.bufferedAmount = 2 * 1024 * 1024;
    const s = new ThrottledSender(() => ch, { pollMs: 1 });
    const done = s.send(['a', 'b']);
    await new Promise((r) => setTimeout(r, 30));
    assert.deepEqual(ch.sent, []);
    ch.bufferedAmount = 0;
    assert.equal(await done, 2);
    assert.deepEqual(ch.sent, ['a', 'b']);
  });

  test('a newer text stops the older after its current message, never interleaving', async () => {
    const ch = fakeChannel();
    ch.bufferedAmount = 2 * 1024 * 1024;
    const s = new ThrottledSender(() => ch, { pollMs: 1 });
    const first = s.send(['a1', 'a2', 'a3']);
    await new Promise((r) => setTimeout(r, 10)); // the first waits for room before its first chunk
    const second = s.send(['b1', 'b2']);
    await new Promise((r) => setTimeout(r, 20));
    ch.bufferedAmount = 0;
    assert.equal(await first, 1);
    assert.equal(await second, 2);
    assert.deepEqual(ch.sent, ['a1', 'b1', 'b2']);
  });

  test('a text superseded before it began is not sent at all', async () => {
    const ch = fakeChannel();
    const s = new ThrottledSender(() => ch, { pollMs: 1 });
    const first = s.send(['a1', 'a2']);
    const second = s.send(['b1']);
    assert.equal(await first, 0);
    assert.equal(await second, 1);
    assert.deepEqual(ch.sent, ['b1']);
  });

  test('a channel that never drains fails the send', async () => {
    const ch = fakeChannel();
    ch.bufferedAmount = 2 * 1024 * 1024;
    const s = new ThrottledSender(() => ch, { pollMs: 1, drainLimitMs: 20 });
    await assert.rejects(s.send(['a']), /did not drain/);
  });
});
