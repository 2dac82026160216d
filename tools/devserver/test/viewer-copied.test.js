// The viewer's copied-files pieces: announcing the browser's files with the
// host's limits, reading the host's list, answering the host's requests, and
// fetching a host entry by its index.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { MSG } from '../../viewer/js/protocol.js';
import {
  COPIED_LIMITS, COPIED_TEXT, browserManifest, readHostManifest, requestedFile, plainName, CopiedDownload,
} from '../../viewer/js/copied.js';

const MiB = 1024 * 1024;
const file = (name, size) => ({ name, size, lastModified: Date.UTC(2024, 0, 2, 3, 4, 5) });

describe('copied files: the browser side announces', () => {
  test('limits and names, as the host checks them', () => {
    const five = [0, 1, 2, 3, 4].map((i) => file(`f${i}`, 100 * MiB));
    const cases = [
      { name: 'two files', files: [file('a b%.txt', 3), file('c', 0)], error: null },
      { name: 'nothing', files: [], error: COPIED_TEXT.nothing },
      { name: '501 files', files: Array.from({ length: 501 }, (_, i) => file(`f${i}`, 1)), error: COPIED_TEXT.tooMany },
      { name: '100 MiB', files: [file('big', 100 * MiB)], error: null },
      { name: 'one byte over', files: [file('big', 100 * MiB + 1)], error: COPIED_TEXT.tooLarge('big') },
      { name: '500 MiB in all', files: five, error: null },
      { name: 'one byte more', files: [...five, file('x', 1)], error: COPIED_TEXT.tooMuch },
      { name: 'same name twice', files: [file('a', 1), file('a', 2)], error: COPIED_TEXT.twice('a') },
      { name: 'a colon', files: [file('c:d', 1)], error: COPIED_TEXT.badName('c:d') },
      { name: 'a backslash', files: [file('a\\b', 1)], error: COPIED_TEXT.badName('a\\b') },
    ];
    for (const c of cases) {
      const got = browserManifest(c.files, () => 'id1');
      assert.equal(got.error ?? null, c.error, c.name);
      if (!c.error) {
        assert.equal(got.record.ManifestId, 'id1', c.name);
        assert.deepEqual(got.record.Entries.map((e) => e.RelativePath), c.files.map((f) => f.name), c.name);
        assert.ok(got.record.Entries.every((e) => e.IsDirectory === false), c.name);
      }
    }
    assert.equal(browserManifest([file('a', 1)], () => 'id').record.Entries[0].LastWriteTimeUtc, '2024-01-02T03:04:05.000Z');
  });

  test('a list whose envelope passes 60,000 bytes is not sent', () => {
    const many = Array.from({ length: 400 }, (_, i) => file(`${'n'.repeat(150)}${i}`, 1));
    assert.equal(browserManifest(many).error, COPIED_TEXT.listTooLarge);
    assert.equal(COPIED_LIMITS.envelopeBytes, 60000);
  });

  test('file names follow the host rule', () => {
    for (const [name, ok] of [['ok.txt', true], ['.', false], ['..', false], ['end.', false], ['end ', false],
      ['a/b', false], ['tab\there', false], ['x'.repeat(255), true], ['x'.repeat(256), false], ['Grüße 😀', true]]) {
      assert.equal(plainName(name), ok, name);
    }
  });
});

describe('copied files: requests and the host list', () => {
  const offer = browserManifest([file('a', 1), file('b', 2)], () => 'mine');

  test('a request is matched to the announced file by manifest and index', () => {
    const cases = [
      { p: { RequestId: 'r', ManifestId: 'mine', EntryIndex: 1 }, want: 'b' },
      { p: { RequestId: 'r', ManifestId: 'old', EntryIndex: 0 }, want: null },
      { p: { RequestId: 'r', ManifestId: 'mine', EntryIndex: 2 }, want: null },
      { p: { RequestId: 'r', ManifestId: 'mine', EntryIndex: -1 }, want: null },
      { p: { RequestId: 'r', ManifestId: 'mine', EntryIndex: '0' }, want: null },
    ];
    for (const c of cases) assert.equal(requestedFile(offer, c.p).file?.name ?? null, c.want, JSON.stringify(c.p));
    assert.equal(requestedFile(offer, { RequestId: '', ManifestId: 'mine', EntryIndex: 0 }), null);
    assert.equal(requestedFile(offer, { RequestId: 'x'.repeat(129), ManifestId: 'mine', EntryIndex: 0 }), null);
    assert.equal(requestedFile(null, { RequestId: 'r', ManifestId: 'mine', EntryIndex: 0 }).file, null);
  });

  test('the host list keeps entry indices, folders included; a malformed one is dropped', () => {
    const m = readHostManifest({ ManifestId: 'h', Entries: [
      { RelativePath: 'd', IsDirectory: true, Size: 0 },
      { RelativePath: 'd\\x', IsDirectory: false, Size: 5 },
    ] });
    assert.deepEqual(m, { id: 'h', entries: [
      { index: 0, path: 'd', dir: true, size: 0 },
      { index: 1, path: 'd\\x', dir: false, size: 5 },
    ] });
    for (const bad of [{}, { ManifestId: '', Entries: [] }, { ManifestId: 'h', Entries: 'x' },
      { ManifestId: 'h', Entries: [{ RelativePath: '' }] }]) {
      assert.equal(readHostManifest(bad), null, JSON.stringify(bad));
    }
  });

  test('a host entry is asked for with a 45 naming it, then downloads as usual', async () => {
    const sent = [];
    const link = {
      send: async (type, payload) => sent.push({ type, payload }),
      sha256: async () => ({ init() {}, update() {}, digest: () => '0'.repeat(64) }),
    };
    const d = new CopiedDownload(link, 'h', { index: 1, path: 'd\\x', dir: false, size: 5 }, { id: 'req' });
    await d.run();
    assert.deepEqual(sent, [{ type: MSG.CLIPBOARD_FILES_FETCH,
      payload: { RequestId: 'req', ManifestId: 'h', EntryIndex: 1, SupportsChunkCompression: false } }]);
    assert.equal(d.name, 'x');
  });
});
