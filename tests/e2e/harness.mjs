// What the fault tests share: child processes that are always stopped, the development server
// with its control API, an X screen (xdotool, ImageMagick and the x_probe helper), the host
// program with private directories and its window's controls, the driven node-datachannel
// viewer, headless Chromium with the viewer page, and the artefacts kept on a failure.
//
// Environment: OV_PROGRAM (the built program), OV_X_PROBE (tests/support/x_probe), OV_SOURCE_DIR,
// OV_ARTIFACTS (where a failure's artefacts go).
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const PROGRAM = process.env.OV_PROGRAM;
export const X_PROBE = process.env.OV_X_PROBE;
export const SOURCE = process.env.OV_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
export const ARTIFACTS = process.env.OV_ARTIFACTS ?? path.join(os.tmpdir(), 'ov-artifacts-e2e');
export const TECHNICIAN = 'technician@example.com';

// Generous limits for what has no bound of its own: the machine may be slow and busy.
export const LONG = 60000;
export const MEDIUM = 20000;

// Layout positions of the window's controls (src/platform/ui.h).
export const CONTROLS = {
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

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function run(cmd, args, { encoding = 'utf8', env, maxBuffer = 64 << 20 } = {}) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { encoding, maxBuffer, env }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

// Polls `probe` until it returns a truthy value; throws with the last value after `limit` ms.
export async function until(probe, limit, what, every = 50) {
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

// ---- child processes ------------------------------------------------------------------------

export class Children {
  constructor() {
    this.list = [];
  }

  start(cmd, args, opts = {}) {
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
    child.output = '';
    const keep = (d) => {
      child.output += d;
      if (child.output.length > 1 << 20) child.output = child.output.slice(-(1 << 19));
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    child.stdin.on('error', () => {});
    child.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
    child.running = () => child.exitCode === null && child.signalCode === null;
    this.list.push(child);
    return child;
  }

  async stopAll() {
    for (const c of this.list.reverse()) {
      if (c.running()) c.kill('SIGTERM');
      const gone = await Promise.race([c.exited.then(() => true), sleep(5000).then(() => false)]);
      if (!gone) c.kill('SIGKILL');
    }
    this.list = [];
  }
}

// ---- the development server -------------------------------------------------------------------

// Starts the server (on `port`, or any free one) with its control API.
export async function startServer(children, port = 0) {
  const proc = children.start('node', [path.join(SOURCE, 'tools/devserver/server.js'), '--port', String(port), '--control']);
  // The address, then the control API's token (one write, two lines).
  const { url, token } = await new Promise((resolve, reject) => {
    let address = null;
    readline.createInterface({ input: proc.stdout }).on('line', (l) => {
      const m = /^listening (http:\/\/\S+)$/.exec(l);
      if (m) address = m[1];
      const t = /^control-token (\S+)$/.exec(l);
      if (t && address) resolve({ url: address, token: t[1] });
    });
    proc.exited.then(() => reject(new Error(`the dev server ended: ${proc.output}`)));
  });
  const control = async (method, route, body) => {
    const res = await fetch(`${url}/control/${route}`, {
      method,
      headers: { 'x-control-token': token, ...(body ? { 'content-type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: res.status, json: await res.json() };
  };
  const server = {
    url,
    port: Number(new URL(url).port),
    process: proc,
    controlToken: token,
    control,
    events: async (query) => (await control('GET', `events?${query}`)).json,
    lastEvent: async () => (await control('GET', 'events?since=0&kind=none')).json.last,
    lastCode: async () => {
      const r = await control('GET', 'last-code');
      return r.status === 200 ? r.json : null;
    },
    // The first event newer than `since` that the query and `match` select, waited for.
    waitEvent: (since, query, match, limit, what) =>
      until(async () => (await server.events(`since=${since}&${query}`)).events.find(match), limit, `the server event: ${what}`),
  };
  return server;
}

// ---- an X screen ----------------------------------------------------------------------------

export class XScreen {
  constructor(display = process.env.DISPLAY) {
    this.display = display;
    this.env = { ...process.env, DISPLAY: display };
  }

  xdo(...args) {
    return run('xdotool', args.map(String), { env: this.env });
  }

  async size() {
    const [width, height] = (await this.xdo('getdisplaygeometry')).trim().split(/\s+/).map(Number);
    return { width, height };
  }

  // The whole screen as raw RGB bytes.
  async grab() {
    const { width, height } = await this.size();
    const data = await run('import', ['-window', 'root', '-depth', '8', 'rgb:-'], { encoding: 'buffer', env: this.env });
    assert.equal(data.length, width * height * 3, 'screenshot size');
    return { width, height, data, at: (x, y) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
  }

  // Where a window's client area starts on the screen, and its size.
  async geometry(win) {
    const info = await run('xwininfo', ['-id', String(win)], { env: this.env });
    const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
    return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
  }

  // Keys (keycodes) and pointer buttons the server holds down on its core devices.
  async held() {
    return JSON.parse(await run(X_PROBE, ['state'], { env: this.env }));
  }

  // A click with the probe's own pointer, which leaves the core pointer's state alone.
  click(x, y) {
    return run(X_PROBE, ['click', String(x), String(y)], { env: this.env });
  }

  // Lets go of everything held on the core devices, so that a failed check does not spoil the next.
  async releaseAll() {
    const { keys, buttons } = await this.held();
    for (const k of keys) await this.xdo('keyup', String(k)).catch(() => {});
    for (const b of buttons) await this.xdo('mouseup', String(b)).catch(() => {});
  }

  async findWindow(args) {
    const out = await this.xdo('search', ...args).catch(() => '');
    return out.trim().split('\n').filter(Boolean)[0];
  }

  async windowAt(name) {
    return until(() => this.findWindow(['--onlyvisible', '--name', name]), MEDIUM, `the window ${name}`);
  }

  // Brings another window to the front, so that the host's window is not the foreground one.
  // The host raises its window when a request comes; on a busy machine that raise can be handled
  // after this activation, so the foreground must stay with `win` for a moment.
  async activate(win) {
    await until(async () => {
      if (await this.activeWindow() !== String(win)) await this.xdo('windowactivate', '--sync', win);
      await sleep(300);
      return await this.activeWindow() === String(win);
    }, MEDIUM, `the window ${win} in the foreground`);
  }

  async activeWindow() {
    return (await this.xdo('getactivewindow').catch(() => '')).trim();
  }
}

// Starts a private X server with a window manager; gives its XScreen.
export async function startX(children, { screen = '1280x1024x24' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-e2e-x-'));
  const displayFile = path.join(dir, 'display');
  const fd = fs.openSync(displayFile, 'w');
  const xvfb = children.start('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['pipe', 'pipe', 'pipe', fd] });
  fs.closeSync(fd);
  const number = await until(() => {
    const text = fs.readFileSync(displayFile, 'utf8');
    return text.endsWith('\n') ? text.trim() : null;
  }, MEDIUM, 'a private Xvfb');
  fs.rmSync(dir, { recursive: true, force: true });
  const x = new XScreen(`:${number}`);
  const wm = children.start('openbox', ['--sm-disable'], { env: x.env });
  await until(async () => /window id/.test(await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: x.env })),
    MEDIUM, 'openbox on the private screen');
  return { x, xvfb, wm };
}

// ---- the host program ---------------------------------------------------------------------------

// The host with private runtime, config and data folders, pointed at `serverUrl`. `wrap` runs it
// under another command (e.g. unshare).
// A private folder with the host's own temporary, runtime, home, data, configuration and state
// folders in it (0700), and the environment that points the program at them; its log lands in
// `log`, its session history in the state folder.
export function privateHome(prefix) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dirs = { TMPDIR: `${work}/tmp`, XDG_RUNTIME_DIR: `${work}/run`, HOME: `${work}/home`,
    XDG_DATA_HOME: `${work}/data`, XDG_CONFIG_HOME: `${work}/config`, XDG_STATE_HOME: `${work}/state` };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  return { work, dirs, log: hostLogPath(dirs) };
}

// Where the host logs in the environment `env`: its runtime folder when that is this user's own
// private folder, else the temporary folder under a name with the user's id.
export function hostLogPath(env) {
  const run = env.XDG_RUNTIME_DIR;
  try {
    const st = run && path.isAbsolute(run) ? fs.lstatSync(run) : null;
    if (st && st.isDirectory() && st.uid === process.geteuid() && (st.mode & 0o077) === 0) {
      return path.join(run, 'ostrane-velloq.log');
    }
  } catch { /* not there: the temporary folder */ }
  return path.join(env.TMPDIR || '/tmp', `ostrane-velloq-${process.geteuid()}.log`);
}

export async function startHost(children, x, serverUrl, { wrap = [] } = {}) {
  assert.ok(PROGRAM && fs.existsSync(PROGRAM), `OV_PROGRAM must name the built program (${PROGRAM})`);
  const { work, dirs } = privateHome('ov-e2e-host-');
  const env = { ...x.env, ...dirs, RC_SERVER: serverUrl };
  // Its working folder is the private one, where a core file would land.
  const opts = { env, cwd: work };
  const proc = wrap.length ? children.start(wrap[0], [...wrap.slice(1), PROGRAM], opts) : children.start(PROGRAM, [], opts);
  const win = await until(() => x.findWindow(['--all', '--onlyvisible', '--pid', proc.pid, '--name', '^Ostrane Velloq$']),
    LONG, 'the host window');
  const host = new HostWindow(x, win, proc, hostLogPath(dirs));
  host.work = work;
  return host;
}

// ---- the window's state from the host's log -------------------------------------------------------

// The window logs each change of a control's sensitivity ("ui: btnStart enabled"), of a check
// box's mark ("ui: chkClipboard checked"), of the code label ("ui: code shown", "ui: code
// cleared", 'ui: code "Approval required"'), of the request line ("ui: request shown") and of an
// edit the program fills ("ui: hostPassword filled"). The lines replayed in order give the
// window's state now: { enabled: { btnStart: true, ... }, checked: { chkClipboard: false, ... },
// filled: { hostPassword: true }, code: 'shown' | 'cleared' | a text, request: 'shown' |
// 'cleared', codesShown: how often a code appeared }.
export function windowState(logText) {
  const state = { enabled: {}, checked: {}, filled: {}, code: 'cleared', request: 'cleared', codesShown: 0 };
  for (const line of logText.split(/\r?\n/)) {
    const m = / ui: (\w+) (enabled|disabled|checked|unchecked|shown|cleared|filled|emptied|"(?:[^"\\]|\\.)*")$/.exec(line);
    if (!m) continue;
    const [, name, what] = m;
    if (what === 'enabled' || what === 'disabled') state.enabled[name] = what === 'enabled';
    else if (what === 'checked' || what === 'unchecked') state.checked[name] = what === 'checked';
    else if (what === 'filled' || what === 'emptied') state.filled[name] = what === 'filled';
    else if (name === 'code') {
      state.code = what.startsWith('"') ? quoted(what) : what;
      if (what === 'shown') state.codesShown++;
    } else if (name === 'request') state.request = what;
  }
  return state;
}

function quoted(text) {
  try {
    return JSON.parse(text);
  } catch {
    return text.slice(1, -1);
  }
}

// Idle: Get support code enabled; Allow, Decline and End session disabled.
export const idleState = (s) => s.enabled.btnStart === true && s.enabled.btnAllow === false
  && s.enabled.btnDecline === false && s.enabled.btnEnd === false;
// A code waits for the technician: shown, Get support code disabled, End session enabled, no
// request yet.
export const codeWaitingState = (s) => s.code === 'shown' && s.enabled.btnStart === false
  && s.enabled.btnEnd === true && s.enabled.btnAllow === false;
// A request waits for the user's answer: its line shown, Allow and Decline enabled.
export const requestState = (s) => s.request === 'shown' && s.enabled.btnAllow === true
  && s.enabled.btnDecline === true;

// The state of the window whose host logs to `logPath`, read now.
export function readWindowState(logPath) {
  let text = '';
  try {
    text = fs.readFileSync(logPath, 'utf8');
  } catch { /* not written yet */ }
  return windowState(text);
}

// Waits until the window's state (from the log at `logPath`) satisfies `pred`; gives the state.
export function waitWindow(logPath, pred, limit, what) {
  return until(() => {
    const s = readWindowState(logPath);
    return pred(s) ? s : false;
  }, limit, `the window: ${what}`);
}

export class HostWindow {
  constructor(x, win, proc, logPath) {
    Object.assign(this, { x, win, process: proc, logPath });
  }

  log() {
    try {
      return fs.readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  // The window's state as its log tells it (see windowState).
  state() {
    return windowState(this.log());
  }

  waitState(pred, what, limit = MEDIUM) {
    return waitWindow(this.logPath, pred, limit, what);
  }

  // The pixels of one control's rectangle, as a string to compare looks.
  async look(name, shot = null, g = null) {
    g ??= await this.x.geometry(this.win);
    shot ??= await this.x.grab();
    const c = CONTROLS[name];
    const rows = [];
    for (let y = g.y + c.y; y < g.y + c.y + c.height; y++) {
      const from = (y * shot.width + g.x + c.x) * 3;
      rows.push(shot.data.subarray(from, from + c.width * 3).toString('base64'));
    }
    return rows.join('');
  }

  // How many pixels of a control differ from its most common colour.
  async ink(name) {
    const g = await this.x.geometry(this.win);
    const c = CONTROLS[name];
    const shot = await this.x.grab();
    const counts = new Map();
    for (let y = g.y + c.y; y < g.y + c.y + c.height; y++) {
      for (let x = g.x + c.x; x < g.x + c.x + c.width; x++) {
        const k = shot.at(x, y).join(',');
        counts.set(k, (counts.get(k) ?? 0) + 1);
      }
    }
    return c.width * c.height - Math.max(...counts.values());
  }

  async click(name) {
    const g = await this.x.geometry(this.win);
    const c = CONTROLS[name];
    await this.x.click(g.x + c.x + Math.floor(c.width / 2), g.y + c.y + Math.floor(c.height / 2));
  }

  isIdle() {
    return idleState(this.state());
  }

  waitIdle(what, limit = MEDIUM) {
    return this.waitState(idleState, `idle again after ${what}`, limit);
  }

  // Threads, open descriptors and resident memory (KiB) of the host process.
  figures() {
    const pid = this.process.pid;
    const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    return { threads: fs.readdirSync(`/proc/${pid}/task`).length, fds: fs.readdirSync(`/proc/${pid}/fd`).length, rssKiB: rss };
  }
}

// A new code (newer than `previous`) from the server, once the window shows it.
export async function waitNewCode(server, host, previous) {
  const code = await until(async () => {
    const c = await server.lastCode();
    return c && !c.ended && c.code !== previous ? c : false;
  }, LONG, 'a new support code');
  assert.match(code.code, /^\d{9}$/);
  await host.waitState(codeWaitingState, 'a code shown');
  return code.code;
}

// ---- the driven viewer --------------------------------------------------------------------------

export function startDrivenViewer(children, server, code) {
  const proc = children.start('node', [path.join(import.meta.dirname, 'viewer_ndc_driven.mjs'), '--server', server.url, '--code', code]);
  const events = [];
  const waiters = [];
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    let ev;
    try {
      ev = JSON.parse(line);
    } catch {
      return;
    }
    ev.receivedAt = Date.now();
    events.push(ev);
    for (const w of waiters.splice(0)) if (!w(ev)) waiters.push(w);
  });
  let asked = 0;
  const viewer = {
    process: proc,
    events,
    send: (cmd) => proc.stdin.write(JSON.stringify(cmd) + '\n'),
    // How many screen frames the viewer has received.
    frames: async () => {
      const id = ++asked;
      viewer.send({ cmd: 'frames', id });
      return (await viewer.wait('frames', MEDIUM, (e) => e.id === id)).count;
    },
    // The first event (already seen or coming) named `name` that `match` selects.
    wait: (name, limit, match = () => true) => {
      const seen = events.find((e) => e.event === name && match(e));
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`timed out after ${limit} ms waiting for the viewer's ${name}; it said: ${JSON.stringify(events).slice(-2000)} ${proc.output.slice(-2000)}`)), limit);
        proc.exited.then(({ code: c, signal }) => {
          if (!events.find((e) => e.event === name && match(e))) {
            clearTimeout(timer);
            reject(new Error(`the viewer ended (${c ?? signal}) before ${name}: ${proc.output.slice(-3000)}`));
          }
        });
        waiters.push((e) => {
          if (e.event !== name || !match(e)) return false;
          clearTimeout(timer);
          resolve(e);
          return true;
        });
      });
    },
  };
  return viewer;
}

// From a code in the window to a running session with the driven viewer: the request, Allow,
// the channels, the host configuration and a first frame.
export async function connectViewer(children, server, host, code) {
  const since = await server.lastEvent();
  const viewer = startDrivenViewer(children, server, code);
  await viewer.wait('requested', MEDIUM);
  await server.waitEvent(since, 'kind=send&method=VelloqRequested', (e) => e.delivered && e.args?.[0]?.technicianEmail === TECHNICIAN, MEDIUM, 'VelloqRequested');
  await host.waitState(requestState, 'the request with Allow enabled');
  await host.click('btnAllow');
  await server.waitEvent(since, 'kind=invoke&method=ApproveVelloqV2', () => true, MEDIUM, 'ApproveVelloqV2');
  await viewer.wait('channels', LONG);
  await viewer.wait('hostConfig', MEDIUM);
  await viewer.wait('frame', MEDIUM);
  return viewer;
}

// ---- the viewer page in headless Chromium -----------------------------------------------------------

export async function startBrowser() {
  const { chromium } = await import('playwright-core');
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
  return {
    ctx,
    page,
    pageErrors,
    state: () => page.evaluate(() => window.velloqViewer?.state ?? null),
    close: async () => {
      try {
        await ctx.close();
      } catch { /* already gone */ }
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

export function waitPage(browser, cond, limit, what) {
  return until(async () => {
    const s = await browser.state();
    return s && cond(s) ? s : false;
  }, limit, `the viewer page: ${what}`);
}

// The viewer page's canvas against the X screen at sampled points: mean and worst channel
// difference, and how many points are off by more than JPEG error.
export async function compareCanvas(x, page) {
  const shot = await x.grab();
  const points = [];
  for (let y = 5; y < shot.height; y += 37) for (let px = 5; px < shot.width; px += 41) points.push([px, y]);
  const painted = await page.evaluate((pts) => pts.map(([px, py]) => window.velloqViewer.readPixel(px, py)), points);
  let worst = 0;
  let total = 0;
  let bad = 0;
  points.forEach(([px, py], i) => {
    const d = Math.max(...shot.at(px, py).map((v, k) => Math.abs(v - painted[i][k])));
    worst = Math.max(worst, d);
    total += d;
    if (d > 48) bad++;
  });
  return { points: points.length, mean: total / points.length, worst, bad };
}

// ---- artefacts --------------------------------------------------------------------------------------

// Keeps what helps to read a failure under ARTIFACTS/<name>/ and prints the paths.
export async function keepArtefacts(name, { x: screen, host, server, browser, viewer, extra = {} } = {}) {
  const x = screen ?? host?.x;
  const dir = path.join(ARTIFACTS, name);
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const { keep, report } = artefactKeeper(dir);
  await keep('screen.png', (f) => x && run('import', ['-window', 'root', f], { env: x.env }));
  await keep('host-window.png', (f) => x && host && run('import', ['-window', host.win, f], { env: x.env }));
  await keep('host.log', (f) => host && fs.copyFileSync(host.logPath, f));
  await keep('host-output.txt', (f) => host && fs.writeFileSync(f, host.process.output));
  await keep('devserver-events.json', async (f) => server && fs.writeFileSync(f,
    JSON.stringify((await server.control('GET', 'events')).json, null, 2)));
  await keep('devserver-output.txt', (f) => server && fs.writeFileSync(f, server.process.output));
  await keep('viewer-page.png', (f) => browser?.page.screenshot({ path: f, fullPage: true }));
  await keep('viewer-events.json', (f) => viewer && fs.writeFileSync(f, JSON.stringify(viewer.events, null, 2) + viewer.process.output));
  for (const [file, text] of Object.entries(extra)) await keep(file, (f) => fs.writeFileSync(f, String(text)));
  report();
}

// `keep(file, fn)` lets `fn` write one artefact under `dir` (a failure to keep one is printed and
// passed over); `report()` prints the paths of those kept.
export function artefactKeeper(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const kept = [];
  const keep = async (file, fn) => {
    const full = path.join(dir, file);
    try {
      await fn(full);
      if (fs.existsSync(full)) kept.push(full);
    } catch (err) {
      console.error(`# could not keep ${file}: ${err.message}`);
    }
  };
  const report = () => {
    for (const f of kept) console.error(`# artefact: ${f}`);
  };
  return { keep, report };
}

// ---- a stage: server, host and a window for the foreground, for session after session ------------

// The server and the host on `x`, a first code shown, and another window to hold the foreground
// (keys reach the desktop only while the host's window is not the foreground one).
export async function setUpStage(children, x) {
  await run('xsetroot', ['-solid', '#203040'], { env: x.env });
  const stage = { children, x };
  stage.server = await startServer(children);
  stage.host = await startHost(children, x, stage.server.url);
  stage.lastCode = await waitNewCode(stage.server, stage.host, null);
  children.start('xev', ['-geometry', '200x120+700+40', '-name', 'ov-focus', '-event', 'focus'], { env: x.env });
  stage.focusWin = await x.windowAt('^ov-focus$');
  return stage;
}

// A code waiting in the window: the one shown, or a new one when the window is idle.
export async function codeForSession(stage) {
  const now = await stage.host.waitState((s) => idleState(s) || codeWaitingState(s), 'idle or a code shown');
  if (idleState(now)) {
    await stage.host.click('btnStart');
    stage.lastCode = await waitNewCode(stage.server, stage.host, stage.lastCode);
  }
  return stage.lastCode;
}

// A running session with the driven viewer (a new code first when the window is idle), and the
// foreground on the other window.
export async function newSession(stage) {
  await codeForSession(stage);
  stage.viewer = await connectViewer(stage.children, stage.server, stage.host, stage.lastCode);
  await stage.x.activate(stage.focusWin);
  return stage.viewer;
}

// The ways a running session ends while the host goes on. `end` starts the ending; `after` puts
// right what it changed, for the next session.
export const ENDINGS = [
  { name: 'End session in the window', end: (s) => s.host.click('btnEnd') },
  { name: 'the viewer process killed', end: (s) => s.viewer.process.kill('SIGKILL') },
  {
    name: 'a heartbeat answered false',
    end: (s) => s.server.control('POST', 'heartbeat', { valid: false }),
    after: (s) => s.server.control('POST', 'heartbeat', { valid: true }),
  },
  { name: 'the viewer closes every channel', end: (s) => s.viewer.send({ cmd: 'close-peer' }) },
  {
    name: 'the support server killed',
    end: (s) => s.server.process.kill('SIGKILL'),
    after: async (s) => {
      await s.server.process.exited;
      s.server = await startServer(s.children, s.server.port);
    },
  },
];

// Runs one ending to the window's idle state; the viewer is gone afterwards.
export async function endSession(stage, ending) {
  await ending.end(stage);
  await stage.host.waitIdle(ending.name, LONG);
}

export async function afterEnding(stage, ending) {
  if (stage.viewer?.process.running()) stage.viewer.process.kill('SIGKILL');
  await ending.after?.(stage);
}
