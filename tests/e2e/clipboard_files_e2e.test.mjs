// Copied files between the host's X clipboard and the technician's browser, end to end: the real
// program on a private X server with a window manager, the development server, the viewer page
// in headless Chromium, and a GTK program that copies and pastes file lists as a file manager does.
//
//   node clipboard_files_e2e.test.mjs   with OV_PROGRAM, OV_X_PROBE, OV_GTK_FILE_CLIP,
//                                       OV_SOURCE_DIR and OV_ARTIFACTS set
//
// One session with copy and paste and file access allowed: a folder copied on the host
// downloads byte-equal in the browser; files chosen in the browser are pasted on the host; a
// hostile list from the viewer is refused with its notice on the host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  Children, CONTROLS, LONG, MEDIUM, TECHNICIAN, keepArtefacts, requestState, run, sleep, startBrowser,
  startHost, startServer, startX, until, waitNewCode, waitPage,
} from './harness.mjs';

const GTK_FILE_CLIP = process.env.OV_GTK_FILE_CLIP;

const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

test('copied files between the host and the browser, both allowed', { timeout: 600000 }, async () => {
  assert.ok(GTK_FILE_CLIP && fs.existsSync(GTK_FILE_CLIP), `OV_GTK_FILE_CLIP must name the GTK program (${GTK_FILE_CLIP})`);
  const children = new Children();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-clipfiles-e2e-'));
  let x;
  let server;
  let host;
  let browser;
  let step = 'start';
  try {
    step = 'the X screen, the server and the host';
    ({ x } = await startX(children));
    server = await startServer(children);
    host = await startHost(children, x, server.url);
    const code = await waitNewCode(server, host, null);
    browser = await startBrowser();
    const { page } = browser;
    await browser.ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });

    step = 'a session with copy and paste and files allowed';
    const since = await server.lastEvent();
    await page.goto(`${server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
    await waitPage(browser, (s) => s.phase === 'waiting-approval', MEDIUM, 'waiting for approval');
    await server.waitEvent(since, 'kind=send&method=VelloqRequested', () => true, MEDIUM, 'VelloqRequested');
    await host.waitState(requestState, 'the request with Allow enabled');
    const g = await x.geometry(host.win);
    const tick = async (c) => x.click(g.x + c.x + 8, g.y + c.y + Math.floor(c.height / 2));
    await tick({ x: 24, y: 264, height: 22 }); // copy and paste
    await tick({ x: 24, y: 288, height: 22 }); // files
    await host.waitState((w) => w.checked.chkClipboard === true && w.checked.chkFiles === true, 'both boxes checked');
    await host.click('btnAllow');
    const approve = await server.waitEvent(since, 'kind=invoke&method=ApproveVelloqV2', () => true, MEDIUM, 'ApproveVelloqV2');
    assert.equal(approve.args[2].clipboard, true);
    assert.equal(approve.args[2].files, true);
    await waitPage(browser, (s) => s.channelsOpen.length === 4 && s.hostConfig, LONG, 'the session running');
    const copied = () => page.evaluate(() => window.velloqViewer.copied.state);
    await until(() => /clipboard: watching for copies/.test(host.log()), MEDIUM,
      'the host\'s clipboard watcher taking its starting point');

    step = 'a folder copied on the host downloads byte-equal';
    const shared = path.join(work, 'shared folder');
    const files = { 'a b%.txt': crypto.randomBytes(70000), 'inner/deep.bin': crypto.randomBytes(300000), 'empty': Buffer.alloc(0) };
    for (const [rel, bytes] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(shared, rel)), { recursive: true });
      fs.writeFileSync(path.join(shared, rel), bytes);
    }
    const owner = children.start(GTK_FILE_CLIP, ['copy', shared], { env: x.env });
    await until(() => owner.output.includes('ready'), MEDIUM, 'the GTK program owning the clipboard');
    const announced = await until(async () => {
      const c = await copied();
      return c.host && c.host.entries.length >= 5 ? c.host : false;
    }, MEDIUM, 'the host list in the viewer');
    assert.deepEqual(announced.entries.map((e) => e.path),
      ['shared folder', 'shared folder\\a b%.txt', 'shared folder\\empty', 'shared folder\\inner', 'shared folder\\inner\\deep.bin']);
    const fetched = await page.evaluate(() => window.velloqViewer.copied.fetchAll());
    const want = Object.fromEntries(Object.entries(files).map(([rel, b]) => [`shared folder\\${rel.replace('/', '\\')}`, sha(b)]));
    assert.deepEqual(Object.fromEntries(fetched.map((f) => [f.path, f.sha256])), want);

    step = 'the browser\'s files land on the host clipboard';
    const chosen = { 'from browser.txt': 'hello from the browser ✓', '100% real.bin': crypto.randomBytes(200000).toString('base64') };
    const sent = await page.evaluate((list) => window.velloqViewer.copied.copyFiles(
      Object.entries(list).map(([name, text]) => new File([text], name, { lastModified: 1700000000000 }))), chosen);
    assert.equal(sent, true);
    const pasted = await until(async () => {
      const out = await run('timeout', ['20', GTK_FILE_CLIP, 'paste'], { env: x.env }).catch(() => '');
      const paths = out.split('\n').filter(Boolean);
      return paths.length === 2 && paths.every((p) => p.includes('OstraneClipboard-')) ? paths : false;
    }, LONG, 'the browser files pasted on the host');
    for (const p of pasted) assert.equal(fs.readFileSync(p, 'utf8'), chosen[path.basename(p)], p);
    await until(() => /clipboard: 2 files from technician on the clipboard/.test(host.log()), MEDIUM, 'the host log line');
    // The host's folder is no longer on its clipboard, and the pasted files are not announced back.
    await until(async () => (await copied()).host === null, MEDIUM, 'the host list withdrawn');
    await sleep(1000);
    assert.equal((await copied()).host, null, 'the pasted files were not announced back');

    step = 'a hostile list is refused with its notice on the host';
    const before = await host.look('request');
    await page.evaluate(() => window.velloqViewer.sendEnvelope('clipboard', 44, {
      ManifestId: 'hostile', Entries: [{ RelativePath: '..\\escape', IsDirectory: false, Size: 1, Attributes: 0, LastWriteTimeUtc: '2024-01-01T00:00:00Z' }], TotalBytes: 1,
    }));
    await until(() => host.log().includes('clipboard files from technician refused: invalid name "..'), MEDIUM, 'the refusal in the log');
    await until(async () => (await host.look('request')) !== before, MEDIUM, 'the notice shown in the window');

    step = 'the session ends';
    await host.click('btnEnd');
    await waitPage(browser, (s) => s.phase === 'closed', MEDIUM, 'the session closed');
    assert.deepEqual(browser.pageErrors, []);

    step = 'the session in the history: the lists and files each way, counted once';
    const historyFile = path.join(host.work, 'state', 'ostrane-velloq', 'history.jsonl');
    const records = await until(() => {
      const text = fs.existsSync(historyFile) ? fs.readFileSync(historyFile, 'utf8') : '';
      return text.endsWith('\n') ? text.trim().split('\n').map((l) => JSON.parse(l)) : null;
    }, MEDIUM, 'the session record');
    assert.equal(records.length, 1);
    const [rec] = records;
    assert.equal(rec.technician, TECHNICIAN);
    assert.equal(rec.endReason, 'Session ended. Get a new code to start again.');
    assert.deepEqual(rec.allowed, { control: true, clipboard: true, files: true });
    // The hostile list was refused: it moved nothing and is not counted.
    assert.deepEqual([rec.clipboard.fileListsToTechnician, rec.clipboard.fileListsFromTechnician], [1, 1]);
    assert.deepEqual(rec.sent.map((f) => [f.path, f.size]).sort(), Object.entries(files)
      .map(([rel, b]) => [path.join(shared, rel), b.length]).sort());
    assert.deepEqual(rec.received.map((f) => [f.name, f.size, f.sha256]).sort(), Object.entries(chosen)
      .map(([name, text]) => [name, Buffer.byteLength(text), sha(Buffer.from(text)).slice(0, 12)]).sort());
    for (const f of rec.received) assert.match(f.folder, /OstraneClipboard-/);
    const historyText = fs.readFileSync(historyFile, 'utf8');
    assert.ok(!historyText.includes(chosen['from browser.txt']), 'no copied content in the history');
  } catch (err) {
    console.error(`# failed at: ${step}`);
    await keepArtefacts('clipboard-files', { x, host, server, browser });
    throw err;
  } finally {
    await browser?.close();
    await children.stopAll();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
