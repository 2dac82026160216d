// The attended road on GNOME Wayland with the real program, through mutter's own remote-desktop
// interfaces: the headless GNOME desktop of tests/support/with-wayland.sh carries the screen (a
// full-screen GTK window in a known colour with a text field, OV_PAINT_WINDOW); nothing answers
// any dialog of the desktop's, for there is none. The host's own window runs on the private X
// server of with-xvfb.sh, as it would on Xwayland. The technician's viewer page runs in
// headless Chromium against the development server.
//
//   with-wayland.sh with-xvfb.sh --wm node wayland_mutter_e2e.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  PROGRAM, LONG, MEDIUM, until, start, stopAll, startServer, xdo, clickControl, startBrowser,
  viewerState, waitViewer, screenSize, waitWindow, requestState,
} from './e2e_host.mjs';
import * as harness from './harness.mjs';

const ARTIFACTS = process.env.OV_ARTIFACTS ?? path.join(os.tmpdir(), 'ov-artifacts-wayland-mutter-e2e');
const TECHNICIAN = 'technician@example.com';
// The paint window's colour.
const COLOUR = [0x20, 0xc0, 0x60];

// The code points of the key presses the paint window reported, in order (modifiers left out).
const typedKeys = (output) => output.split('\n').filter((l) => /^key [0-9a-f]+$/.test(l) && l !== 'key 0')
  .map((l) => l.slice(4));

const hostLog = (st) => (fs.existsSync(st.hostLog) ? fs.readFileSync(st.hostLog, 'utf8') : '');

test('GNOME Wayland: after Allow the viewer sees the screen and controls it, with no question from the desktop', { timeout: 300000 }, async (t) => {
  const st = { step: 'start' };
  try {
    assert.ok(PROGRAM && fs.existsSync(PROGRAM), `OV_PROGRAM must name the built program (${PROGRAM})`);
    assert.ok(process.env.DISPLAY && process.env.XDG_RUNTIME_DIR && process.env.OV_WAYLAND_LOGS,
      'runs under with-wayland.sh and with-xvfb.sh');
    st.work = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-wayland-mutter-e2e-'));
    // The desktop's bus and runtime folder stay: they carry PipeWire and mutter.
    const home = { TMPDIR: `${st.work}/tmp`, HOME: `${st.work}/home`, XDG_DATA_HOME: `${st.work}/data`,
      XDG_CONFIG_HOME: `${st.work}/config` };
    for (const d of Object.values(home)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    // Where the host logs: where the harness says it does, else in its temporary folder.
    st.hostLog = harness.hostLogPath ? harness.hostLogPath({ ...process.env, ...home })
      : path.join(home.TMPDIR, 'ostrane-velloq.log');
    const wayland = { ...process.env, WAYLAND_DISPLAY: 'wayland-0', XDG_SESSION_TYPE: 'wayland' };
    delete wayland.OV_DESKTOP;

    st.step = 'the paint window shows on the Wayland desktop';
    st.paint = start(process.env.OV_PAINT_WINDOW, [COLOUR.map((c) => c.toString(16).padStart(2, '0')).join(''), '--entry'],
      { env: { ...wayland, DISPLAY: '' } });
    const { paint } = st;
    await until(() => paint.output.includes('ready\n'), LONG, 'the paint window');

    st.step = 'the host chooses mutter\'s remote desktop';
    st.server = await startServer();
    st.host = start(PROGRAM, [], { env: { ...wayland, ...home, RC_SERVER: st.server.url } });
    st.win = await until(async () => {
      const out = await xdo('search', '--all', '--onlyvisible', '--pid', st.host.pid, '--name', '^Ostrane Velloq$').catch(() => '');
      return out.trim().split('\n').filter(Boolean)[0];
    }, LONG, 'the host window');
    await until(() => /desktop: wayland through mutter's remote desktop/.test(hostLog(st)), MEDIUM,
      'the log naming mutter\'s remote desktop');

    st.step = 'code and request';
    const code = await until(async () => {
      const r = await st.server.control('GET', 'last-code');
      return r.status === 200 && !r.json.ended ? r.json.code : false;
    }, LONG, 'a support code');
    st.browser = await startBrowser();
    const { page } = st.browser;
    await page.goto(`${st.server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
    await waitViewer(page, (s) => s.phase === 'waiting-approval', MEDIUM, 'waiting for approval');
    await until(async () => (await st.server.control('GET', 'last-code')).json?.request, MEDIUM, 'the request at the host');
    await waitWindow(st.hostLog, requestState, MEDIUM, 'the request with Allow enabled');

    st.step = 'Allow: the only click';
    const since = await st.server.lastEvent();
    await clickControl(st.win, 'btnAllow');
    await st.server.waitEvent(since, 'kind=invoke&method=ApproveVelloqV2', () => true, MEDIUM, 'ApproveVelloqV2');

    st.step = 'the viewer sees the Wayland screen';
    const s = await waitViewer(page, (v) => v.channelsOpen.length === 4 && v.monitors?.length > 0 && v.framesPainted >= 1,
      LONG, 'channels, displays and frames');
    t.diagnostic(`monitors ${JSON.stringify(s.monitors)}`);
    assert.equal(s.monitors.length, 1);
    assert.deepEqual([s.monitors[0].width, s.monitors[0].height], [1280, 720]);
    await until(async () => {
      const p = await page.evaluate(() => window.velloqViewer.readPixel(640, 360));
      return p.slice(0, 3).every((v, k) => Math.abs(v - COLOUR[k]) < 16);
    }, MEDIUM, 'the paint window\'s colour on the canvas', 100);
    assert.match(hostLog(st), /mutter shares 1 display\(s\)/);

    st.step = 'a click arrives in the paint window';
    // The local pointer away from the host's window, where it would keep the technician's presses off.
    const geometry = Object.fromEntries((await xdo('getwindowgeometry', '--shell', st.win)).trim().split('\n')
      .map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    const { width: screenW, height: screenH } = await screenSize();
    const away = [[5, 5], [screenW - 5, 5], [5, screenH - 5], [screenW - 5, screenH - 5]].find(([x, y]) =>
      x < geometry.X - 40 || x > geometry.X + geometry.WIDTH + 40 || y < geometry.Y - 60 || y > geometry.Y + geometry.HEIGHT + 40);
    assert.ok(away, `a place away from the host's window ${JSON.stringify(geometry)}`);
    await xdo('mousemove', '--sync', away[0], away[1]);
    await new Promise((r) => setTimeout(r, 500));  // the window hears of the pointer
    const norm = (px, total) => (px + 0.5) / total;
    const at = { NormalizedX: norm(500, 1280), NormalizedY: norm(400, 720) };
    await page.evaluate((p) => {
      window.velloqViewer.sendInput(8, p);
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: true, ...p });
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: false, ...p });
    }, at);
    await until(() => paint.output.includes('press 1 500 400\n') && paint.output.includes('release 1\n'), MEDIUM,
      'the click in the paint window');

    st.step = 'typed text arrives whole';
    // Keys reach the desktop only while the host's window is not the active one.
    start('xev', ['-geometry', '200x120+900+40', '-name', 'ov-focus', '-event', 'focus']);
    const focusWin = await until(async () => {
      const out = await xdo('search', '--onlyvisible', '--name', '^ov-focus$').catch(() => '');
      return out.trim().split('\n').filter(Boolean)[0];
    }, MEDIUM, 'the window taking the foreground');
    await xdo('windowactivate', '--sync', focusWin);
    const keysBefore = typedKeys(paint.output).length;
    await page.evaluate(() => window.velloqViewer.typeText('Grüße'));
    await until(() => typedKeys(paint.output).length >= keysBefore + 5, MEDIUM, 'five typed keys in the paint window');
    assert.deepEqual(typedKeys(paint.output).slice(keysBefore), ['47', '72', 'fc', 'df', '65']);

    st.step = 'the window never said the desktop asks';
    const log = hostLog(st);
    assert.doesNotMatch(log, /Your desktop asks/, 'the window showed the desktop\'s question');
    assert.doesNotMatch(log, /desktop portal/, 'the portal was asked');
    assert.deepEqual(st.browser.pageErrors, []);
  } catch (err) {
    const dir = path.join(ARTIFACTS, 'control');
    fs.mkdirSync(dir, { recursive: true });
    console.error(`# failed at: ${st.step}`);
    console.error(`# host: exit ${st.host?.exitCode} ${st.host?.signalCode} ${st.host?.output.slice(-3000)}`);
    console.error(`# paint window: ${st.paint?.output.split('\n').filter((l) => !l.startsWith('motion')).join(' | ')}`);
    console.error(`# host log, last lines:\n${hostLog(st).trimEnd().split('\n').slice(-40).map((l) => `#   ${l}`).join('\n')}`);
    try {
      if (st.browser) fs.writeFileSync(path.join(dir, 'viewer-state.json'), JSON.stringify(await viewerState(st.browser.page), null, 2));
      if (st.hostLog && fs.existsSync(st.hostLog)) fs.copyFileSync(st.hostLog, path.join(dir, 'ostrane-velloq.log'));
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

// The person clicks Allow with the mouse: the local pointer crosses the host's window, which then
// has the focus, and nobody at the screen moves it. The technician's click on another window
// lands and takes the focus there, and the text typed after it arrives.
test('GNOME Wayland: after the person clicked in the host\'s window the technician clicks elsewhere and types', { timeout: 300000 }, async () => {
  const st = { step: 'start' };
  try {
    assert.ok(PROGRAM && fs.existsSync(PROGRAM), `OV_PROGRAM must name the built program (${PROGRAM})`);
    assert.ok(process.env.DISPLAY && process.env.XDG_RUNTIME_DIR && process.env.OV_WAYLAND_LOGS,
      'runs under with-wayland.sh and with-xvfb.sh');
    st.work = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-wayland-mutter-e2e-'));
    const home = { TMPDIR: `${st.work}/tmp`, HOME: `${st.work}/home`, XDG_DATA_HOME: `${st.work}/data`,
      XDG_CONFIG_HOME: `${st.work}/config` };
    for (const d of Object.values(home)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    st.hostLog = harness.hostLogPath ? harness.hostLogPath({ ...process.env, ...home })
      : path.join(home.TMPDIR, 'ostrane-velloq.log');
    const wayland = { ...process.env, WAYLAND_DISPLAY: 'wayland-0', XDG_SESSION_TYPE: 'wayland' };
    delete wayland.OV_DESKTOP;

    st.step = 'the paint window, the server, the host and a request';
    st.paint = start(process.env.OV_PAINT_WINDOW, [COLOUR.map((c) => c.toString(16).padStart(2, '0')).join(''), '--entry'],
      { env: { ...wayland, DISPLAY: '' } });
    const { paint } = st;
    await until(() => paint.output.includes('ready\n'), LONG, 'the paint window');
    st.server = await startServer();
    st.host = start(PROGRAM, [], { env: { ...wayland, ...home, RC_SERVER: st.server.url } });
    st.win = await until(async () => {
      const out = await xdo('search', '--all', '--onlyvisible', '--pid', st.host.pid, '--name', '^Ostrane Velloq$').catch(() => '');
      return out.trim().split('\n').filter(Boolean)[0];
    }, LONG, 'the host window');
    const code = await until(async () => {
      const r = await st.server.control('GET', 'last-code');
      return r.status === 200 && !r.json.ended ? r.json.code : false;
    }, LONG, 'a support code');
    st.browser = await startBrowser();
    const { page } = st.browser;
    await page.goto(`${st.server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
    await waitViewer(page, (s) => s.phase === 'waiting-approval', MEDIUM, 'waiting for approval');
    await waitWindow(st.hostLog, requestState, MEDIUM, 'the request with Allow enabled');

    st.step = 'the person clicks Allow with the mouse';
    const since = await st.server.lastEvent();
    await clickControl(st.win, 'btnAllow');
    await st.server.waitEvent(since, 'kind=invoke&method=ApproveVelloqV2', () => true, MEDIUM, 'ApproveVelloqV2');
    await waitViewer(page, (v) => v.channelsOpen.length === 4 && v.monitors?.length > 0 && v.framesPainted >= 1,
      LONG, 'channels, displays and frames');
    assert.equal((await xdo('getactivewindow')).trim(), String(st.win), 'the host\'s window has the focus');

    st.step = 'the technician clicks the paint window';
    const norm = (px, total) => (px + 0.5) / total;
    const at = { NormalizedX: norm(600, 1280), NormalizedY: norm(500, 720) };
    await page.evaluate((p) => {
      window.velloqViewer.sendInput(8, p);
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: true, ...p });
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: false, ...p });
    }, at);
    await until(() => paint.output.includes('press 1 600 500\n') && paint.output.includes('release 1\n'), MEDIUM,
      'the click in the paint window');

    st.step = 'the technician types';
    const keysBefore = typedKeys(paint.output).length;
    await page.evaluate(() => window.velloqViewer.typeText('Grüße'));
    await until(() => typedKeys(paint.output).length >= keysBefore + 5, MEDIUM, 'five typed keys in the paint window');
    assert.deepEqual(typedKeys(paint.output).slice(keysBefore), ['47', '72', 'fc', 'df', '65']);
    assert.deepEqual(st.browser.pageErrors, []);
  } catch (err) {
    const dir = path.join(ARTIFACTS, 'focus');
    fs.mkdirSync(dir, { recursive: true });
    console.error(`# failed at: ${st.step}`);
    console.error(`# paint window: ${st.paint?.output.split('\n').filter((l) => !l.startsWith('motion')).join(' | ')}`);
    console.error(`# host log, last lines:\n${hostLog(st).trimEnd().split('\n').slice(-40).map((l) => `#   ${l}`).join('\n')}`);
    if (st.hostLog && fs.existsSync(st.hostLog)) fs.copyFileSync(st.hostLog, path.join(dir, 'ostrane-velloq.log'));
    throw err;
  } finally {
    await st.browser?.close();
    await stopAll();
    if (st.work) fs.rmSync(st.work, { recursive: true, force: true });
  }
});
