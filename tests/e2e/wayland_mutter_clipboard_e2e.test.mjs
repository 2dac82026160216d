// Copy and paste on GNOME Wayland with the real program, through mutter's own remote-desktop
// session: the headless GNOME desktop of tests/support/with-wayland.sh runs Xwayland too
// (--xwayland), so both kinds of the person's programs take part: a GTK program on the Wayland
// display (OV_GTK_FILE_CLIP, GDK_BACKEND=wayland) and xclip on Xwayland (OV_XWAYLAND_DISPLAY with
// its cookie file). The host's own window runs on the private X server of with-xvfb.sh; the
// technician's viewer page runs in headless Chromium against the development server.
//
//   with-wayland.sh --xwayland with-xvfb.sh --wm node wayland_mutter_clipboard_e2e.test.mjs
//
// Three sessions in one host: copy and paste and files allowed (text both ways with both kinds
// of programs, copied files both ways), copy and paste allowed again (the next remote-desktop
// session carries the clipboard), and copy and paste denied (nothing moves).
//
// A Wayland program gets at the clipboard only while it has the keyboard focus: the GTK
// program shows a full-screen window and the technician's click into it gives it the focus.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  PROGRAM, LONG, MEDIUM, TECHNICIAN, until, start, stopAll, startServer, xdo, clickControl,
  startBrowser, viewerState, waitViewer, waitWindow, requestState, idleState, run, sleep,
} from './e2e_host.mjs';
import * as harness from './harness.mjs';

const ARTIFACTS = process.env.OV_ARTIFACTS ?? path.join(os.tmpdir(), 'ov-artifacts-wayland-mutter-clipboard-e2e');
const FILE_CLIP = process.env.OV_GTK_FILE_CLIP;

const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const hostLog = (st) => (fs.existsSync(st.hostLog) ? fs.readFileSync(st.hostLog, 'utf8') : '');

// The person's programs: on the Wayland display, and on Xwayland.
const waylandEnv = () => ({
  ...process.env, WAYLAND_DISPLAY: 'wayland-0', XDG_SESSION_TYPE: 'wayland', GDK_BACKEND: 'wayland', DISPLAY: '',
});
const xwaylandEnv = () => ({
  ...process.env, DISPLAY: process.env.OV_XWAYLAND_DISPLAY, XAUTHORITY: process.env.OV_XWAYLAND_XAUTHORITY,
});

// xclip on Xwayland copies (and keeps serving in a child of its own, which ends with Xwayland) and
// pastes.
// Without a target xclip offers UTF8_STRING; STRING is Latin-1.
const xCopy = (text, target = null) => new Promise((resolve, reject) => {
  const args = ['-selection', 'clipboard', '-i', ...(target ? ['-t', target] : [])];
  const child = spawn('xclip', args, { stdio: ['pipe', 'ignore', 'ignore'], env: xwaylandEnv() });
  child.on('error', reject);
  child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xclip -i ended with ${code}`))));
  child.stdin.end(target === 'STRING' ? Buffer.from(text, 'latin1') : text);
});
const xPaste = (target = null) => run('timeout', ['20', 'xclip', '-selection', 'clipboard', '-o', ...(target ? ['-t', target] : [])],
  { env: xwaylandEnv(), encoding: target === 'STRING' ? 'latin1' : 'utf8' }).catch(() => '');

test('GNOME Wayland through mutter: text and copied files between Wayland and X programs and the viewer', { timeout: 300000 }, async (t) => {
  const st = { step: 'start' };
  try {
    assert.ok(PROGRAM && fs.existsSync(PROGRAM), `OV_PROGRAM must name the built program (${PROGRAM})`);
    assert.ok(FILE_CLIP && fs.existsSync(FILE_CLIP), `OV_GTK_FILE_CLIP must name the GTK program (${FILE_CLIP})`);
    assert.ok(process.env.DISPLAY && process.env.OV_XWAYLAND_DISPLAY && process.env.OV_XWAYLAND_XAUTHORITY,
      'runs under with-wayland.sh --xwayland and with-xvfb.sh');
    st.work = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-wayland-mutter-clipboard-e2e-'));
    const home = { TMPDIR: `${st.work}/tmp`, HOME: `${st.work}/home`, XDG_DATA_HOME: `${st.work}/data`,
      XDG_CONFIG_HOME: `${st.work}/config` };
    for (const d of Object.values(home)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    st.hostLog = harness.hostLogPath({ ...process.env, ...home });

    st.step = 'the host chooses mutter\'s remote desktop';
    st.server = await startServer();
    const hostEnv = { ...process.env, WAYLAND_DISPLAY: 'wayland-0', XDG_SESSION_TYPE: 'wayland', ...home, RC_SERVER: st.server.url };
    delete hostEnv.OV_DESKTOP;
    st.host = start(PROGRAM, [], { env: hostEnv });
    st.win = await until(async () => {
      const out = await xdo('search', '--all', '--onlyvisible', '--pid', st.host.pid, '--name', '^Ostrane Velloq$').catch(() => '');
      return out.trim().split('\n').filter(Boolean)[0];
    }, LONG, 'the host window');
    await until(() => /desktop: wayland through mutter's remote desktop/.test(hostLog(st)), MEDIUM,
      'the log naming mutter\'s remote desktop');

    st.step = 'code and request: the window offers copy and paste and files';
    const code = await until(async () => {
      const r = await st.server.control('GET', 'last-code');
      return r.status === 200 && !r.json.ended ? r.json.code : false;
    }, LONG, 'a support code');
    st.browser = await startBrowser();
    const { page } = st.browser;
    await st.browser.ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: st.server.url });
    await page.goto(`${st.server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
    await waitViewer(page, (s) => s.phase === 'waiting-approval', MEDIUM, 'waiting for approval');
    await waitWindow(st.hostLog, (w) => requestState(w) && w.enabled.chkClipboard === true && w.enabled.chkFiles === true,
      MEDIUM, 'the request with Allow and both boxes enabled');

    st.step = 'both boxes ticked, then Allow';
    await clickControl(st.win, 'chkClipboard');
    await clickControl(st.win, 'chkFiles');
    await waitWindow(st.hostLog, (w) => w.checked.chkClipboard === true && w.checked.chkFiles === true, MEDIUM, 'both boxes checked');
    const since = await st.server.lastEvent();
    await clickControl(st.win, 'btnAllow');
    const approve = await st.server.waitEvent(since, 'kind=invoke&method=ApproveVelloqV2', () => true, MEDIUM, 'ApproveVelloqV2');
    assert.equal(approve.args[2].clipboard, true);
    assert.equal(approve.args[2].files, true);

    st.step = 'the host configuration says copy and paste is on';
    const s = await waitViewer(page, (v) => v.channelsOpen.length === 4 && v.hostConfig && v.framesPainted >= 1,
      LONG, 'channels, the host configuration and a frame');
    assert.equal(s.hostConfig.velloq.clipboard, true, 'the host configuration\'s clipboard');
    await until(() => /clipboard: watching for copies/.test(hostLog(st)), MEDIUM, 'the host\'s clipboard watcher');
    assert.match(hostLog(st), /mutter shares 1 display\(s\)/);
    assert.doesNotMatch(hostLog(st), /clipboard unavailable/);

    const clip = () => page.evaluate(() => window.velloqViewer.clipboard.state);
    const browserClipboard = () => page.evaluate(() => navigator.clipboard.readText());
    const browserCopyAndSend = (text) => page.evaluate(async (x) => {
      await navigator.clipboard.writeText(x);
      return window.velloqViewer.clipboard.send(true);
    }, text);
    // The technician clicks the middle of the screen, where the GTK program's window is.
    const clickMiddle = () => page.evaluate((p) => {
      window.velloqViewer.sendInput(8, p);
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: true, ...p });
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: false, ...p });
    }, { NormalizedX: 0.5, NormalizedY: 0.5 });
    // The GTK program in one of its modes, once its window has the focus.
    const focused = async (args, input) => {
      const helper = start(FILE_CLIP, args, { env: waylandEnv(), stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
      if (input !== undefined) helper.stdin.end(input);
      await until(() => helper.output.includes('shown\n'), MEDIUM, `the GTK program's window (${args[0]})`);
      await clickMiddle();
      return helper;
    };
    // What a paste of the GTK program printed after its window line; '' when it found nothing.
    const waylandPaste = async (mode) => {
      const helper = await focused([mode]);
      const { code: rc } = await Promise.race([helper.exited, sleep(30000).then(() => ({ code: 'timeout' }))]);
      return rc === 0 ? helper.output.slice(helper.output.indexOf('shown\n') + 'shown\n'.length) : '';
    };

    const texts = [
      // [who copies, the text]
      ['wayland', 'Grüße from a Wayland program ✓'],
      ['x11', 'and 日本語 from an X program under Xwayland'],
      ['x11 STRING', 'Latin-1 only: café, naïve, ½'],
      ['wayland', `two lines\nwith a tab\there and ${'x'.repeat(200000)} end`],
    ];
    for (const [who, text] of texts) {
      st.step = `${who}: copied text reaches the viewer (${text.slice(0, 24)}…)`;
      const before = (await clip()).received;
      if (who === 'wayland') {
        const owner = await focused(['copy-text'], text);
        await until(() => owner.output.includes('ready\n'), MEDIUM, 'the GTK program owning the clipboard');
      } else {
        await xCopy(text, who.split(' ')[1]);
      }
      await until(async () => {
        const c = await clip();
        return c.received > before && c.lastReceived === text;
      }, MEDIUM, 'the text in the viewer');
      await until(async () => (await browserClipboard()) === text, MEDIUM, 'the text on the browser\'s clipboard');
    }

    st.step = 'the viewer\'s text pastes in a Wayland program and in an X program';
    const fromViewer = 'from the viewer: Grüße ✓ 😀';
    assert.equal(await browserCopyAndSend(fromViewer), true);
    await until(async () => (await waylandPaste('paste-text')) === fromViewer, LONG, 'the viewer text pasted in the GTK program');
    assert.equal(await xPaste(), fromViewer, 'the viewer text pasted with xclip -o');
    const latin1 = 'from the viewer: café ½';
    assert.equal(await browserCopyAndSend(latin1), true);
    await until(async () => (await xPaste('STRING')) === latin1, MEDIUM, 'the viewer text pasted as Latin-1 STRING');
    assert.equal(await xPaste('UTF8_STRING'), latin1, 'the viewer text pasted as UTF8_STRING');
    // The viewer's text is not sent back as a copy of the host's.
    const received = (await clip()).received;
    await sleep(1000);
    assert.equal((await clip()).received, received, 'the viewer\'s text came back');

    st.step = 'a folder copied by a Wayland program downloads byte-equal';
    const shared = path.join(st.work, 'shared folder');
    const files = { 'a b%.txt': crypto.randomBytes(70000), 'inner/deep.bin': crypto.randomBytes(300000), empty: Buffer.alloc(0) };
    for (const [rel, bytes] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(shared, rel)), { recursive: true });
      fs.writeFileSync(path.join(shared, rel), bytes);
    }
    const copied = () => page.evaluate(() => window.velloqViewer.copied.state);
    const owner = await focused(['copy', shared]);
    await until(() => owner.output.includes('ready\n'), MEDIUM, 'the GTK program owning the clipboard with the folder');
    const announced = await until(async () => {
      const c = await copied();
      return c.host && c.host.entries.length >= 5 ? c.host : false;
    }, MEDIUM, 'the host\'s file list in the viewer');
    assert.deepEqual(announced.entries.map((e) => e.path),
      ['shared folder', 'shared folder\\a b%.txt', 'shared folder\\empty', 'shared folder\\inner', 'shared folder\\inner\\deep.bin']);
    const fetched = await page.evaluate(() => window.velloqViewer.copied.fetchAll());
    const want = Object.fromEntries(Object.entries(files).map(([rel, b]) => [`shared folder\\${rel.replace('/', '\\')}`, sha(b)]));
    assert.deepEqual(Object.fromEntries(fetched.map((f) => [f.path, f.sha256])), want);

    st.step = 'a file copied by an X program as a URI list downloads byte-equal';
    const single = path.join(st.work, 'from X ✓.bin');
    const singleBytes = crypto.randomBytes(123457);
    fs.writeFileSync(single, singleBytes);
    await xCopy(`${new URL(`file://${single}`).href}\r\n`, 'text/uri-list');
    await until(async () => {
      const c = await copied();
      return c.host && c.host.entries.length === 1 && c.host.entries[0].path === 'from X ✓.bin' ? c.host : false;
    }, MEDIUM, 'the X program\'s file in the viewer');
    const fetchedX = await page.evaluate(() => window.velloqViewer.copied.fetchAll());
    assert.deepEqual(fetchedX.map((f) => [f.path, f.sha256]), [['from X ✓.bin', sha(singleBytes)]]);

    st.step = 'the viewer\'s files paste in a Wayland program and in an X program';
    const chosen = { 'from browser.txt': 'hello from the browser ✓', '100% real.bin': crypto.randomBytes(200000).toString('base64') };
    const sent = await page.evaluate((list) => window.velloqViewer.copied.copyFiles(
      Object.entries(list).map(([name, text]) => new File([text], name, { lastModified: 1700000000000 }))), chosen);
    assert.equal(sent, true);
    const pasted = await until(async () => {
      const paths = (await waylandPaste('paste')).split('\n').filter(Boolean);
      return paths.length === 2 && paths.every((p) => p.includes('OstraneClipboard-')) ? paths : false;
    }, LONG, 'the viewer\'s files pasted in the GTK program');
    for (const p of pasted) assert.equal(fs.readFileSync(p, 'utf8'), chosen[path.basename(p)], p);
    const uris = (await xPaste('text/uri-list')).split(/\r?\n/).filter(Boolean);
    assert.deepEqual(uris.map((u) => decodeURIComponent(new URL(u).pathname)).sort(), [...pasted].sort(),
      'the uri list xclip -o reads');
    const gnome = (await xPaste('x-special/gnome-copied-files')).split('\n').filter(Boolean);
    assert.equal(gnome[0], 'copy');
    assert.deepEqual(gnome.slice(1), uris, 'the GNOME list xclip -o reads');

    st.step = 'the session ends';
    await clickControl(st.win, 'btnEnd');
    await waitViewer(page, (v) => v.phase === 'closed', MEDIUM, 'the session closed');
    await waitWindow(st.hostLog, idleState, MEDIUM, 'idle after the end');

    // The clipboard outlives the remote-desktop session that carried it: the next session's
    // one carries it again.
    st.step = 'a second session with copy and paste allowed';
    const watchers = () => (hostLog(st).match(/clipboard: watching for copies/g) ?? []).length;
    const watchersBefore = watchers();
    await clickControl(st.win, 'btnStart');
    const code2 = await until(async () => {
      const r = await st.server.control('GET', 'last-code');
      return r.status === 200 && !r.json.ended && r.json.code !== code ? r.json.code : false;
    }, LONG, 'a second support code');
    await page.goto(`${st.server.url}/?${new URLSearchParams({ email: TECHNICIAN, code: code2 })}`);
    await waitViewer(page, (v) => v.phase === 'waiting-approval', MEDIUM, 'waiting for the second approval');
    await waitWindow(st.hostLog, (w) => requestState(w) && w.checked.chkClipboard === false, MEDIUM,
      'the second request, its boxes cleared');
    await clickControl(st.win, 'chkClipboard');
    await waitWindow(st.hostLog, (w) => w.checked.chkClipboard === true, MEDIUM, 'the copy-and-paste box checked');
    await clickControl(st.win, 'btnAllow');
    const s2 = await waitViewer(page, (v) => v.channelsOpen.length === 4 && v.hostConfig, LONG, 'the second session running');
    assert.equal(s2.hostConfig.velloq.clipboard, true, 'the second host configuration\'s clipboard');
    await until(() => watchers() > watchersBefore, MEDIUM, 'the second session\'s clipboard watcher');
    const again = 'an X copy in the second session';
    await xCopy(again);
    await until(async () => (await clip()).lastReceived === again, MEDIUM, 'the X copy in the viewer');
    assert.equal(await browserCopyAndSend('the viewer in the second session'), true);
    await until(async () => (await xPaste()) === 'the viewer in the second session', MEDIUM, 'the viewer text pasted with xclip -o');
    await clickControl(st.win, 'btnEnd');
    await waitViewer(page, (v) => v.phase === 'closed', MEDIUM, 'the second session closed');
    await waitWindow(st.hostLog, idleState, MEDIUM, 'idle after the second session');

    st.step = 'a third session with copy and paste denied: nothing moves either way';
    await clickControl(st.win, 'btnStart');
    const code3 = await until(async () => {
      const r = await st.server.control('GET', 'last-code');
      return r.status === 200 && !r.json.ended && r.json.code !== code2 ? r.json.code : false;
    }, LONG, 'a third support code');
    await page.goto(`${st.server.url}/?${new URLSearchParams({ email: TECHNICIAN, code: code3 })}`);
    await waitViewer(page, (v) => v.phase === 'waiting-approval', MEDIUM, 'waiting for the third approval');
    await waitWindow(st.hostLog, (w) => requestState(w) && w.checked.chkClipboard === false, MEDIUM, 'the third request');
    await clickControl(st.win, 'btnAllow');
    const s3 = await waitViewer(page, (v) => v.channelsOpen.length === 4 && v.hostConfig, LONG, 'the third session running');
    assert.equal(s3.hostConfig.velloq.clipboard, false, 'the third host configuration\'s clipboard');
    const receivedBefore = (await clip()).received;
    await xCopy('an X copy while copy and paste is denied');
    await page.evaluate(() => window.velloqViewer.sendEnvelope('clipboard', 12, { Text: 'forced while denied' }));
    await sleep(1500);
    assert.equal((await clip()).received, receivedBefore, 'a host copy reached the viewer while denied');
    assert.equal(await xPaste(), 'an X copy while copy and paste is denied', 'the viewer\'s text was pasted while denied');
    await clickControl(st.win, 'btnEnd');
    await waitViewer(page, (v) => v.phase === 'closed', MEDIUM, 'the third session closed');
    const log = hostLog(st);
    assert.doesNotMatch(log, /clipboard (write|send):/);
    assert.doesNotMatch(log, /desktop portal/, 'the portal was asked');
    assert.deepEqual(st.browser.pageErrors, []);
    t.diagnostic(`host log lines about the clipboard: ${log.split('\n').filter((l) => /clipboard/.test(l)).length}`);
  } catch (err) {
    const dir = path.join(ARTIFACTS, 'clipboard');
    fs.mkdirSync(dir, { recursive: true });
    console.error(`# failed at: ${st.step}`);
    console.error(`# host: exit ${st.host?.exitCode} ${st.host?.signalCode} ${st.host?.output.slice(-3000)}`);
    console.error(`# host log, last lines:\n${hostLog(st).trimEnd().split('\n').slice(-40).map((l) => `#   ${l}`).join('\n')}`);
    try {
      if (st.browser) {
        fs.writeFileSync(path.join(dir, 'viewer-state.json'), JSON.stringify({
          state: await viewerState(st.browser.page),
          clipboard: await st.browser.page.evaluate(() => window.velloqViewer?.clipboard?.state),
          copied: await st.browser.page.evaluate(() => window.velloqViewer?.copied?.state),
        }, null, 2));
      }
      if (st.hostLog && fs.existsSync(st.hostLog)) fs.copyFileSync(st.hostLog, path.join(dir, 'ostrane-velloq.log'));
      if (process.env.OV_WAYLAND_LOGS) fs.cpSync(process.env.OV_WAYLAND_LOGS, path.join(dir, 'desktop-logs'), { recursive: true });
      console.error(`# artefacts: ${dir}`);
    } catch (e) {
      console.error(`# could not keep artefacts: ${e.message}`);
    }
    throw err;
  } finally {
    await st.browser?.close();
    await stopAll();
    if (st.work) fs.rmSync(st.work, { recursive: true, force: true });
  }
});
