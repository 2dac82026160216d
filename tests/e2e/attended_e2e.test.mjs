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
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const PROGRAM = process.env.OV_PROGRAM;
const SOURCE = process.env.OV_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
const ARTIFACTS = process.env.OV_ARTIFACTS ?? path.join(os.tmpdir(), 'ov-artifacts-e2e');
const TECHNICIAN = 'technician@example.com';

// Layout positions of the window's controls (src/platform/ui.h).
const CONTROLS = {
  code: { x: 24, y: 84, width: 472, height: 44 },
  status: { x: 24, y: 130, width: 472, height: 50 },
  btnStart: { x: 24, y: 182, width: 200, height: 30 },
  request: { x: 24, y: 218, width: 472, height: 44 },
  chkClipboard: { x: 24, y: 264, width: 472, height: 22 },
  chkFiles: { x: 24, y: 288, width: 472, height: 22 },
  btnAllow: { x: 24, y: 316, width: 300, height: 32 },
  btnDecline: { x: 336, y: 316, width: 160, height: 32 },
  btnEnd: { x: 24, y: 380, width: 160, height: 30 },
};

// Generous limits: the machine running this may be slow and busy.
const LONG = 60000;
const MEDIUM = 20000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function run(cmd, args, { encoding = 'utf8', maxBuffer = 64 << 20 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { encoding, maxBuffer }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

// Polls `probe` until it returns a truthy value; throws with the last value after `limit` ms.
async function until(probe, limit, what, every = 50) {
  const end = Date.now() + limit;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${limit} ms waiting for ${what} (last: ${seen})`);
    }
    await sleep(every);
  }
}

// ---- processes -------------------------------------------------------------------------------

const children = [];

function start(cmd, args, opts) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  child.output = '';
  const keep = (d) => {
    child.output += d;
    if (child.output.length > 1 << 20) child.output = child.output.slice(-(1 << 19));
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  child.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  children.push(child);
  return child;
}

async function stopAll() {
  for (const c of children.reverse()) {
    if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    const gone = await Promise.race([c.exited.then(() => true), sleep(5000).then(() => false)]);
    if (!gone) c.kill('SIGKILL');
  }
}

async function startServer() {
  const server = start('node', [path.join(SOURCE, 'tools/devserver/server.js'), '--port', '0', '--control']);
  const url = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: server.stdout });
    lines.on('line', (l) => {
      const m = /^listening (http:\/\/\S+)$/.exec(l);
      if (m) resolve(m[1]);
    });
    server.exited.then(() => reject(new Error(`the dev server ended: ${server.output}`)));
  });
  const control = async (method, route, body) => {
    const res = await fetch(`${url}/control/${route}`, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await res.json();
    return { status: res.status, json };
  };
  return { url, control, process: server };
}

// ---- the X screen and the host window ---------------------------------------------------------

const xdo = (...args) => run('xdotool', args.map(String));

async function screenSize() {
  const [w, h] = (await xdo('getdisplaygeometry')).trim().split(/\s+/).map(Number);
  return { width: w, height: h };
}

// The whole X screen as raw RGB bytes.
async function grabScreen() {
  const { width, height } = await screenSize();
  const data = await run('import', ['-window', 'root', '-depth', '8', 'rgb:-'], { encoding: 'buffer' });
  assert.equal(data.length, width * height * 3, 'screenshot size');
  return { width, height, data, at: (x, y) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
}

// Where the window's client area starts on the screen, and its size. (xwininfo translates the
// origin to the root window; xdotool's geometry counts the frame's offset twice under openbox.)
async function windowGeometry(win) {
  const info = await run('xwininfo', ['-id', String(win)]);
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
}

// The pixels of one control's rectangle, as a string to compare looks.
async function controlLook(win, name) {
  const g = await windowGeometry(win);
  const c = CONTROLS[name];
  const shot = await grabScreen();
  const rows = [];
  for (let y = g.y + c.y; y < g.y + c.y + c.height; y++) {
    const from = (y * shot.width + g.x + c.x) * 3;
    rows.push(shot.data.subarray(from, from + c.width * 3).toString('base64'));
  }
  return rows.join('');
}

// A control's look once it has settled (the theme animates some state changes).
async function settledLook(win, name) {
  let last = await controlLook(win, name);
  for (let i = 0; i < 60; i++) {
    await sleep(300);
    const now = await controlLook(win, name);
    if (now === last) return now;
    last = now;
  }
  return last;
}

// How many pixels of a control's rectangle differ from its most common colour (the background).
async function inkIn(win, name) {
  const g = await windowGeometry(win);
  const c = CONTROLS[name];
  const shot = await grabScreen();
  const counts = new Map();
  for (let y = g.y + c.y; y < g.y + c.y + c.height; y++) {
    for (let x = g.x + c.x; x < g.x + c.x + c.width; x++) {
      const k = shot.at(x, y).join(',');
      counts.set(k, (counts.get(k) ?? 0) + 1);
    }
  }
  const most = Math.max(...counts.values());
  return c.width * c.height - most;
}

// Clicks a control the way a user would: the pointer to its middle, then button 1. The pointer
// then leaves the window, so that no hover look remains on the control.
async function clickControl(win, name) {
  const c = CONTROLS[name];
  const x = name.startsWith('chk') ? c.x + 8 : c.x + Math.floor(c.width / 2);
  const y = c.y + Math.floor(c.height / 2);
  await xdo('mousemove', '--sync', '--window', win, x, y);
  await sleep(100); // the toolkit needs the pointer's entry before a press counts as a click
  await xdo('click', '1');
  await xdo('mousemove', '--sync', '1270', '1010');
}

// ---- the viewer page --------------------------------------------------------------------------

async function startBrowser() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-e2e-chromium-'));
  const ctx = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 1200 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const page = ctx.pages()[0] ?? (await ctx.newPage());
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  const close = async () => {
    try {
      await ctx.close();
    } catch { /* already gone */ }
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return { page, pageErrors, close };
}

const viewerState = (page) => page.evaluate(() => window.velloqViewer?.state ?? null);
const waitViewer = (page, cond, limit, what) =>
  until(async () => {
    const s = await viewerState(page);
    return s && cond(s) ? s : false;
  }, limit, `the viewer: ${what}`);

// ---- the test -----------------------------------------------------------------------------------

test('the attended road: code, request, allow, screen, input, end, decline, lost permission', { timeout: 540000 }, async (t) => {
  assert.ok(PROGRAM && fs.existsSync(PROGRAM), `OV_PROGRAM must name the built program (${PROGRAM})`);
  assert.ok(process.env.DISPLAY, 'runs under with-xvfb.sh --wm');

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-attended-e2e-'));
  const home = { TMPDIR: `${work}/tmp`, XDG_RUNTIME_DIR: `${work}/run`, HOME: `${work}/home`,
    XDG_DATA_HOME: `${work}/data`, XDG_CONFIG_HOME: `${work}/config` };
  for (const d of Object.values(home)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  const hostLog = path.join(home.TMPDIR, 'ostrane-velloq.log');

  let server;
  let browser;
  let win;
  let step = 'start';

  const keepArtefacts = async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const kept = [];
    const keep = async (name, fn) => {
      const file = path.join(ARTIFACTS, name);
      try {
        await fn(file);
        if (fs.existsSync(file)) kept.push(file);
      } catch (err) {
        console.error(`# could not keep ${name}: ${err.message}`);
      }
    };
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
    for (const f of kept) console.error(`# artefact: ${f}`);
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

    // The looks of the buttons, to tell enabled from disabled.
    const looks = async () => ({
      start: await controlLook(win, 'btnStart'),
      allow: await controlLook(win, 'btnAllow'),
      decline: await controlLook(win, 'btnDecline'),
      end: await controlLook(win, 'btnEnd'),
    });

    // A new code shown in the window; returns it once the window has painted it.
    const newCode = async (previous) => {
      const code = await until(async () => {
        const c = await lastCode();
        return c && !c.ended && c.code !== previous ? c : false;
      }, LONG, 'a new support code');
      assert.match(code.code, /^\d{9}$/);
      assert.equal(code.protocolVersion, 2);
      // The code label fills with its digits (three groups).
      await until(async () => (await inkIn(win, 'code')) > 300, MEDIUM, 'the code painted in the window');
      return code.code;
    };

    // The viewer asks for `code`; the host window shows the account and enables its answers.
    const request = async (code, idle) => {
      const since = await lastEvent();
      await page.goto(`${server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
      await waitViewer(page, (s) => s.phase === 'waiting-approval', MEDIUM, 'waiting for approval');
      const sent = await waitEvent(since, 'kind=send&method=VelloqRequested', (e) => e.delivered, MEDIUM, 'VelloqRequested');
      assert.equal(sent.args[0].technicianEmail, TECHNICIAN);
      // Allow and Decline change from their disabled look; the request line gets its text.
      await until(async () => {
        const now = await looks();
        return now.allow !== idle.allow && now.decline !== idle.decline;
      }, MEDIUM, 'Allow and Decline enabled in the window');
      await until(async () => (await inkIn(win, 'request')) > 200, MEDIUM, 'the request line with the account');
      const c = await lastCode();
      assert.equal(c.request.technicianEmail, TECHNICIAN);
    };

    // ---- 1. a code in the real window
    step = '1. a code in the window';
    const code1 = await newCode(null);
    t.diagnostic(`code ${code1}`);
    // While a code waits: Get support code and Allow/Decline disabled, End session enabled.
    const idle = await looks();

    // ---- 2. the request
    step = '2. the request reaches the window';
    await request(code1, idle);

    // ---- 3. copy and paste checked, then Allow
    step = '3. Allow with copy and paste';
    const unchecked = await controlLook(win, 'chkClipboard');
    await clickControl(win, 'chkClipboard');
    await until(async () => (await controlLook(win, 'chkClipboard')) !== unchecked, MEDIUM, 'the copy-and-paste box checked');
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
    // Back to idle: Allow and Decline disabled as before, End session disabled, Get support code
    // enabled; the code label shows a dash only.
    const backToIdle = (what) => until(async () => {
      const now = await looks();
      return now.allow === idle.allow && now.decline === idle.decline && now.end !== idle.end && now.start !== idle.start;
    }, MEDIUM, `the window idle again after ${what}`);
    await backToIdle('End session');
    const noCode = await settledLook(win, 'code');
    const dash = await inkIn(win, 'code');
    assert.ok(dash > 0 && dash < 300, `only a dash in the code label (${dash} pixels of ink)`);
    const endedEnd = await settledLook(win, 'btnEnd');
    // Each ending says something of its own in the status line (the texts differ in length and
    // wording, so their pictures differ).
    const endings = { 'End session': await settledLook(win, 'status') };

    // ---- 8. a second round, declined
    step = '8. a second round, declined';
    await clickControl(win, 'btnStart');
    const code2 = await newCode(code1);
    await request(code2, idle);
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
    await request(code3, idle);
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
