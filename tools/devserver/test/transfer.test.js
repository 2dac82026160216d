// The viewer's file transfers without a page: uploads under the window of
// acknowledgements, downloads checked chunk by chunk and against the header's
// SHA-256, requests, cancellation and the small path and encoding helpers.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { inflateSync, deflateSync } from 'node:zlib';
import * as hw from 'hash-wasm';
import { MSG } from '../../viewer/js/protocol.js';
import {
  FileLink, TEXT, UPLOAD_WINDOW, toBase64, fromBase64, joinPath, parentPath, chunkCount, deflate, inflate,
  readListing, formatSize,
} from '../../viewer/js/transfer.js';

const sha = (b) => createHash('sha256').update(b).digest('hex');
const tick = () => new Promise((r) => setImmediate(r));
async function settle(n = 20) {
  for (let i = 0; i < n; i++) await tick();
}
// Waits until `cond()` holds (the machine may be busy), then lets pending steps run.
async function until(cond, ms = 10000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out');
    await new Promise((r) => setTimeout(r, 5));
  }
  await settle();
}

// A link whose messages land in `sent`; the test plays the host.
function fakeLink(extra = {}) {
  const sent = [];
  const link = new FileLink({
    send: async (type, payload) => {
      sent.push({ type, payload: JSON.parse(JSON.stringify(payload)) });
    },
    sha256: () => hw.createSHA256(),
    ...extra,
  });
  return { link, sent, of: (type) => sent.filter((m) => m.type === type).map((m) => m.payload) };
}

function source(bytes, name = 'data.bin') {
  return { name, size: bytes.length, read: async (o, n) => new Uint8Array(bytes.subarray(o, o + n)) };
}

describe('uploads', () => {
  test('header, chunks under the window, acknowledgements, the stored message', async () => {
    const bytes = randomBytes(40 * 1024 + 7);
    const { link, sent, of } = fakeLink();
    const up = link.upload(source(bytes, 'report.txt'), { chunkBytes: 4096, destination: '/home/a/Downloads' });
    await until(() => of(MSG.FILE_CHUNK).length >= UPLOAD_WINDOW);
    const [h] = of(MSG.FILE_HEADER);
    assert.deepEqual(h, {
      TransferId: up.id, FileName: 'report.txt', TotalBytes: bytes.length, TotalChunks: 11, Sha256: sha(bytes),
      IsCompressed: false, DestinationDirectory: '/home/a/Downloads', ChunkCompression: false, Overwrite: false,
      ResumeKey: null, StartChunkIndex: 0,
    });
    // Eight chunks go out before any acknowledgement, no more.
    assert.equal(of(MSG.FILE_CHUNK).length, UPLOAD_WINDOW);
    // The host acknowledges one at a time; each opens the window by one.
    for (let i = 0; i < 11; i++) {
      if (i === 10) link.handle(MSG.FILE_STORED, { TransferId: up.id });
      link.handle(MSG.FILE_ACK, { TransferId: up.id, ChunkIndex: i });
      await settle();
      assert.ok(of(MSG.FILE_CHUNK).length <= Math.min(11, i + 1 + UPLOAD_WINDOW));
    }
    await up.result;
    const chunks = of(MSG.FILE_CHUNK);
    assert.deepEqual(chunks.map((c) => c.ChunkIndex), [...Array(11).keys()]);
    assert.ok(chunks.every((c) => c.IsCompressed === false && c.TransferId === up.id));
    assert.deepEqual(Buffer.concat(chunks.map((c) => Buffer.from(c.Data, 'base64'))), bytes);
    assert.equal(up.state, 'done');
    assert.equal(up.done, bytes.length);
    assert.equal(sent.filter((m) => m.type === MSG.FILE_CANCEL).length, 0);
  });

  test('an empty file is one empty chunk', async () => {
    const { link, of } = fakeLink();
    const up = link.upload(source(Buffer.alloc(0), 'empty'));
    await until(() => of(MSG.FILE_CHUNK).length === 1);
    assert.equal(of(MSG.FILE_HEADER)[0].TotalChunks, 1);
    assert.equal(of(MSG.FILE_HEADER)[0].Sha256, sha(Buffer.alloc(0)));
    assert.deepEqual(of(MSG.FILE_CHUNK).map((c) => c.Data), ['']);
    link.handle(MSG.FILE_STORED, { transferid: up.id });
    await up.result;
  });

  test('compressible chunks go as zlib streams, the rest as they are', async () => {
    const text = Buffer.from('all work and no play '.repeat(400));
    const noise = randomBytes(8192);
    const bytes = Buffer.concat([text, noise]);
    const { link, of } = fakeLink({ compress: deflate });
    const up = link.upload(source(bytes), { chunkBytes: 8192 });
    await until(() => of(MSG.FILE_CHUNK).length === 3);
    assert.equal(of(MSG.FILE_HEADER)[0].ChunkCompression, true);
    const chunks = of(MSG.FILE_CHUNK);
    assert.equal(chunks.length, chunkCount(bytes.length, 8192));
    const plain = chunks.map((c) => (c.IsCompressed ? inflateSync(Buffer.from(c.Data, 'base64')) : Buffer.from(c.Data, 'base64')));
    assert.deepEqual(Buffer.concat(plain), bytes);
    assert.equal(chunks[0].IsCompressed, true);
    assert.ok(Buffer.from(chunks[0].Data, 'base64').length < 1000);
    assert.equal(chunks.at(-1).IsCompressed, false, 'random bytes do not shrink');
    up.stop('test over', 'failed');
  });

  test("the host's refusal ends the upload with its words and stops the chunks", async () => {
    const { link, of } = fakeLink();
    const up = link.upload(source(randomBytes(100000)), { chunkBytes: 1000 });
    await until(() => of(MSG.FILE_CHUNK).length === UPLOAD_WINDOW);
    link.handle(MSG.FILE_ERROR, { TransferId: up.id, Reason: 'File checksum mismatch.' });
    await assert.rejects(up.result, { message: 'File checksum mismatch.' });
    const count = of(MSG.FILE_CHUNK).length;
    link.handle(MSG.FILE_ACK, { TransferId: up.id, ChunkIndex: 0 });
    await settle();
    assert.equal(of(MSG.FILE_CHUNK).length, count);
    assert.equal(up.error, 'File checksum mismatch.');
  });

  test('cancel tells the host with a 25 and ends the upload', async () => {
    const { link, of } = fakeLink();
    const up = link.upload(source(randomBytes(100000)), { chunkBytes: 1000 });
    await until(() => of(MSG.FILE_HEADER).length === 1);
    link.cancel(up.id);
    await assert.rejects(up.result, { message: TEXT.cancelled });
    assert.equal(up.state, 'cancelled');
    assert.deepEqual(of(MSG.FILE_CANCEL), [{ TransferId: up.id, Reason: TEXT.cancelled }]);
  });

  test('cancel while the file is still being hashed sends nothing at all', async () => {
    const { link, sent } = fakeLink();
    let release;
    const gate = new Promise((r) => {
      release = r;
    });
    const slow = { name: 's', size: 10, read: async (o, n) => {
      await gate;
      return new Uint8Array(n);
    } };
    const up = link.upload(slow);
    link.cancel(up.id);
    release();
    await assert.rejects(up.result, { message: TEXT.cancelled });
    await settle();
    assert.deepEqual(sent, []);
  });

    test('a silent host ends the upload', async () => {
    const { link, of } = fakeLink({ silenceMs: 100 });
    const up = link.upload(source(randomBytes(100000)), { chunkBytes: 1000 });
    await assert.rejects(up.result, { message: TEXT.silent });
    assert.equal(of(MSG.FILE_CANCEL).length, 1);
  });

  test('a file over 100 MB is not offered', async () => {
    const { link, sent } = fakeLink();
    const up = link.upload({ name: 'big', size: 104857601, read: async () => new Uint8Array(0) });
    await assert.rejects(up.result, { message: TEXT.tooLarge });
    assert.equal(sent.length, 0);
  });
});

describe('downloads', () => {
  // The host's side of a download: header, then chunks of 40,960 bytes.
  function hostSends(link, id, bytes, { shaText = sha(bytes).toUpperCase(), chunk = 40960 } = {}) {
    const chunks = chunkCount(bytes.length, chunk);
    link.handle(MSG.FILE_HEADER, { TransferId: id, FileName: 'f.bin', TotalBytes: bytes.length, TotalChunks: chunks, Sha256: shaText });
    const out = [];
    for (let i = 0; i < chunks; i++) {
      out.push({ TransferId: id, ChunkIndex: i, Data: bytes.subarray(i * chunk, (i + 1) * chunk).toString('base64'), IsCompressed: false });
    }
    return out;
  }

  const sizes = [0, 40960, 40961, 200000];
  for (const size of sizes) {
    test(`${size} bytes arrive whole, each chunk acknowledged`, async () => {
      const bytes = randomBytes(size);
      const { link, of } = fakeLink();
      const d = link.download('/srv/data/f.bin');
      await until(() => of(MSG.DOWNLOAD_REQUEST).length === 1);
      assert.deepEqual(of(MSG.DOWNLOAD_REQUEST), [{ RequestId: d.id, RemotePath: '/srv/data/f.bin', SupportsChunkCompression: false }]);
      for (const c of hostSends(link, d.id, bytes)) link.handle(MSG.FILE_CHUNK, c);
      const file = await d.result;
      assert.deepEqual(Buffer.concat(file.parts), bytes);
      assert.equal(file.name, 'f.bin');
      assert.deepEqual(of(MSG.FILE_ACK).map((a) => a.ChunkIndex), [...Array(chunkCount(size, 40960)).keys()]);
    });
  }

  const faults = [
    { name: 'a wrong checksum', mutate: (chunks) => chunks, sha: '00'.repeat(32), text: TEXT.mismatch },
    { name: 'a chunk out of order', mutate: (chunks) => [chunks[1], chunks[0], ...chunks.slice(2)], text: TEXT.badChunk },
    { name: 'a repeated chunk', mutate: (chunks) => [chunks[0], chunks[0], ...chunks.slice(1)], text: TEXT.badChunk },
    { name: 'a chunk that is not base64', mutate: (chunks) => [{ ...chunks[0], Data: 'a*b=' }], text: TEXT.badChunk },
    { name: 'more bytes than the header', mutate: (chunks) => [...chunks.slice(0, -1), { ...chunks.at(-1), Data: Buffer.alloc(40960).toString('base64') }], text: TEXT.badChunk },
    { name: 'a chunk past the last', mutate: (chunks) => [...chunks, chunks[0]], text: null },
  ];
  for (const f of faults) {
    test(`${f.name} fails the download and tells the host`, async () => {
      const bytes = randomBytes(100000);
      const { link, of } = fakeLink();
      const d = link.download('/f.bin');
      await until(() => of(MSG.DOWNLOAD_REQUEST).length === 1);
      const chunks = f.mutate(hostSends(link, d.id, bytes, f.sha ? { shaText: f.sha } : {}));
      for (const c of chunks) link.handle(MSG.FILE_CHUNK, c);
      if (f.text === null) {
        await d.result; // the stray chunk comes after the file is complete and is ignored
        return;
      }
      await assert.rejects(d.result, { message: f.text });
      await until(() => of(MSG.FILE_CANCEL).length > 0);
      assert.deepEqual(of(MSG.FILE_CANCEL), [{ TransferId: d.id, Reason: f.text }]);
    });
  }

  test("the host's error text ends the download as worded", async () => {
    const { link, of } = fakeLink();
    const d = link.download('/etc');
    await until(() => of(MSG.DOWNLOAD_REQUEST).length === 1);
    link.handle(MSG.FILE_ERROR, { TransferId: d.id, Reason: 'File not found on host: etc' });
    await assert.rejects(d.result, { message: 'File not found on host: etc' });
  });

  test('a compressed chunk is inflated; one that inflates past the limit fails', async () => {
    const bytes = Buffer.from('x'.repeat(30000));
    const { link, of } = fakeLink({ inflate: (b) => inflate(b) });
    const d = link.download('/f');
    await until(() => of(MSG.DOWNLOAD_REQUEST).length === 1);
    link.handle(MSG.FILE_HEADER, { TransferId: d.id, TotalBytes: bytes.length, TotalChunks: 1, Sha256: sha(bytes) });
    link.handle(MSG.FILE_CHUNK, { TransferId: d.id, ChunkIndex: 0, Data: deflateSync(bytes).toString('base64'), IsCompressed: true });
    assert.deepEqual(Buffer.concat((await d.result).parts), bytes);
    await assert.rejects(inflate(deflateSync(Buffer.alloc(153601))), /limit/);
    await assert.rejects(inflate(Buffer.from('not zlib at all')));
  });
});

describe('requests and helpers', () => {
  test('drive list and browse are matched by request identifier', async () => {
    const { link, of } = fakeLink();
    const drives = link.drives();
    const listing = link.browse('/home');
    await until(() => of(MSG.BROWSE_REQUEST).length === 1);
    const [dr] = of(MSG.DRIVES_REQUEST);
    const [br] = of(MSG.BROWSE_REQUEST);
    assert.equal(br.Path, '/home');
    link.handle(MSG.BROWSE_RESPONSE, { RequestId: 'other', Path: '/x', Success: true });
    link.handle(MSG.BROWSE_RESPONSE, {
      RequestId: br.RequestId, Path: '/home', Success: true, Error: null,
      Entries: [{ Name: 'a', IsDirectory: true, Size: 0, LastModified: '2026-01-02T03:04:05Z' }],
    });
    link.handle(MSG.DRIVES_RESPONSE, { requestid: dr.RequestId, drives: ['/', '/home/a'] });
    assert.deepEqual(await drives, ['/', '/home/a']);
    const l = await listing;
    assert.equal(l.success, true);
    assert.deepEqual(l.entries, [{ name: 'a', isDirectory: true, size: 0, lastModified: '2026-01-02T03:04:05Z' }]);
  });

  test('closing ends what runs', async () => {
    const { link, of } = fakeLink();
    const d = link.download('/f');
    const b = link.browse('/');
    await until(() => of(MSG.DOWNLOAD_REQUEST).length === 1);
    link.closeAll();
    await assert.rejects(d.result, { message: TEXT.closed });
    await assert.rejects(b, { message: TEXT.closed });
  });

  test('paths: join and up, in both forms', () => {
    const table = [
      ['/', null], ['/home', '/'], ['/home/a/', '/home'], ['/home/a/b', '/home/a'],
      ['C:\\', null], ['C:\\Users', 'C:\\'], ['C:\\Users\\a\\', 'C:\\Users'], ['', null],
    ];
    for (const [p, up] of table) assert.equal(parentPath(p), up, p);
    assert.equal(joinPath('/', 'etc'), '/etc');
    assert.equal(joinPath('/home/a', 'b c'), '/home/a/b c');
    assert.equal(joinPath('C:\\Users', 'a'), 'C:\\Users\\a');
    assert.equal(joinPath('C:\\', 'Users'), 'C:\\Users');
  });

  test('base64 both ways; bad text refused', () => {
    const b = randomBytes(100003);
    assert.equal(toBase64(b), b.toString('base64'));
    assert.deepEqual(Buffer.from(fromBase64(b.toString('base64'))), b);
    for (const bad of ['abc', 'a*bc', 'YQ', 'YQ==YQ==', 12]) assert.throws(() => fromBase64(bad), String(bad));
  });

  test('listings read in any letter case; sizes for people', () => {
    const l = readListing({ requestid: 'r', path: 'C:\\', success: false, error: 'Access is denied.', entries: null });
    assert.deepEqual(l, { requestId: 'r', path: 'C:\\', success: false, error: 'Access is denied.', entries: [] });
    assert.equal(formatSize(0), '0 B');
    assert.equal(formatSize(1536), '1.5 KB');
    assert.equal(formatSize(104857600), '100 MB');
  });
});
