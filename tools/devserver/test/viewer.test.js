// The viewer's own modules: envelopes, the screen stream and its painter,
// key codes, text pieces and the password proof.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import * as hw from 'hash-wasm';
import { wrap, unwrap, field, parseScreenMessage, isScreenMessage, splitText, MAX_MESSAGE_BYTES, MSG } from '../../viewer/js/protocol.js';
import { ScreenPainter } from '../../viewer/js/screen.js';
import { virtualKey } from '../../viewer/js/keymap.js';
import { passwordKey, challengeResponse } from '../../viewer/js/auth.js';
import { loadSharedSettings } from '../lib/static.js';

// Screen messages laid out as the host sends them.
function start(seq, w, h) {
  const b = Buffer.alloc(16);
  b.write('RC', 0, 'latin1');
  b[2] = 2;
  b[3] = 1;
  b.writeUInt32LE(seq, 4);
  b.writeUInt32LE(w, 8);
  b.writeUInt32LE(h, 12);
  return b;
}
function rect(seq, x, y, w, h, image = Buffer.from([0xff, 0xd8, 0xff, 0xd9]), encoding = 1) {
  const b = Buffer.alloc(25 + image.length);
  b.write('RC', 0, 'latin1');
  b[2] = 2;
  b[3] = 4;
  b.writeUInt32LE(seq, 4);
  b.writeUInt32LE(x, 8);
  b.writeUInt32LE(y, 12);
  b.writeUInt32LE(w, 16);
  b.writeUInt32LE(h, 20);
  b[24] = encoding;
  image.copy(b, 25);
  return b;
}
function end(seq) {
  const b = Buffer.alloc(8);
  b.write('RC', 0, 'latin1');
  b[2] = 2;
  b[3] = 6;
  b.writeUInt32LE(seq, 4);
  return b;
}
// As a data channel hands them over: an ArrayBuffer of exactly the message.
const ab = (b) => b.buffer.slice(b.byteOffset, b.byteOffset + b.length);

describe('envelopes', () => {
  test('wrap gives the exact envelope text', () => {
    assert.equal(wrap(22, { Cursor: 1 }), '{"Type":22,"Payload":"{\\"Cursor\\":1}"}');
    assert.equal(wrap(MSG.PING, 'hello "x"'), '{"Type":49,"Payload":"hello \\"x\\""}');
    assert.equal(wrap(MSG.FRAME_ACK, { Sequence: 7 }), '{"Type":21,"Payload":"{\\"Sequence\\":7}"}');
  });

  test('wrap refuses messages over the size limit', () => {
    const fits = 'x'.repeat(MAX_MESSAGE_BYTES - 40);
    assert.ok(wrap(48, fits).length <= MAX_MESSAGE_BYTES);
    assert.throws(() => wrap(48, { Text: 'x'.repeat(MAX_MESSAGE_BYTES) }), /limit/);
    assert.throws(() => wrap(48, { Text: 'é'.repeat(MAX_MESSAGE_BYTES / 2) }), /limit/); // counted in UTF-8 bytes
  });

  test('unwrap reads envelopes in any key case and refuses others', () => {
    const cases = [
      ['{"Type":17,"Payload":"{\\"ActiveIndex\\":1}"}', { type: 17, payload: { ActiveIndex: 1 } }],
      ['{"type":50,"payload":"abc"}', { type: 50, payloadText: 'abc', payload: undefined }],
      [new TextEncoder().encode('{"TYPE":28,"PAYLOAD":"null"}').buffer, { type: 28, payload: null }],
      ['{"Type":22,"Payload":{"Cursor":1}}', null],
      ['{"Type":"22","Payload":"{}"}', null],
      ['[1]', null],
      ['nonsense', null],
    ];
    for (const [input, want] of cases) {
      const got = unwrap(input);
      if (want === null) assert.equal(got, null, String(input));
      else for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${input} ${k}`);
    }
    assert.equal(field({ activeindex: 3 }, 'ActiveIndex'), 3);
  });

  test('typed text is cut into pieces of 256 code points', () => {
    const astral = '😀'.repeat(257);
    const parts = splitText(astral);
    assert.deepEqual(parts.map((p) => Array.from(p).length), [256, 1]);
    assert.deepEqual(splitText(''), []);
    assert.deepEqual(splitText('abc'), ['abc']);
  });
});

describe('screen stream', () => {
  test('messages parse as the host lays them out', () => {
    assert.deepEqual(parseScreenMessage(ab(start(1, 1920, 1080))), { kind: 'start', seq: 1, width: 1920, height: 1080 });
    const r = parseScreenMessage(ab(rect(1, 128, 64, 64, 32)));
    assert.deepEqual({ ...r, image: [...r.image] }, { kind: 'rect', seq: 1, x: 128, y: 64, width: 64, height: 32, encoding: 1, image: [0xff, 0xd8, 0xff, 0xd9] });
    assert.deepEqual(parseScreenMessage(ab(end(0xfffffffe))), { kind: 'end', seq: 0xfffffffe });
    assert.ok(isScreenMessage(ab(end(1))));
    assert.equal(isScreenMessage('RC'), false);
    const bad = [Buffer.from('RC'), Buffer.concat([start(1, 2, 2), Buffer.alloc(1)]), Buffer.from([0x52, 0x43, 3, 1]), Buffer.from([0x52, 0x43, 2, 9]), rect(1, 0, 0, 1, 1).subarray(0, 25)];
    for (const b of bad) assert.equal(parseScreenMessage(ab(b)).kind, 'invalid', b.toString('hex'));
  });

  // A painter whose decodes finish in an order the test chooses.
  function rig() {
    const log = [];
    const decodes = [];
    const painter = new ScreenPainter({
      decode: (bytes) => new Promise((resolve, reject) => decodes.push({ bytes, resolve, reject })),
      draw: (img, x, y, w, h) => log.push(['draw', img, x, y, w, h]),
      resize: (w, h) => log.push(['resize', w, h]),
      ack: (seq) => log.push(['ack', seq]),
      onError: (e) => log.push(['error', e]),
    });
    return { log, decodes, painter };
  }

  test('frames are painted whole, in order, and each is acknowledged once', async () => {
    const { log, decodes, painter } = rig();
    painter.handle(ab(start(1, 100, 50)));
    painter.handle(ab(rect(1, 0, 0, 64, 50)));
    painter.handle(ab(rect(1, 64, 0, 36, 50)));
    painter.handle(ab(end(1)));
    painter.handle(ab(start(2, 100, 50)));
    painter.handle(ab(rect(2, 0, 0, 64, 50)));
    painter.handle(ab(end(2)));
    // Frame 2 decodes first; it must still be drawn after frame 1.
    decodes[2].resolve('f2a');
    decodes[1].resolve('f1b');
    await new Promise((r) => setTimeout(r, 10));
    assert.deepEqual(log, []);
    decodes[0].resolve('f1a');
    await painter.idle();
    assert.deepEqual(log, [
      ['resize', 100, 50],
      ['draw', 'f1a', 0, 0, 64, 50],
      ['draw', 'f1b', 64, 0, 36, 50],
      ['ack', 1],
      ['draw', 'f2a', 0, 0, 64, 50],
      ['ack', 2],
    ]);
    assert.equal(painter.framesPainted, 2);
  });

  test('cut-off frames, strays and bad rectangles', async () => {
    const { log, decodes, painter } = rig();
    painter.handle(ab(start(5, 64, 64)));
    painter.handle(ab(rect(5, 0, 0, 64, 64)));
    painter.handle(ab(start(6, 64, 64))); // frame 5 never ends: dropped, not acknowledged
    painter.handle(ab(rect(5, 0, 0, 64, 64))); // belongs to no frame being painted
    painter.handle(ab(rect(6, 32, 32, 64, 64))); // outside the display
    painter.handle(ab(rect(6, 0, 0, 8, 8, undefined, 2))); // not JPEG
    painter.handle(ab(rect(6, 0, 0, 32, 32)));
    painter.handle(ab(end(5)));
    painter.handle(ab(end(6)));
    assert.equal(decodes.length, 2);
    decodes[0].resolve('old');
    decodes[1].reject(new Error('corrupt JPEG'));
    await painter.idle();
    const acks = log.filter((e) => e[0] === 'ack').map((e) => e[1]);
    assert.deepEqual(acks, [6]); // a frame whose image failed is still acknowledged
    assert.equal(log.filter((e) => e[0] === 'draw').length, 0);
    assert.equal(log.filter((e) => e[0] === 'error').length, 3);
    assert.equal(painter.framesDropped, 1);
  });

  test('a new display size resizes before drawing', async () => {
    const { log, decodes, painter } = rig();
    for (const [seq, w, h] of [[1, 10, 10], [2, 10, 10], [3, 20, 8]]) {
      painter.handle(ab(start(seq, w, h)));
      painter.handle(ab(rect(seq, 0, 0, 8, 8)));
      painter.handle(ab(end(seq)));
    }
    decodes.forEach((d, i) => d.resolve(`img${i}`));
    await painter.idle();
    assert.deepEqual(log.filter((e) => e[0] === 'resize'), [['resize', 10, 10], ['resize', 20, 8]]);
    assert.deepEqual(log.map((e) => e[0]), ['resize', 'draw', 'ack', 'draw', 'ack', 'resize', 'draw', 'ack']);
  });
});

describe('keys', () => {
  test('browser key codes map to virtual-key codes and the extended flag', () => {
    const cases = [
      [{ code: 'KeyA' }, 0x41, false], [{ code: 'Digit0' }, 0x30, false], [{ code: 'F12' }, 0x7b, false],
      [{ code: 'Enter' }, 0x0d, false], [{ code: 'NumpadEnter' }, 0x0d, true],
      [{ code: 'ControlLeft' }, 0xa2, false], [{ code: 'ControlRight' }, 0xa3, true],
      [{ code: 'AltLeft' }, 0xa4, false], [{ code: 'AltRight' }, 0xa5, true],
      [{ code: 'ShiftRight' }, 0xa1, false], [{ code: 'MetaLeft' }, 0x5b, true],
      [{ code: 'ArrowUp' }, 0x26, true], [{ code: 'Delete' }, 0x2e, true], [{ code: 'Numpad8' }, 0x68, false],
      [{ code: 'NumpadDivide' }, 0x6f, true], [{ code: 'Slash' }, 0xbf, false], [{ code: 'Backquote' }, 0xc0, false],
      [{ code: 'Unidentified', keyCode: 0xe5 }, 0xe5, false],
    ];
    for (const [ev, vk, extended] of cases) assert.deepEqual(virtualKey(ev), { vk, extended }, ev.code);
    assert.equal(virtualKey({ code: '', keyCode: 0 }), null);
  });
});

describe('password proof', () => {
  test('the salt is shared and the key matches the reference Argon2id', async () => {
    const { passwordSalt } = loadSharedSettings();
    assert.equal(passwordSalt, 'cVaQXf4DG9EcxKKzkWvsMNZG');
    // Known answer from the reference argon2 tool (-id -t 3 -m 16 -p 2 -l 32).
    const key = await passwordKey(hw, ' Velloq-test 1\n', passwordSalt);
    assert.equal(Buffer.from(key).toString('hex'), '44fc073ff10018c84a15ecdf1131495fa874028088f592e485f11e24c047b497');
    // The same vector the host's unit tests pin: a challenge of bytes 0..31 stamped 1700000000.
    const challenge = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8A8VNlAAAAAA==';
    assert.equal(await challengeResponse(hw, key, challenge), 'UFTdplCVX55yy1T7XO2dfJevjzjI+w6A2ju6Yzlie14=');
  });

  test('the response is HMAC-SHA256 over the challenge text, in Base64', async () => {
    const key = Buffer.alloc(32, 7);
    const challenge = Buffer.alloc(40, 1).toString('base64');
    const response = await challengeResponse(hw, key, challenge);
    assert.equal(response, createHmac('sha256', key).update(challenge).digest('base64'));
    assert.equal(response.length, 44);
    // Not over the decoded bytes.
    assert.notEqual(response, createHmac('sha256', key).update(Buffer.alloc(40, 1)).digest('base64'));
  });
});
