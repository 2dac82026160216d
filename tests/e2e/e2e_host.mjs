// What the end-to-end tests with the real program share: the processes they start (the
// development server, the host, helpers), the host window on a private X server driven with
// xdotool at the controls' layout positions, and the viewer page in headless Chromium.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';

import {
  CONTROLS, LONG, MEDIUM, PROGRAM, SOURCE, TECHNICIAN, artefactKeeper, codeWaitingState, idleState,
  privateHome, readWindowState, requestState, run, sleep, startBrowser, until, waitWindow,
  windowState,
} from './harness.mjs';

export {
  CONTROLS, LONG, MEDIUM, PROGRAM, SOURCE, TECHNICIAN, artefactKeeper, codeWaitingState, idleState,
  privateHome, readWindowState, requestState, run, sleep, startBrowser, until, waitWindow,
  windowState,
};

// ---- processes -------------------------------------------------------------------------------

export const children = [];

export function start(cmd, args, opts) {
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

export async function stopAll() {
  for (const c of children.reverse()) {
    if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    const gone = await Promise.race([c.exited.then(() => true), sleep(5000).then(() => false)]);
    if (!gone) c.kill('SIGKILL');
  }
}

export async function startServer() {
  const server = start('node', [path.join(SOURCE, 'tools/devserver/server.js'), '--port', '0', '--control']);
  // The address, then the control API's token (one write, two lines).
  const { url, token } = await new Promise((resolve, reject) => {
    let address = null;
    const lines = readline.createInterface({ input: server.stdout });
    lines.on('line', (l) => {
      const m = /^listening (http:\/\/\S+)$/.exec(l);
      if (m) address = m[1];
      const t = /^control-token (\S+)$/.exec(l);
      if (t && address) resolve({ url: address, token: t[1] });
    });
    server.exited.then(() => reject(new Error(`the dev server ended: ${server.output}`)));
  });
  const control = async (method, route, body) => {
    const res = await fetch(`${url}/control/${route}`, {
      method,
      headers: { 'x-control-token': token, ...(body ? { 'content-type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await res.json();
    return { status: res.status, json };
  };
  const events = async (query) => (await control('GET', `events?${query}`)).json;
  return {
    url, control, controlToken: token, process: server, events,
    lastEvent: async () => (await events('since=0&kind=none')).last,
    // The first event newer than `since` that the query and `match` select, waited for.
    waitEvent: (since, query, match, limit, what) =>
      until(async () => (await events(`since=${since}&${query}`)).events.find(match), limit, `the server event: ${what}`),
  };
}

// ---- the X screen and the host window ---------------------------------------------------------

export const xdo = (...args) => run('xdotool', args.map(String));

export async function screenSize() {
  const [w, h] = (await xdo('getdisplaygeometry')).trim().split(/\s+/).map(Number);
  return { width: w, height: h };
}

// The whole X screen as raw RGB bytes.
export async function grabScreen() {
  const { width, height } = await screenSize();
  const data = await run('import', ['-window', 'root', '-depth', '8', 'rgb:-'], { encoding: 'buffer' });
  assert.equal(data.length, width * height * 3, 'screenshot size');
  return { width, height, data, at: (x, y) => [...data.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
}

// Where the window's client area starts on the screen, and its size. (xwininfo translates the
// origin to the root window; xdotool's geometry counts the frame's offset twice under openbox.)
export async function windowGeometry(win) {
  const info = await run('xwininfo', ['-id', String(win)]);
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
  return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
}

// The pixels of one control's rectangle, as a string to compare looks.
export async function controlLook(win, name) {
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
export async function settledLook(win, name) {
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
export async function inkIn(win, name) {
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
export async function clickControl(win, name) {
  const c = CONTROLS[name];
  const x = name.startsWith('chk') ? c.x + 8 : c.x + Math.floor(c.width / 2);
  const y = c.y + Math.floor(c.height / 2);
  await xdo('mousemove', '--sync', '--window', win, x, y);
  await sleep(100); // the toolkit needs the pointer's entry before a press counts as a click
  await xdo('click', '1');
  await xdo('mousemove', '--sync', '1270', '1010');
}

// ---- the viewer page --------------------------------------------------------------------------

export const viewerState = (page) => page.evaluate(() => window.velloqViewer?.state ?? null);
export const waitViewer = (page, cond, limit, what) =>
  until(async () => {
    const s = await viewerState(page);
    return s && cond(s) ? s : false;
  }, limit, `the viewer: ${what}`);

