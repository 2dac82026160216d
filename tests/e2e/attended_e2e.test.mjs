// The whole attended road with the real program: a private X server with a window manager (this
// script runs under tests/support/with-xvfb.sh --wm), the development support server, the host as
// a user starts it, and the technician's viewer page in headless Chromium. The host's window is
// driven with xdotool at the controls' layout positions (one layout unit is one pixel at 96 DPI).
//
//   node attended_e2e.test.mjs      with OV_PROGRAM, OV_SOURCE_DIR and OV_ARTIFACTS set
//
// On a failure the host window, the whole X screen, the viewer page, the host's log and the
// server's events are kept under OV_ARTIFACTS, and their paths are printed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  PROGRAM, LONG, MEDIUM, TECHNICIAN, sleep, run, until, start, stopAll, startServer, xdo,
  screenSize, grabScreen, windowGeometry, controlLook, settledLook, inkIn, clickControl,
  startBrowser, viewerState, waitViewer, artefactKeeper, privateHome, waitWindow, idleState,
  codeWaitingState, requestState,
} from './e2e_host.mjs';

const ARTIFACTS = process.env.OV_ARTIFACTS ?? path.join(os.tmpdir(), 'ov-artifacts-e2e');

// ---- the test -----------------------------------------------------------------------------------

test('the attended road: code, request, allow, screen, input, end, decline, lost permission', { timeout: 540000 }, async (t) => {
  assert.ok(PROGRAM && fs.existsSync(PROGRAM), `OV_PROGRAM must name the built program (${PROGRAM})`);
  assert.ok(process.env.DISPLAY, 'runs under with-xvfb.sh --wm');

  const { work, dirs: home, log: hostLog } = privateHome('ov-attended-e2e-');

  let server;
  let browser;
  let win;
  let step = 'start';

  const keepArtefacts = async () => {
    const { keep, report } = artefactKeeper(ARTIFACTS);
    await keep('host-window.png', (f) => (win ? run('import', ['-window', win, f]) : null));
    await keep('screen.png', (f) => run('import', ['-window', 'root', f]));
    await keep('viewer-page.png', (f) => browser?.page.screenshot({ path: f, fullPage: true }));
    await keep('viewer-state.json', async (f) => browser && fs.writeFileSync(f, JSON.stringify(
      { state: await viewerState(browser.page), pageErrors: browser.pageErrors }, null, 2)));
    await keep('ostrane-velloq.log', (f) => fs.copyFileSync(hostLog, f));
    await keep('devserver-events.json', async (f) => server && fs.writeFileSync(f,
      JSON.stringify((await server.control('GET', 'events')).json, null, 2)));
    await keep('devserver-output.txt', (f) => server && fs.writeFileSync(f, server.process.output));
    console.error(`# failed at: ${step}`);
    report();
  };

  const events = async (query) => (await server.control('GET', `events?${query}`)).json;
  const lastEvent = async () => (await events('since=0&kind=none')).last;
  // Waits for a server event newer than `since` that matches.
  const waitEvent = (since, query, match, limit, what) =>
    until(async () => (await events(`since=${since}&${query}`)).events.find(match), limit, `the server event: ${what}`);
  const lastCode = async () => {
    const r = await server.control('GET', 'last-code');
    return r.status === 200 ? r.json : null;
  };

  try {
    fs.rmSync(ARTIFACTS, { recursive: true, force: true });

    // ---- from nothing: server, host, browser
    // A plain background instead of the server's default weave, so the comparisons see flat areas.
    await run('xsetroot', ['-solid', '#203040']);

    step = 'the dev server starts';
    server = await startServer();

    step = 'the host starts and shows its window';
    const host = start(PROGRAM, [], { env: { ...process.env, ...home, RC_SERVER: server.url } });
    win = await until(async () => {
      const out = await xdo('search', '--all', '--onlyvisible', '--pid', host.pid, '--name', '^Ostrane Velloq$').catch(() => '');
      return out.trim().split('\n').filter(Boolean)[0];
    }, LONG, 'the host window');
    const geometry = await windowGeometry(win);
    t.diagnostic(`host window ${win} at ${JSON.stringify(geometry)}`);
    assert.ok(geometry.width >= 520 && geometry.height >= 566, `the client area holds the layout: ${JSON.stringify(geometry)}`);

    browser = await startBrowser();
    const { page } = browser;

    // The window's state, from the changes of its controls in the host's log.
    const windowIs = (pred, what) => waitWindow(hostLog, pred, MEDIUM, what);

    // A new code shown in the window; returns it once the window has painted it.
    const newCode = async (previous) => {
      const code = await until(async () => {
        const c = await lastCode();
        return c && !c.ended && c.code !== previous ? c : false;
      }, LONG, 'a new support code');
      assert.match(code.code, /^\d{9}$/);
      assert.equal(code.protocolVersion, 2);
      await windowIs(codeWaitingState, 'a code shown, Get support code disabled');
      // The code label fills with its digits (three groups).
      await until(async () => (await inkIn(win, 'code')) > 300, MEDIUM, 'the code painted in the window');
      return code.code;
    };

    // The viewer asks for `code`; the host window shows the account and enables its answers.
    const request = async (code, allowDisabled) => {
      const since = await lastEvent();
      await page.goto(`${server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
      await waitViewer(page, (s) => s.phase === 'waiting-approval', MEDIUM, 'waiting for approval');
      const sent = await waitEvent(since, 'kind=send&method=VelloqRequested', (e) => e.delivered, MEDIUM, 'VelloqRequested');
      assert.equal(sent.args[0].technicianEmail, TECHNICIAN);
      // Allow and Decline enabled; the request line gets its text.
      await windowIs(requestState, 'Allow and Decline enabled with the request');
      await until(async () => (await controlLook(win, 'btnAllow')) !== allowDisabled, MEDIUM, 'Allow drawn enabled');
      await until(async () => (await inkIn(win, 'request')) > 200, MEDIUM, 'the request line with the account');
      const c = await lastCode();
      assert.equal(c.request.technicianEmail, TECHNICIAN);
    };

    // ---- 1. a code in the real window
    step = '1. a code in the window';
    const code1 = await newCode(null);
    t.diagnostic(`code ${code1}`);
    // While a code waits: Get support code and Allow/Decline disabled, End session enabled.
    const waiting = await settledLook(win, 'btnEnd');
    const allowDisabled = await settledLook(win, 'btnAllow');

    // ---- 2. the request
    step = '2. the request reaches the window';
    await request(code1, allowDisabled);

    // ---- 3. copy and paste checked, then Allow
    step = '3. Allow with copy and paste';
    const unchecked = await controlLook(win, 'chkClipboard');
    await clickControl(win, 'chkClipboard');
    await windowIs((w) => w.checked.chkClipboard === true, 'the copy-and-paste box checked');
    await until(async () => (await controlLook(win, 'chkClipboard')) !== unchecked, MEDIUM, 'the copy-and-paste box drawn checked');
    const beforeAllow = await lastEvent();
    await clickControl(win, 'btnAllow');
    const approve = await waitEvent(beforeAllow, 'kind=invoke&method=ApproveVelloqV2', () => true, MEDIUM, 'ApproveVelloqV2');
    assert.equal(approve.args[1], true);
    assert.deepEqual(approve.args[2], { protocolVersion: 2, clipboard: true, files: false });

    // ---- 4. configuration, displays, frames; the canvas is the X screen
    step = '4. the viewer gets the session';
    let s = await waitViewer(page, (v) => v.channelsOpen.length === 4 && v.hostConfig && v.monitors?.length > 0 && v.framesPainted >= 1,
      LONG, 'channels, configuration, displays and frames');
    t.diagnostic(`hostConfig ${JSON.stringify(s.hostConfig)} monitors ${JSON.stringify(s.monitors)}`);
    assert.deepEqual(s.approval && { clipboard: s.approval.clipboard, files: s.approval.files }, { clipboard: true, files: false });
    assert.deepEqual(s.hostConfig.velloq, { protocolVersion: 2, clipboard: true, files: false });
    const size = await screenSize();
    assert.equal(s.monitors.length, 1);
    assert.deepEqual([s.monitors[0].width, s.monitors[0].height], [size.width, size.height]);
    assert.deepEqual(s.frameSize && [s.frameSize.width, s.frameSize.height], [size.width, size.height]);

    // Something with colour and edges on the screen: a gradient picture in a window of its own.
    const picture = path.join(work, 'picture.png');
    await run('convert', ['-size', '400x300', 'gradient:#d02040-#2060f0', '-fill', '#30c050',
      '-draw', 'rectangle 40,40 200,140', '-fill', 'white', '-draw', 'circle 300,200 300,260', picture]);
    start('display', ['-geometry', '+930+60', '-title', 'ov-picture', picture]);
    await until(async () => (await xdo('search', '--onlyvisible', '--name', '^ov-picture$').catch(() => '')).trim(),
      MEDIUM, 'the picture window');

    // The canvas and the X screen agree at sampled points within JPEG error, once the frames
    // have caught up with what the screen shows now.
    const compare = async () => {
      const shot = await grabScreen();
      const points = [];
      for (let y = 5; y < shot.height; y += 37) for (let x = 5; x < shot.width; x += 41) points.push([x, y]);
      const painted = await page.evaluate((pts) => pts.map(([x, y]) => window.velloqViewer.readPixel(x, y)), points);
      let worst = 0;
      let total = 0;
      let bad = 0;
      points.forEach(([x, y], i) => {
        const want = shot.at(x, y);
        const d = Math.max(...want.map((v, k) => Math.abs(v - painted[i][k])));
        worst = Math.max(worst, d);
        total += d;
        if (d > 48) bad++;
      });
      return { points: points.length, mean: total / points.length, worst, bad };
    };
    let match;
    await until(async () => {
      match = await compare();
      return match.mean < 4 && match.bad <= match.points * 0.01;
    }, MEDIUM, 'the canvas to match the X screen', 250).catch((err) => {
      throw new Error(`${err.message}; last comparison ${JSON.stringify(match)}`);
    });
    t.diagnostic(`canvas vs screen: ${JSON.stringify(match)}`);

    // ---- 5. a change on the screen reaches the canvas within one second
    step = '5. a change follows within one second';
    const spot = [100, 900]; // root background, away from every window
    const [before] = [await page.evaluate(([x, y]) => window.velloqViewer.readPixel(x, y), spot)];
    assert.ok(before[1] < 0x70, `the spot starts with the old background: ${before}`);
    await run('xsetroot', ['-solid', '#20e060']);
    const changed = Date.now();
    await until(async () => {
      const p = await page.evaluate(([x, y]) => window.velloqViewer.readPixel(x, y), spot);
      return Math.abs(p[0] - 0x20) < 24 && Math.abs(p[1] - 0xe0) < 24 && Math.abs(p[2] - 0x60) < 24;
    }, MEDIUM, 'the new background on the canvas', 10);
    const followed = Date.now() - changed;
    t.diagnostic(`the canvas followed in ${followed} ms`);
    // One second, plus a second of margin for a loaded machine (the grab, encode and paint each
    // wait for a busy CPU).
    assert.ok(followed <= 2000, `the canvas followed in ${followed} ms`);

    // ---- 6. pointer move and click from the viewer
    step = '6. pointer and click land on the screen';
    const recorder = start('xev', ['-geometry', '300x180+20+820', '-event', 'button']);
    const recorderWin = await until(async () => (await xdo('search', '--onlyvisible', '--name', '^Event Tester$').catch(() => '')).trim().split('\n')[0],
      MEDIUM, 'the recording window');
    const rg = await windowGeometry(recorderWin);
    const norm = (px, total) => (px + 0.5) / total;
    const target = { x: rg.x + 200, y: rg.y + 40 }; // on the recording window, not on ours
    await page.evaluate((p) => window.velloqViewer.sendInput(8, p),
      { NormalizedX: norm(target.x, size.width), NormalizedY: norm(target.y, size.height) });
    await until(async () => {
      const loc = await xdo('getmouselocation', '--shell');
      return loc.includes(`X=${target.x}\n`) && loc.includes(`Y=${target.y}\n`);
    }, MEDIUM, `the pointer at ${target.x},${target.y}`);
    const click = { x: rg.x + 150, y: rg.y + 100 };
    const at = { NormalizedX: norm(click.x, size.width), NormalizedY: norm(click.y, size.height) };
    await page.evaluate((p) => {
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: true, ...p });
      window.velloqViewer.sendInput(9, { Button: 0, IsDown: false, ...p });
    }, at);
    await until(() => /ButtonPress event[\s\S]*\(150,100\)[\s\S]*button 1,/.test(recorder.output)
      && /ButtonRelease event/.test(recorder.output), MEDIUM, 'the click in the recording window');
    recorder.kill('SIGTERM');
    await recorder.exited;

    // ---- 7. End session in the window
    step = '7. End session';
    const beforeEnd = await lastEvent();
    await clickControl(win, 'btnEnd');
    s = await waitViewer(page, (v) => v.phase === 'closed', MEDIUM, 'the session closed');
    t.diagnostic(`viewer closed: ${s.closedReason}`);
    await waitEvent(beforeEnd, 'kind=invoke&method=EndVelloq', () => true, MEDIUM, 'EndVelloq');
    assert.equal((await lastCode()).ended, true);
    // Back to idle: Allow, Decline and End session disabled, Get support code enabled; the code
    // label shows a dash only.
    const backToIdle = (what) => windowIs((w) => idleState(w) && w.code === 'cleared', `idle again after ${what}`);
    await backToIdle('End session');
    const noCode = await settledLook(win, 'code');
    const dash = await inkIn(win, 'code');
    assert.ok(dash > 0 && dash < 300, `only a dash in the code label (${dash} pixels of ink)`);
    const endedEnd = await settledLook(win, 'btnEnd');
    assert.notEqual(endedEnd, waiting, 'End session drawn disabled, unlike while the code waited');
    // Each ending says something of its own in the status line (the texts differ in length and
    // wording, so their pictures differ).
    const endings = { 'End session': await settledLook(win, 'status') };

    // ---- 8. a second round, declined
    step = '8. a second round, declined';
    await clickControl(win, 'btnStart');
    const code2 = await newCode(code1);
    await request(code2, allowDisabled);
    const beforeDecline = await lastEvent();
    await clickControl(win, 'btnDecline');
    const declined = await waitEvent(beforeDecline, 'kind=invoke&method=ApproveVelloq', () => true, MEDIUM, 'ApproveVelloq (decline)');
    assert.equal(declined.args[1], false);
    s = await waitViewer(page, (v) => v.phase === 'closed', MEDIUM, 'the viewer declined');
    assert.match(s.closedReason + s.status, /declin/i);
    await waitEvent(beforeDecline, 'kind=invoke&method=EndVelloq', () => true, MEDIUM, 'EndVelloq after the decline');
    await backToIdle('the decline');
    assert.equal(await settledLook(win, 'code'), noCode, 'no code shown after the decline');
    assert.equal(await settledLook(win, 'btnEnd'), endedEnd, 'End session disabled after the decline');
    endings.decline = await settledLook(win, 'status');
    assert.equal((await events(`since=${beforeDecline}&kind=invoke&method=ApproveVelloqV2`)).events.length, 0);

    // ---- heartbeats answering false end a running session
    step = 'a refused heartbeat ends the session';
    await clickControl(win, 'btnStart');
    const code3 = await newCode(code2);
    await request(code3, allowDisabled);
    await clickControl(win, 'btnAllow');
    await waitViewer(page, (v) => v.channelsOpen.length === 4 && v.framesPainted >= 1, LONG, 'the third session running');
    const beforeRefusal = await lastEvent();
    await server.control('POST', 'heartbeat', { valid: false });
    const refused = Date.now();
    await waitViewer(page, (v) => v.phase === 'closed', MEDIUM, 'the session closed after a refused heartbeat');
    const took = Date.now() - refused;
    t.diagnostic(`the session ended ${took} ms after heartbeats turned false`);
    // Heartbeats go every 3 s: about 3 s, with 2 s of margin for the call and a loaded machine.
    assert.ok(took <= 5000, `the session ended after ${took} ms`);
    await waitEvent(beforeRefusal, 'kind=invoke&method=VelloqHeartbeat', () => true, MEDIUM, 'a heartbeat');
    await waitEvent(beforeRefusal, 'kind=invoke&method=EndVelloq', () => true, MEDIUM, 'EndVelloq after the refused heartbeat');
    await backToIdle('the refused heartbeat');
    assert.equal(await settledLook(win, 'code'), noCode, 'no code shown after the refusal');
    endings['refused heartbeat'] = await settledLook(win, 'status');
    assert.equal(new Set(Object.values(endings)).size, 3, 'three different status lines');
    await server.control('POST', 'heartbeat', { valid: true });

    step = 'the host closes';
    await xdo('windowclose', win);
    const ended = await Promise.race([host.exited, sleep(MEDIUM).then(() => null)]);
    assert.ok(ended, 'the host ends when its window is closed');
    const log = fs.readFileSync(hostLog, 'utf8');
    assert.doesNotMatch(log, /attended task failed|session start:|approve:/);
    assert.deepEqual(browser.pageErrors, []);
  } catch (err) {
    await keepArtefacts();
    throw err;
  } finally {
    await browser?.close();
    await stopAll();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
