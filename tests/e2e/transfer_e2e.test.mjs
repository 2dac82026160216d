// File transfer with the real program on a private X server (this script runs under
// tests/support/with-xvfb.sh --wm), the development support server and two viewers: the viewer
// page in headless Chromium (browse, upload and download a few MiB through the page's own
// controls) and the node-datachannel viewer (100 MiB both ways and the bad input a viewer could
// send). Every session is allowed in the host's window with "file access" ticked.
//
//   node transfer_e2e.test.mjs      with OV_PROGRAM, OV_SOURCE_DIR and OV_ARTIFACTS set
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import { deflateSync } from 'node:zlib';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {
  PROGRAM, LONG, MEDIUM, TECHNICIAN, sleep, until, start, stopAll, startServer, xdo, windowGeometry,
  controlLook, clickControl, startBrowser, viewerState, waitViewer, artefactKeeper, privateHome,
} from './e2e_host.mjs';

const ARTIFACTS = process.env.OV_ARTIFACTS ?? path.join(os.tmpdir(), 'ov-artifacts-transfer-e2e');
const MiB = 1024 * 1024;
const BIG = 100 * MiB;

const sha = (b) => createHash('sha256').update(b).digest('hex');
const fileSha = (f) => {
  const h = createHash('sha256');
  const fd = fs.openSync(f, 'r');
  const buf = Buffer.alloc(4 * MiB);
  for (let n; (n = fs.readSync(fd, buf)) > 0;) h.update(buf.subarray(0, n));
  fs.closeSync(fd);
  return h.digest('hex');
};
// Half random, half text: some chunks shrink when compressed, some do not.
const mixedBytes = (n) => Buffer.concat([randomBytes(n >> 1), Buffer.alloc(n - (n >> 1), 'file transfer ')]);
const stagingIn = (dir) => fs.readdirSync(dir).filter((n) => n.startsWith('.rc-') && n.endsWith('.part'));

function writeRandomFile(file, size) {
  const fd = fs.openSync(file, 'w');
  const block = randomBytes(4 * MiB);
  for (let done = 0; done < size; done += block.length) fs.writeSync(fd, block, 0, Math.min(block.length, size - done));
  fs.closeSync(fd);
}

// The node-datachannel viewer as a child process: its events, and commands to it.
function filesViewer(server, code) {
  const child = start('node', [path.join(import.meta.dirname, 'viewer_files_ndc.mjs'), '--server', server.url, '--code', code],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  const events = [];
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let e;
    try {
      e = JSON.parse(line);
    } catch {
      return;
    }
    events.push(e);
    for (const w of waiting.splice(0)) if (!w()) waiting.push(w);
  });
  let seen = 0;
  const v = {
    child,
    events,
    command: (cmd) => child.stdin.write(JSON.stringify(cmd) + '\n'),
    // The first event from position `from` on that matches; rejects after `ms`.
    next(match, ms = MEDIUM, from = 0) {
      return new Promise((resolve, reject) => {
        const look = () => {
          for (let i = from; i < events.length; i++) {
            if (match(events[i])) {
              seen = Math.max(seen, i + 1);
              resolve(events[i]);
              return true;
            }
          }
          return false;
        };
        if (look()) return;
        waiting.push(look);
        const timer = setTimeout(() => reject(new Error(`no matching viewer event in ${ms} ms; last: ${JSON.stringify(events.slice(-3))} ${child.output.slice(-500)}`)), ms);
        child.exited.then(() => setTimeout(() => reject(new Error(`the viewer ended: ${child.output.slice(-2000)}`)), 200));
        const done = resolve;
        resolve = (e) => {
          clearTimeout(timer);
          done(e);
        };
      });
    },
    mark: () => events.length,
    // The host's reply of `type` for transfer `id` after `from`.
    reply: (id, types, ms = MEDIUM, from = 0) =>
      v.next((e) => e.event === 'msg' && types.includes(e.type) && (e.payload?.TransferId === id || e.payload?.RequestId === id), ms, from),
    send: (type, payload) => v.command({ cmd: 'send', text: JSON.stringify({ Type: type, Payload: JSON.stringify(payload) }) }),
  };
  return v;
}

test('file transfer: the viewer page, then node-datachannel with 100 MiB and bad input', { timeout: 900000 }, async (t) => {
  assert.ok(PROGRAM && fs.existsSync(PROGRAM), `OV_PROGRAM must name the built program (${PROGRAM})`);
  assert.ok(process.env.DISPLAY, 'runs under with-xvfb.sh --wm');

  const { work, dirs: home, log: hostLog } = privateHome('ov-transfer-e2e-');
  const share = path.join(work, 'share'); // the host's folder the technician works in
  const local = path.join(work, 'local'); // the technician's side
  for (const d of [share, local, path.join(share, 'Bin')]) fs.mkdirSync(d, { recursive: true });

  let server;
  let browser;
  let win;
  let host;
  let step = 'start';
  const keepArtefacts = async () => {
    const { keep, report } = artefactKeeper(ARTIFACTS);
    await keep('viewer-page.png', (f) => browser?.page.screenshot({ path: f, fullPage: true }));
    await keep('viewer-state.json', async (f) => browser && fs.writeFileSync(f, JSON.stringify(await viewerState(browser.page), null, 2)));
    await keep('ostrane-velloq.log', (f) => fs.copyFileSync(hostLog, f));
    await keep('devserver-output.txt', (f) => server && fs.writeFileSync(f, server.process.output));
    console.error(`# failed at: ${step}`);
    report();
  };

  const events = async (query) => (await server.control('GET', `events?${query}`)).json;
  const lastEvent = async () => (await events('since=0&kind=none')).last;
  const waitEvent = (since, query, match, limit, what) =>
    until(async () => (await events(`since=${since}&${query}`)).events.find(match), limit, `the server event: ${what}`);
  const lastCode = async () => {
    const r = await server.control('GET', 'last-code');
    return r.status === 200 ? r.json : null;
  };

  // A fresh code in the host window (pressing Get support code when the last one has ended).
  let previousCode = null;
  const newCode = async () => {
    const code = await until(async () => {
      const c = await lastCode();
      if (c && !c.ended && c.code !== previousCode) return c;
      if (!c || c.ended) await clickControl(win, 'btnStart');
      return false;
    }, LONG, 'a new support code', 500);
    previousCode = code.code;
    return code.code;
  };

  // Lets a request in with file access ticked, once the window shows it.
  const allowWithFiles = async (since, idleAllow) => {
    await waitEvent(since, 'kind=send&method=VelloqRequested', (e) => e.delivered, MEDIUM, 'VelloqRequested');
    await until(async () => (await controlLook(win, 'btnAllow')) !== idleAllow, MEDIUM, 'Allow enabled');
    const unticked = await controlLook(win, 'chkFiles');
    await clickControl(win, 'chkFiles');
    await until(async () => (await controlLook(win, 'chkFiles')) !== unticked, MEDIUM, 'file access ticked');
    const before = await lastEvent();
    await clickControl(win, 'btnAllow');
    const approve = await waitEvent(before, 'kind=invoke&method=ApproveVelloqV2', () => true, MEDIUM, 'ApproveVelloqV2');
    assert.equal(approve.args[2].files, true, 'file access allowed');
  };

  // One node-datachannel viewer in a session of its own.
  const ndcSession = async () => {
    const code = await newCode();
    const idleAllow = await controlLook(win, 'btnAllow');
    const since = await lastEvent();
    const v = filesViewer(server, code);
    await allowWithFiles(since, idleAllow);
    const ready = await v.next((e) => e.event === 'ready', LONG);
    assert.equal(ready.hostConfig.Velloq?.Files ?? ready.hostConfig.velloq?.files, true);
    return v;
  };
  const quit = async (v) => {
    v.command({ cmd: 'quit' });
    await Promise.race([v.child.exited, sleep(5000)]);
    await until(async () => (await lastCode())?.ended, MEDIUM, 'the session over');
  };

  // The phases run in order on one host; the first failure stops the test with its artefacts.
  const phase = async (name, fn) => {
    t.diagnostic(name);
    await fn();
  };

  try {
    step = 'the dev server and the host start';
    server = await startServer();
    host = start(PROGRAM, [], { env: { ...process.env, ...home, RC_SERVER: server.url } });
    win = await until(async () => {
      const out = await xdo('search', '--all', '--onlyvisible', '--pid', host.pid, '--name', '^Ostrane Velloq$').catch(() => '');
      return out.trim().split('\n').filter(Boolean)[0];
    }, LONG, 'the host window');
    t.diagnostic(`host window ${win} at ${JSON.stringify(await windowGeometry(win))}`);

    // ---- the viewer page ------------------------------------------------------------------
    await phase('the viewer page browses, uploads and downloads a few MiB', async () => {
      step = 'page: session';
      fs.writeFileSync(path.join(share, 'Bin', 'inner.txt'), 'inside');
      fs.writeFileSync(path.join(share, 'Readme.txt'), 'read me');
      fs.writeFileSync(path.join(share, 'setup.exe'), 'MZ');
      const down = mixedBytes(3 * MiB + 12345);
      fs.writeFileSync(path.join(share, 'down.bin'), down);
      const up = mixedBytes(4 * MiB + 777);
      fs.writeFileSync(path.join(local, 'up.bin'), up);

      browser = await startBrowser();
      const { page } = browser;
      const code = await newCode();
      const idleAllow = await controlLook(win, 'btnAllow');
      const since = await lastEvent();
      await page.goto(`${server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
      await allowWithFiles(since, idleAllow);
      let s = await waitViewer(page, (v) => v.files?.open && v.files.allowed && v.files.drives.length > 0 && v.files.path,
        LONG, 'the file panel with drives and a first listing');
      t.diagnostic(`drives ${JSON.stringify(s.files.drives)}`);
      assert.ok(s.files.drives.includes('/'), 'the root is a drive');

      step = 'page: browse';
      await page.fill('#files-path', share);
      await page.click('#files-path-form button');
      s = await waitViewer(page, (v) => v.files.path === share && !v.files.busy, MEDIUM, 'the shared folder listed');
      assert.deepEqual(s.files.entries.map((e) => e.name), ['Bin', 'down.bin', 'Readme.txt', 'setup.exe']);
      assert.equal(s.files.entries[0].isDirectory, true);
      assert.equal(s.files.entries[1].size, down.length);
      await page.click('#files-list tr[data-name="Bin"] button');
      s = await waitViewer(page, (v) => v.files.path === path.join(share, 'Bin'), MEDIUM, 'into Bin');
      assert.deepEqual(s.files.entries.map((e) => e.name), ['inner.txt']);
      await page.click('#files-up');
      await waitViewer(page, (v) => v.files.path === share && v.files.entries.length === 4, MEDIUM, 'up again');

      step = 'page: upload';
      await page.setInputFiles('#upload-file', path.join(local, 'up.bin'));
      await page.click('#upload-form button[type=submit]');
      s = await waitViewer(page, (v) => v.files.transfers.some((x) => x.direction === 'upload' && x.state !== 'running'),
        LONG, 'the upload ended');
      const upRow = s.files.transfers.find((x) => x.direction === 'upload');
      assert.equal(upRow.state, 'done', `upload: ${upRow.error}`);
      assert.equal(upRow.done, up.length);
      assert.equal(sha(fs.readFileSync(path.join(share, 'up.bin'))), sha(up), 'the stored file is the one sent');
      assert.deepEqual(stagingIn(share), []);
      await waitViewer(page, (v) => v.files.entries.some((e) => e.name === 'up.bin'), MEDIUM, 'the listing refreshed');

      step = 'page: download';
      const [download] = await Promise.all([
        page.waitForEvent('download', { timeout: LONG }),
        page.click('#files-list tr[data-name="down.bin"] button'),
      ]);
      assert.equal(download.suggestedFilename(), 'down.bin');
      const saved = await download.path();
      assert.equal(sha(fs.readFileSync(saved)), sha(down), 'the saved file is the host file');
      s = await waitViewer(page, (v) => v.files.transfers.some((x) => x.direction === 'download' && x.state === 'done'), MEDIUM, 'download done');
      assert.equal(s.files.transfers.find((x) => x.direction === 'download').done, down.length);

      step = 'page: cancel a download';
      writeRandomFile(path.join(share, 'cancel-me.bin'), BIG);
      await page.click('#files-refresh');
      await waitViewer(page, (v) => v.files.entries.some((e) => e.name === 'cancel-me.bin'), MEDIUM, 'the big file listed');
      await page.click('#files-list tr[data-name="cancel-me.bin"] button');
      s = await waitViewer(page, (v) => v.files.transfers.some((x) => x.name === 'cancel-me.bin' && x.done > 0), LONG, 'the big download under way');
      const big = s.files.transfers.find((x) => x.name === 'cancel-me.bin').id;
      await page.click(`#transfers li[data-transfer="${big}"] button`);
      s = await waitViewer(page, (v) => v.files.transfers.find((x) => x.id === big).state !== 'running', MEDIUM, 'the download cancelled');
      assert.equal(s.files.transfers.find((x) => x.id === big).state, 'cancelled');
      assert.equal(await page.textContent(`#transfers li[data-transfer="${big}"] .transfer-status`), 'Cancelled.');
      assert.equal(await page.isVisible(`#transfers li[data-transfer="${big}"] button`), false, 'no cancel button on an ended transfer');
      fs.rmSync(path.join(share, 'cancel-me.bin'));

      step = 'page: an error in the host words';
      const id = await page.evaluate((p) => window.velloqViewer.files.download(p), path.join(share, 'Bin'));
      s = await waitViewer(page, (v) => v.files.transfers.some((x) => x.id === id && x.state === 'failed'), MEDIUM, 'the refused download');
      assert.equal(s.files.transfers.find((x) => x.id === id).error, 'File not found on host: Bin');
      assert.equal(await page.textContent(`#transfers li[data-transfer="${id}"] .transfer-status`), 'File not found on host: Bin');

      await page.click('#disconnect');
      await until(async () => (await lastCode())?.ended, MEDIUM, 'the page session over');
      assert.deepEqual(browser.pageErrors, []);

      step = 'page: the session in the history';
      const historyFolder = path.join(home.XDG_STATE_HOME, 'ostrane-velloq');
      const historyFile = path.join(historyFolder, 'history.jsonl');
      const records = await until(() => {
        const text = fs.existsSync(historyFile) ? fs.readFileSync(historyFile, 'utf8') : '';
        return text.endsWith('\n') ? text.trim().split('\n').map((l) => JSON.parse(l)) : null;
      }, MEDIUM, 'the session record');
      assert.equal(records.length, 1, 'one record for the one session');
      const [rec] = records;
      t.diagnostic(`history record: ${JSON.stringify(rec)}`);
      assert.equal(rec.mode, 'attended');
      assert.equal(rec.technician, TECHNICIAN);
      assert.deepEqual(rec.allowed, { control: true, clipboard: false, files: true });
      // The upload that landed and the download the viewer saved; not the cancelled or refused ones.
      assert.deepEqual(rec.received, [{ name: 'up.bin', folder: share, size: up.length, sha256: sha(up).slice(0, 12) }]);
      assert.deepEqual(rec.sent, [{ path: path.join(share, 'down.bin'), size: down.length }]);
      assert.deepEqual(rec.clipboard, { textsToTechnician: 0, textsFromTechnician: 0, fileListsToTechnician: 0, fileListsFromTechnician: 0 });
      assert.ok(rec.endReason.length > 0, 'why it ended');
      assert.match(rec.started, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      assert.ok(Date.parse(rec.started) <= Date.parse(rec.ended) && Date.parse(rec.ended) <= Date.now() + 1000);
      assert.equal(fs.statSync(historyFolder).mode & 0o777, 0o700);
      assert.equal(fs.statSync(historyFile).mode & 0o777, 0o600);
      // The table for the person, and a damaged line noted and passed over.
      const printed = execFileSync(PROGRAM, ['--history'], { env: { ...process.env, ...home }, encoding: 'utf8' });
      for (const line of ['Session 1 (attended, with a support code)', `  Technician:   ${TECHNICIAN}`,
        `  Why it ended: ${rec.endReason}`, '  Allowed:      screen, keyboard and mouse, files',
        `  Received:     up.bin in ${share}, 4.0 MiB (${up.length} bytes), SHA-256 ${sha(up).slice(0, 12)}…`,
        `  Sent:         ${path.join(share, 'down.bin')}, 3.0 MiB (${down.length} bytes)`,
        '  Clipboard:    0 texts to the technician, 0 from the technician']) {
        assert.ok(printed.includes(`${line}\n`), `the table shows "${line}":\n${printed}`);
      }
      fs.appendFileSync(historyFile, 'not a record\n');
      const again = spawnSync(PROGRAM, ['--history'], { env: { ...process.env, ...home }, encoding: 'utf8' });
      assert.equal(again.status, 0);
      assert.match(again.stderr, /^line 2 skipped: /);
      assert.equal(again.stdout, printed);
      await browser.close();
      browser = null;
    });

    // ---- node-datachannel: large files ------------------------------------------------------
    let v;
    await phase('node-datachannel: 100 MiB up and down, byte-identical', async () => {
      step = 'ndc: session';
      writeRandomFile(path.join(local, 'big.bin'), BIG);
      const bigSha = fileSha(path.join(local, 'big.bin'));
      v = await ndcSession();

      step = 'ndc: 100 MiB upload';
      v.command({ cmd: 'upload', id: 'up-big', file: path.join(local, 'big.bin'), dest: share, compress: true });
      const upDone = await v.next((e) => e.event === 'upload-done' && e.id === 'up-big', 240000);
      assert.equal(upDone.error, null);
      assert.equal(upDone.stored, true);
      t.diagnostic(`upload 100 MiB: ${(BIG / MiB / upDone.seconds).toFixed(1)} MiB/s`);
      assert.equal(fileSha(path.join(share, 'big.bin')), bigSha, 'uploaded file byte-identical');
      assert.deepEqual(stagingIn(share), []);

      step = 'ndc: 100 MiB download';
      const out = path.join(local, 'big-back.bin');
      v.command({ cmd: 'download', id: 'down-big', remotePath: path.join(share, 'big.bin'), out });
      const downDone = await v.next((e) => e.event === 'download-done' && e.id === 'down-big', 240000);
      assert.equal(downDone.error, undefined, downDone.error);
      assert.equal(downDone.header.TotalBytes, BIG);
      assert.equal(downDone.header.TotalChunks, 2560);
      assert.equal(downDone.header.Sha256, bigSha.toUpperCase());
      assert.equal(downDone.shaMatches, true);
      assert.equal(fileSha(out), bigSha, 'downloaded file byte-identical');
      t.diagnostic(`download 100 MiB: ${(BIG / MiB / downDone.seconds).toFixed(1)} MiB/s`);
      for (const f of ['big.bin', 'big-back.bin']) fs.rmSync(path.join(local, f));
      fs.rmSync(path.join(share, 'big.bin'));
    });

    // ---- node-datachannel: bad input ----------------------------------------------------------
    await phase('node-datachannel: bad headers, bad chunks and bad paths get their replies', async () => {
      step = 'ndc: bad headers';
      const dest = path.join(work, 'dest');
      fs.mkdirSync(dest);
      const header = (over) => ({
        TransferId: `h-${randomBytes(4).toString('hex')}`, FileName: 'x.bin', TotalBytes: 10, TotalChunks: 1, Sha256: null,
        IsCompressed: false, DestinationDirectory: dest, ChunkCompression: false, Overwrite: false, ResumeKey: null,
        StartChunkIndex: 0, ...over,
      });
      const INVALID = 'Invalid file transfer header.';
      const headers = [
        [{ FileName: '..' }, INVALID], [{ FileName: '../x' }, INVALID], [{ FileName: 'a/b' }, INVALID],
        [{ FileName: 'a\\b' }, INVALID], [{ FileName: 'a\u0000b' }, INVALID], [{ FileName: 'a\u0001b' }, INVALID],
        [{ FileName: 'x.' }, INVALID], [{ FileName: 'x ' }, INVALID], [{ FileName: 'n'.repeat(256) }, INVALID],
        [{ IsCompressed: true }, INVALID], [{ StartChunkIndex: 1 }, INVALID], [{ TransferId: '' }, INVALID],
        [{ TransferId: 't'.repeat(129) }, INVALID],
        [{ TotalBytes: 104857601, TotalChunks: 1000 }, 'File exceeds the 100 MB size limit.'],
        [{ TotalBytes: -1 }, 'File exceeds the 100 MB size limit.'],
        [{ TotalBytes: 153601, TotalChunks: 1 }, 'Invalid file chunk count.'],
        [{ TotalBytes: 3, TotalChunks: 4 }, 'Invalid file chunk count.'],
        [{ TotalBytes: 0, TotalChunks: 0 }, 'Invalid file chunk count.'],
        [{ Sha256: 'abc' }, 'Invalid file checksum.'],
        [{ Sha256: 'g'.repeat(64) }, 'Invalid file checksum.'],
        [{ DestinationDirectory: 'relative/dir' }, 'Upload destination must be an absolute directory.'],
        [{ DestinationDirectory: path.join(work, 'missing') }, 'The selected upload destination no longer exists.'],
        [{ DestinationDirectory: path.join(share, 'Readme.txt') }, 'The selected upload destination no longer exists.'],
      ];
      for (const [over, text] of headers) {
        const h = header(over);
        const from = v.mark();
        v.send(14, h);
        const r = await v.next((e) => e.event === 'msg' && e.type === 24 && e.payload.TransferId === h.TransferId, MEDIUM, from);
        assert.equal(r.payload.Reason, text, JSON.stringify(over));
      }
      assert.deepEqual(fs.readdirSync(dest), [], 'nothing created by refused headers');

      step = 'ndc: bad chunks';
      const CHUNK = 'Invalid file chunk or size limit exceeded.';
      const small = randomBytes(1000);
      const b64 = (b) => Buffer.from(b).toString('base64');
      const chunkCases = [
        { name: 'raw chunk over 153,600 bytes', total: 200000, chunks: 2, send: [{ ChunkIndex: 0, Data: b64(Buffer.alloc(153601)) }] },
        { name: 'chunk inflating past 153,600', total: 200000, chunks: 2, compression: true,
          send: [{ ChunkIndex: 0, Data: b64(deflateSync(Buffer.alloc(153601))), IsCompressed: true }] },
        { name: 'bad zlib', total: 1000, compression: true, send: [{ ChunkIndex: 0, Data: b64(Buffer.from('not a zlib stream')), IsCompressed: true }] },
        { name: 'compressed without ChunkCompression', total: 1000, send: [{ ChunkIndex: 0, Data: b64(deflateSync(small)), IsCompressed: true }] },
        { name: 'out of order', total: 1000, chunks: 2, send: [{ ChunkIndex: 1, Data: b64(small.subarray(500)) }] },
        { name: 'repeated', total: 1000, chunks: 2, send: [{ ChunkIndex: 0, Data: b64(small.subarray(0, 500)) }, { ChunkIndex: 0, Data: b64(small.subarray(0, 500)) }] },
        { name: 'past the size', total: 1000, send: [{ ChunkIndex: 0, Data: b64(Buffer.alloc(1001)) }] },
      ];
      for (const c of chunkCases) {
        const h = header({ FileName: 'chunks.bin', TotalBytes: c.total, TotalChunks: c.chunks ?? 1, ChunkCompression: !!c.compression });
        const from = v.mark();
        v.send(14, h);
        for (const ch of c.send) v.send(15, { TransferId: h.TransferId, IsCompressed: false, ...ch });
        const r = await v.reply(h.TransferId, [24], MEDIUM, from);
        assert.equal(r.payload.Reason, CHUNK, c.name);
        assert.deepEqual(fs.readdirSync(dest), [], `${c.name}: no staging file and no final file`);
      }

      step = 'ndc: checksums';
      fs.writeFileSync(path.join(local, 'small.bin'), small);
      for (const [name, digest, want] of [['wrong.bin', '0'.repeat(64), 'File checksum mismatch.'], ['upper.bin', sha(small).toUpperCase(), null]]) {
        v.command({ cmd: 'upload', id: name, file: path.join(local, 'small.bin'), name, dest, header: { Sha256: digest } });
        const done = await v.next((e) => e.event === 'upload-done' && e.id === name);
        assert.equal(done.error, want, name);
      }
      assert.deepEqual(fs.readdirSync(dest), ['upper.bin']);
      assert.deepEqual(fs.readFileSync(path.join(dest, 'upper.bin')), small);

      step = 'ndc: a link or a folder at the target';
      fs.writeFileSync(path.join(work, 'outside.txt'), 'keep me');
      fs.symlinkSync(path.join(work, 'outside.txt'), path.join(dest, 'link.txt'));
      fs.mkdirSync(path.join(dest, 'folder.txt'));
      for (const name of ['link.txt', 'folder.txt']) {
        v.command({ cmd: 'upload', id: `t-${name}`, file: path.join(local, 'small.bin'), name, dest, overwrite: true });
        const done = await v.next((e) => e.event === 'upload-done' && e.id === `t-${name}`);
        assert.equal(done.error, 'Failed to save file on host.', name);
      }
      assert.equal(fs.readFileSync(path.join(work, 'outside.txt'), 'utf8'), 'keep me', "the link's target untouched");
      assert.ok(fs.lstatSync(path.join(dest, 'link.txt')).isSymbolicLink());
      assert.deepEqual(stagingIn(dest), []);

      step = 'ndc: download refusals';
      execFileSync('mkfifo', [path.join(work, 'fifo')]);
      fs.closeSync(fs.openSync(path.join(work, 'toolarge.bin'), 'w'));
      fs.truncateSync(path.join(work, 'toolarge.bin'), 104857601);
      const refusals = [
        [path.join(share, 'Bin'), 'File not found on host: Bin'],
        [path.join(work, 'fifo'), 'File not found on host: fifo'],
        ['/dev/zero', 'File not found on host: zero'],
        [path.join(work, 'missing.bin'), 'File not found on host: missing.bin'],
        [path.join(work, 'toolarge.bin'), 'File exceeds the 100 MB size limit.'],
      ];
      for (const [p, text] of refusals) {
        const id = `d-${randomBytes(4).toString('hex')}`;
        const from = v.mark();
        v.send(38, { RequestId: id, RemotePath: p, SupportsChunkCompression: true });
        const r = await v.reply(id, [14, 24], MEDIUM, from);
        assert.equal(r.type, 24, p);
        assert.equal(r.payload.Reason, text, p);
      }

      step = 'ndc: a listing with a name that is not UTF-8';
      const odd = path.join(work, 'odd');
      fs.mkdirSync(odd);
      fs.writeFileSync(path.join(odd, 'ok.txt'), 'fine');
      fs.writeFileSync(Buffer.concat([Buffer.from(odd + '/'), Buffer.from([0x62, 0x61, 0x64, 0xff, 0xfe])]), 'odd');
      const from = v.mark();
      v.send(34, { RequestId: 'odd-list', Path: odd });
      const listing = await v.reply('odd-list', [35], MEDIUM, from);
      assert.equal(listing.payload.Success, true);
      assert.equal(listing.utf8, true, 'the listing is valid UTF-8');
      assert.ok(listing.payload.Entries.some((e) => e.Name === 'ok.txt'), JSON.stringify(listing.payload));

      step = 'ndc: a flood of 400 requests for a folder of 20,000 entries';
      const crowd = path.join(work, 'crowd');
      fs.mkdirSync(crowd);
      for (let i = 0; i < 20000; i++) fs.closeSync(fs.openSync(path.join(crowd, `file-with-a-longish-name-${i}.txt`), 'w'));
      const hostStatus = (field) =>
        Number(fs.readFileSync(`/proc/${host.pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))[1]);
      const threadsBefore = hostStatus('Threads');
      const peakBefore = hostStatus('VmHWM');
      let threadsMost = threadsBefore;
      const sampler = setInterval(() => { threadsMost = Math.max(threadsMost, hostStatus('Threads')); }, 5);
      const floodFrom = v.mark();
      for (let i = 0; i < 400; i++) v.send(34, { RequestId: `crowd-${i}`, Path: crowd });
      const answers = () => v.events.slice(floodFrom)
        .filter((e) => e.event === 'msg' && e.type === 35 && String(e.payload?.RequestId).startsWith('crowd-'));
      try {
        await until(() => new Set(answers().map((e) => e.payload.RequestId)).size === 400, LONG, 'every folder request answered or refused');
        // The host answers the next request right after.
        v.send(36, { RequestId: 'after-crowd' });
        await v.reply('after-crowd', [37], 10000, floodFrom);
      } finally {
        clearInterval(sampler);
      }
      const peakAfter = hostStatus('VmHWM');
      const listed = answers().filter((e) => e.payload.Success);
      const refused = answers().filter((e) => !e.payload.Success);
      console.log(`# browse flood: ${listed.length} listed, ${refused.length} refused; host threads ${threadsBefore} before, ` +
        `${threadsMost} at most; host peak RSS ${peakBefore} kB before, ${peakAfter} kB after`);
      assert.equal(answers().length, 400, 'one answer for each request');
      assert.ok(listed.length >= 4, 'some were listed');
      for (const r of refused) assert.equal(r.payload.Error, 'The host is busy with other folder requests; try again shortly.');
      for (const r of listed) assert.match(r.payload.Error, /of 20000 items are shown/);
      assert.ok(threadsMost - threadsBefore <= 16, `host threads ${threadsBefore} → ${threadsMost}`);
      assert.ok(peakAfter - peakBefore < 300 * 1024, `host peak RSS ${peakBefore} → ${peakAfter} kB`);
      fs.rmSync(crowd, { recursive: true, force: true });

      step = 'ndc: stray acknowledgements';
      for (const id of ['nobody', 'up-big', '']) v.send(16, { TransferId: id, ChunkIndex: 3 });
      v.send(16, { TransferId: 'nobody', ChunkIndex: -1 });
      const after = path.join(local, 'after.bin');
      v.command({ cmd: 'download', id: 'after-stray', remotePath: path.join(share, 'down.bin'), out: after });
      const d = await v.next((e) => e.event === 'download-done' && e.id === 'after-stray', LONG);
      assert.equal(d.shaMatches, true);
      assert.equal(fileSha(after), fileSha(path.join(share, 'down.bin')));
    });

    await phase('node-datachannel: 25 mid-upload and mid-download, then the viewer killed mid-upload', async () => {
      step = 'ndc: cancel mid-upload';
      const dest = path.join(work, 'dest2');
      fs.mkdirSync(dest);
      const mid = path.join(local, 'mid.bin');
      writeRandomFile(mid, 20 * MiB);
      v.command({ cmd: 'upload', id: 'cancel-up', file: mid, dest, stopAfter: 10 });
      await v.next((e) => e.event === 'upload-stopped' && e.id === 'cancel-up', LONG);
      await until(() => v.events.filter((e) => e.event === 'msg' && e.type === 16 && e.payload.TransferId === 'cancel-up').length >= 10,
        MEDIUM, 'ten chunks stored');
      assert.equal(stagingIn(dest).length, 1, 'the upload is staged');
      const from = v.mark();
      v.send(25, { TransferId: 'cancel-up', Reason: '' });
      await until(() => stagingIn(dest).length === 0, MEDIUM, 'the staging file removed');
      await sleep(500);
      assert.deepEqual(fs.readdirSync(dest), []);
      assert.equal(v.events.slice(from).filter((e) => e.event === 'msg' && e.payload?.TransferId === 'cancel-up').length, 0, 'no reply to a cancel');

      step = 'ndc: cancel mid-download';
      fs.copyFileSync(mid, path.join(share, 'mid.bin'));
      v.command({ cmd: 'download', id: 'cancel-down', remotePath: path.join(share, 'mid.bin'), out: path.join(local, 'mid-back.bin'), cancelAt: 20 });
      await v.next((e) => e.event === 'download-cancelled' && e.id === 'cancel-down', LONG);
      const chunksAt = () => v.events.filter((e) => e.event === 'msg' && e.type === 15 && e.payload.TransferId === 'cancel-down').length;
      await sleep(1500);
      const settled = chunksAt();
      await sleep(1500);
      assert.equal(chunksAt(), settled, 'no chunks after the cancel has landed');
      // The host stops within its window: at most 8 chunks were on their way when the 25 arrived.
      assert.ok(settled <= 20 + 8, `the download stopped (${settled} of 512 chunks)`);

      step = 'ndc: the viewer killed mid-upload';
      await quit(v);
      v = await ndcSession();
      v.command({ cmd: 'upload', id: 'killed', file: mid, dest, stopAfter: 6 });
      await v.next((e) => e.event === 'upload-stopped' && e.id === 'killed', LONG);
      await until(() => v.events.filter((e) => e.event === 'msg' && e.type === 16 && e.payload.TransferId === 'killed').length >= 6,
        MEDIUM, 'six chunks stored');
      assert.equal(stagingIn(dest).length, 1);
      v.child.kill('SIGKILL');
      await until(() => stagingIn(dest).length === 0, LONG, 'the staging file removed after the viewer died');
      assert.deepEqual(fs.readdirSync(dest), []);
      await until(async () => (await lastCode())?.ended, MEDIUM, 'the session over');
    });

    step = 'the host closes';
    await xdo('windowclose', win);
    const ended = await Promise.race([host.exited, sleep(MEDIUM).then(() => null)]);
    assert.ok(ended, 'the host ends when its window is closed');
  } catch (err) {
    await keepArtefacts();
    throw err;
  } finally {
    await browser?.close();
    await stopAll();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
