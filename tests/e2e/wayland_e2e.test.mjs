// The attended road on a Wayland desktop with the real program: the headless GNOME desktop of
// tests/support/with-wayland.sh carries the screen (a full-screen GTK window in a known colour
// with a text field, OV_PAINT_WINDOW) and the desktop's consent dialog (answered by OV_PORTAL_ROBOT); the host's own
// window runs on the private X server of with-xvfb.sh, as it would on Xwayland. The technician's
// viewer page runs in headless Chromium against the development server.
//
//   with-wayland.sh with-xvfb.sh --wm node wayland_e2e.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  PROGRAM, LONG, MEDIUM, sleep, until, start, stopAll, startServer, xdo, clickControl,
  startBrowser, viewerState, waitViewer, inkIn, screenSize, waitWindow, idleState, requestState,
} from './e2e_host.mjs';
import { hostLogPath } from './harness.mjs';

const ARTIFACTS = process.env.OV_ARTIFACTS ?? path.join(os.tmpdir(), 'ov-artifacts-wayland-e2e');
const TECHNICIAN = 'technician@example.com';
// The paint window's colour.
const COLOUR = [0x20, 0xc0, 0x60];

// The code points of the key presses the paint window reported, in order (modifiers left out).
const typedKeys = (output) => output.split('\n').filter((l) => /^key [0-9a-f]+$/.test(l) && l !== 'key 0')
  .map((l) => l.slice(4));

// The desktop with the paint window and the robot, the development server and the host; every
// process is ended by stopAll.
async function startStage(robotOptions) {
  assert.ok(PROGRAM && fs.existsSync(PROGRAM), `OV_PROGRAM must name the built program (${PROGRAM})`);
  assert.ok(process.env.DISPLAY && process.env.XDG_RUNTIME_DIR && process.env.OV_WAYLAND_LOGS,
    'runs under with-wayland.sh and with-xvfb.sh');

  const st = { step: 'start' };
  st.work = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-wayland-e2e-'));
  // The desktop's bus and runtime folder stay: they carry the portal, PipeWire and mutter.
  const home = { TMPDIR: `${st.work}/tmp`, HOME: `${st.work}/home`, XDG_DATA_HOME: `${st.work}/data`,
    XDG_CONFIG_HOME: `${st.work}/config` };
  for (const d of Object.values(home)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  st.hostLog = hostLogPath({ ...process.env, ...home });
  const wayland = { ...process.env, WAYLAND_DISPLAY: 'wayland-0', XDG_SESSION_TYPE: 'wayland' };

  st.step = 'the paint window shows on the Wayland desktop';
  st.paint = start(process.env.OV_PAINT_WINDOW, [COLOUR.map((c) => c.toString(16).padStart(2, '0')).join(''), '--entry'],
    { env: { ...wayland, DISPLAY: '' } });
  await until(() => st.paint.output.includes('ready\n'), LONG, 'the paint window');

  st.step = 'the robot watches the desktop';
  const ready = path.join(st.work, 'robot-ready');
  st.robot = start('/usr/bin/python3', [process.env.OV_PORTAL_ROBOT, '--node-file', ready, '--timeout', '240',
    ...robotOptions], { env: wayland });
  await until(() => fs.existsSync(ready) && fs.readFileSync(ready, 'utf8').trim(), MEDIUM, 'the robot');

  st.server = await startServer();
  st.host = start(PROGRAM, [], { env: { ...wayland, ...home, RC_SERVER: st.server.url } });
  st.win = await until(async () => {
    const out = await xdo('search', '--all', '--onlyvisible', '--pid', st.host.pid, '--name', '^Ostrane Velloq$').catch(() => '');
    return out.trim().split('\n').filter(Boolean)[0];
  }, LONG, 'the host window');
  await until(() => fs.existsSync(st.hostLog) && /desktop: wayland \(XDG_SESSION_TYPE=wayland\)/.test(fs.readFileSync(st.hostLog, 'utf8')),
    MEDIUM, 'the log naming the Wayland desktop');
  return st;
}

// A support code, the viewer asking with it, and the request at the host.
async function requestSession(st) {
  st.step = 'code and request';
  const code = await until(async () => {
    const r = await st.server.control('GET', 'last-code');
    return r.status === 200 && !r.json.ended ? r.json.code : false;
  }, LONG, 'a support code');
  st.browser = await startBrowser();
  const { page } = st.browser;
  await page.goto(`${st.server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
  await waitViewer(page, (s) => s.phase === 'waiting-approval', MEDIUM, 'waiting for approval');
  await until(async () => {
    const r = await st.server.control('GET', 'last-code');
    return r.json?.request;
  }, MEDIUM, 'the request at the host');
  // Allow takes a click only once the window shows the request.
  await waitWindow(st.hostLog, requestState, MEDIUM, 'the request with Allow enabled');
  return page;
}

// The user's Allow, seen by the server.
async function allow(st) {
  const since = await st.server.lastEvent();
  await clickControl(st.win, 'btnAllow');
  await st.server.waitEvent(since, 'kind=invoke&method=ApproveVelloqV2', () => true, MEDIUM, 'ApproveVelloqV2');
}

async function keepArtefacts(st, name, err) {
  const dir = path.join(ARTIFACTS, name);
  fs.mkdirSync(dir, { recursive: true });
  console.error(`# failed at: ${st.step}`);
  console.error(`# robot: ${st.robot?.output}`);
  console.error(`# host: exit ${st.host?.exitCode} ${st.host?.signalCode} ${st.host?.output.slice(-3000)}`);
  console.error(`# paint window: ${st.paint?.output.split('\n').filter((l) => !l.startsWith('motion')).join(' | ')}`);
  if (st.hostLog && fs.existsSync(st.hostLog)) {
    console.error(`# host log, last lines:\n${fs.readFileSync(st.hostLog, 'utf8').trimEnd().split('\n').slice(-40).map((l) => `#   ${l}`).join('\n')}`);
  }
  try {
    if (st.browser) fs.writeFileSync(path.join(dir, 'viewer-state.json'), JSON.stringify(await viewerState(st.browser.page), null, 2));
    if (fs.existsSync(st.hostLog)) fs.copyFileSync(st.hostLog, path.join(dir, 'ostrane-velloq.log'));
    console.error(`# artefacts: ${dir}`);
  } catch (e) {
    console.error(`# could not keep artefacts: ${e.message}`);
  }
  throw err;
}

async function endStage(st) {
  await st?.browser?.close();
  await stopAll();
  if (st?.work) fs.rmSync(st.work, { recursive: true, force: true });
}

test('Wayland: allow, the desktop asks, the viewer sees the screen, moves the pointer and types, not over the host\'s window', { timeout: 300000 }, async (t) => {
  let st;
  try {
    st = await startStage([]);
    const { server, robot, paint, win } = st;
    const page = await requestSession(st);
    const { browser } = st;
    st.step = 'Allow, then the desktop\'s own dialog';
    await allow(st);
    await until(() => robot.output.includes('allowed'), LONG, 'the robot answering the desktop\'s dialog');
    // While the local pointer rests on the host's window, the technician's presses are refused.
    const pointerAwayFromHost = async () => {
      const geometry = Object.fromEntries((await xdo('getwindowgeometry', '--shell', win)).trim().split('\n')
        .map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
      const { width: screenW, height: screenH } = await screenSize();
      const away = [[5, 5], [screenW - 5, 5], [5, screenH - 5], [screenW - 5, screenH - 5]].find(([x, y]) =>
        x < geometry.X - 40 || x > geometry.X + geometry.WIDTH + 40 || y < geometry.Y - 60 || y > geometry.Y + geometry.HEIGHT + 40);
      assert.ok(away, `a place away from the host's window ${JSON.stringify(geometry)}`);
      await xdo('mousemove', '--sync', away[0], away[1]);
      await new Promise((r) => setTimeout(r, 500));  // the window hears of the pointer
    };
    await pointerAwayFromHost();

    st.step = 'the viewer sees the Wayland screen';
    const s = await waitViewer(page, (v) => v.channelsOpen.length === 4 && v.monitors?.length > 0 && v.framesPainted >= 1,
      LONG, 'channels, displays and frames');
    t.diagnostic(`monitors ${JSON.stringify(s.monitors)} hostConfig ${JSON.stringify(s.hostConfig)}`);
    assert.equal(s.monitors.length, 1);
    assert.deepEqual([s.monitors[0].width, s.monitors[0].height], [1280, 720]);
    await until(async () => {
      const p = await page.evaluate(() => window.velloqViewer.readPixel(640, 360));
      return p.slice(0, 3).every((v, k) => Math.abs(v - COLOUR[k]) < 16);
    }, MEDIUM, 'the paint window\'s colour on the canvas', 100);

    st.step = 'the pointer moves in the Wayland window';
    const norm = (px, total) => (px + 0.5) / total;
    // A move alone may reach the window only with the next press (mutter 48 tells it of the
    // motion at its next frame): a click where the pointer went shows that it got there.
    const first = { NormalizedX: norm(300, 1280), NormalizedY: norm(200, 720) };
    await page.evaluate((p) => {
      window.velloqViewer.sendInput(8, p);
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: true, ...p });
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: false, ...p });
    }, first);
    await until(() => paint.output.includes('press 1 300 200\n'), MEDIUM, 'the pointer at 300,200 in the paint window');
    const at = { NormalizedX: norm(500, 1280), NormalizedY: norm(400, 720) };
    await page.evaluate((p) => {
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: true, ...p });
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: false, ...p });
    }, at);
    await until(() => paint.output.includes('press 1 500 400\n') && paint.output.includes('release 1\n'), MEDIUM,
      'the click in the paint window');

    st.step = 'the pointer over the text field is the text cursor in the viewer';
    await page.evaluate((p) => window.velloqViewer.sendInput(8, p), { NormalizedX: norm(300, 1280), NormalizedY: norm(120, 720) });
    await waitViewer(page, (v) => v.cursor === 1, MEDIUM, 'the text cursor in the viewer');
    await page.evaluate((p) => window.velloqViewer.sendInput(8, p), { NormalizedX: norm(700, 1280), NormalizedY: norm(500, 720) });
    await waitViewer(page, (v) => v.cursor === 0, MEDIUM, 'the arrow in the viewer');

    st.step = 'typed text arrives whole';
    // Keys reach the desktop only while the host's window is not the active one: another window
    // of the host's X display takes the foreground, as the person's next window would.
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

    // The local pointer over the host's own window (its display stands in for Xwayland): the
    // technician's presses are not injected, wherever they aim.
    st.step = 'the pointer inside the host\'s window keeps the technician\'s pointer off the desktop';
    await xdo('mousemove', '--sync', '--window', win, 30, 30);
    await new Promise((r) => setTimeout(r, 500));  // the window hears of the pointer
    const refused = { NormalizedX: norm(700, 1280), NormalizedY: norm(300, 720) };
    await page.evaluate((p) => {
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: true, ...p });
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: false, ...p });
    }, refused);
    await new Promise((r) => setTimeout(r, 2000));  // room for anything that should not arrive
    assert.ok(!paint.output.includes('press 1 700 300\n'), 'a press while the pointer is in the host\'s window');

    st.step = 'the pointer out of the host\'s window: the technician\'s press arrives again';
    await pointerAwayFromHost();
    const allowed = { NormalizedX: norm(800, 1280), NormalizedY: norm(300, 720) };
    await page.evaluate((p) => {
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: true, ...p });
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: false, ...p });
    }, allowed);
    await until(() => paint.output.includes('press 1 800 300\n'), MEDIUM, 'the click at 800,300 in the paint window');
    assert.ok(!paint.output.includes('press 1 700 300\n'), 'the refused press arrived late');
    assert.deepEqual(browser.pageErrors, []);
  } catch (err) {
    await keepArtefacts(st ?? {}, 'control', err);
  } finally {
    await endStage(st);
  }
});

test('Wayland: a view-only grant says so in the window; the desktop stopping the sharing ends the session', { timeout: 300000 }, async (t) => {
  let st;
  try {
    st = await startStage(['--view-only', '--close-on-usr1']);
    const { server, robot, paint, win, host } = st;
    const page = await requestSession(st);

    st.step = 'Allow, then the desktop\'s dialog without remote interaction';
    await allow(st);
    await until(() => robot.output.includes('allowed'), LONG, 'the robot answering the desktop\'s dialog');
    await waitViewer(page, (v) => v.channelsOpen.length === 4 && v.framesPainted >= 1, LONG, 'channels and frames');

    st.step = 'the window says the session is view-only';
    await until(() => /view-only/.test(fs.readFileSync(st.hostLog, 'utf8')), MEDIUM, 'the log line of the view-only grant');
    await until(async () => (await inkIn(win, 'request')) > 200, MEDIUM, 'the view-only notice in the window');

    st.step = 'the viewer\'s input goes nowhere';
    const norm = (px, total) => (px + 0.5) / total;
    const at = { NormalizedX: norm(500, 1280), NormalizedY: norm(400, 720) };
    await page.evaluate((p) => {
      window.velloqViewer.sendInput(8, p);
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: true, ...p });
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: false, ...p });
    }, at);
    await sleep(1500);
    assert.ok(!paint.output.includes('motion 500 400\n') && !paint.output.includes('press 1 500 400\n'),
      'no input reached the paint window');

    st.step = 'the desktop stops the sharing';
    const logBefore = fs.readFileSync(st.hostLog, 'utf8').length;
    const stoppedAt = Date.now();
    process.kill(robot.pid, 'SIGUSR1');
    await until(() => /closed \//.test(robot.output) || /could not close/.test(robot.output), MEDIUM, 'the robot closing the session');
    assert.match(robot.output, /closed \//, 'the robot closed the session');
    await waitViewer(page, (v) => v.phase === 'closed', LONG, 'the viewer told the session ended');
    t.diagnostic(`the viewer was told ${Date.now() - stoppedAt} ms after the sharing stopped`);

    st.step = 'the window is idle again';
    await waitWindow(st.hostLog, idleState, LONG, 'idle again');
    const log = fs.readFileSync(st.hostLog, 'utf8').slice(logBefore);
    t.diagnostic(`host log since: ${JSON.stringify(log.split(/\r?\n/).slice(-8))}`);
    assert.match(log, /no longer shared|stopped sharing/, 'the log says why the session ended');
    assert.equal(host.exitCode, null, 'the host still runs');
    assert.deepEqual(st.browser.pageErrors, []);
  } catch (err) {
    await keepArtefacts(st ?? {}, 'view-only-and-stop', err);
  } finally {
    await endStage(st);
  }
});
