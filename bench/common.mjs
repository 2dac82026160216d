// What the benchmark scripts share: the machine's description and load, stopping one child, a
// click on the host window's controls, and a session between the host and a viewer.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {
  CONTROLS, TECHNICIAN, LONG, MEDIUM, sleep, until, startServer, startHost, waitNewCode,
} from '../tests/e2e/harness.mjs';
import { breakdown, readRollup } from './rss_breakdown.mjs';

export const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

export function machine() {
  const cpu = /model name\s*:\s*(.*)/.exec(fs.readFileSync('/proc/cpuinfo', 'utf8'))?.[1] ?? '?';
  return { nproc: os.availableParallelism(), cpu, kernel: os.release() };
}

// Where the pointer rests while measuring: off every window and off the sampled pixels.
export const POINTER_PARK = [1000, 1060];

export async function stop(child) {
  if (!child?.running()) return;
  child.kill('SIGTERM');
  const gone = await Promise.race([child.exited.then(() => true), sleep(5000).then(() => false)]);
  if (!gone) child.kill('SIGKILL');
}

// Clicks a control of the host window with the core pointer, then parks the pointer.
export async function clickControl(x, win, control) {
  const g = await x.geometry(win);
  const c = CONTROLS[control];
  await x.xdo('mousemove', '--sync', g.x + c.x + Math.floor(c.width / 2), g.y + c.y + Math.floor(c.height / 2));
  await sleep(150); // the toolkit needs the pointer's entry before a press counts as a click
  await x.xdo('click', '1');
  await x.xdo('mousemove', '--sync', ...POINTER_PARK);
}

// Once a viewer has asked for the code shown: the request in the window, and Allow clicked.
export async function allowRequest(server, host, since) {
  await server.waitEvent(since, 'kind=send&method=VelloqRequested',
    (e) => e.delivered && e.args?.[0]?.technicianEmail === TECHNICIAN, MEDIUM, 'the request');
  await until(async () => (await host.ink('request')) > 200, MEDIUM, 'the request in the window');
  await clickControl(host.x, host.win, 'btnAllow');
}

// Resident memory of a process now (MiB): Rss, Pss (shared pages counted by their share, the
// fairer figure beside single-purpose servers) and the peak resident size so far (VmHWM).
export function memoryOf(pid) {
  const r = readRollup(pid);
  const hwm = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1];
  return { rssMiB: r.Rss / 1024, pssMiB: r.Pss / 1024, hwmMiB: Number(hwm ?? 0) / 1024 };
}

const rank = (sorted, q) => sorted[Math.max(0, Math.ceil(q * sorted.length) - 1)];
export const mean = (a) => a.reduce((s, v) => s + v, 0) / a.length;
export const percentile = (a, q) => rank([...a].sort((p, r) => p - r), q);

// A child speaking JSON lines on stdout, with commands on stdin.
export function jsonChild(children, cmd, args, opts) {
  const proc = children.start(cmd, args, opts);
  const events = [];
  const waiters = [];
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    let ev;
    try {
      ev = JSON.parse(line);
    } catch {
      return;
    }
    events.push(ev);
    for (const w of waiters.splice(0)) if (!w(ev)) waiters.push(w);
  });
  return {
    proc,
    send: (c) => proc.stdin.write(JSON.stringify(c) + '\n'),
    wait: (name, limit, match = () => true) => {
      const seen = events.find((e) => e.event === name && match(e));
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`timed out waiting for ${name}: ${proc.output.slice(-2000)}`)), limit);
        waiters.push((e) => {
          if (e.event !== name || !match(e)) return false;
          clearTimeout(timer);
          resolve(e);
          return true;
        });
      });
    },
  };
}

// The host with one session to bench/viewer_ack.mjs through the development server, Allow
// clicked: { pid, breakdowns, memory: {before, withSession}, traffic() -> {bytes, frames, messages}, stop }.
export async function hostSession(children, x) {
  const server = await startServer(children);
  const host = await startHost(children, x, server.url);
  const code = await waitNewCode(server, host, null);
  await sleep(2000);
  const breakdowns = [breakdown(host.process.pid, 'no session, a code shown')];
  const memory = { before: memoryOf(host.process.pid) };
  const since = await server.lastEvent();
  const viewer = jsonChild(children, 'node', [path.join(import.meta.dirname, 'viewer_ack.mjs'), '--server', server.url, '--code', code]);
  await viewer.wait('requested', MEDIUM);
  await allowRequest(server, host, since);
  await viewer.wait('channels', LONG);
  await viewer.wait('frame', MEDIUM);
  await sleep(2000);
  breakdowns.push(breakdown(host.process.pid, 'one session, just connected'));
  memory.withSession = memoryOf(host.process.pid);
  let asked = 0;
  return {
    pid: host.process.pid,
    breakdowns,
    memory,
    async traffic() {
      const id = ++asked;
      viewer.send({ cmd: 'stats', id });
      const s = await viewer.wait('stats', MEDIUM, (e) => e.id === id);
      return { bytes: s.bytes, frames: s.frames, messages: s.messages };
    },
    async stop() {
      viewer.send({ cmd: 'quit' });
      await Promise.race([viewer.proc.exited, sleep(3000)]);
      await stop(viewer.proc);
      await stop(host.process);
      await stop(server.process);
    },
  };
}

// ---- the VNC servers ----------------------------------------------------------------------------

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const canConnect = (port) => new Promise((resolve) => {
  const c = net.connect(port, '127.0.0.1');
  c.on('connect', () => {
    c.destroy();
    resolve(true);
  });
  c.on('error', () => resolve(false));
});

// The peers' programs and arguments, on 127.0.0.1 without a password. Debian's x0vncserver is a
// wrapper that starts X0tigervnc in the background; X0tigervnc is run itself, so that its
// process is the one measured.
export const VNC_PEERS = {
  x11vnc: (display, port) => ['x11vnc',
    ['-display', display, '-rfbport', String(port), '-localhost', '-nopw', '-forever', '-shared', '-quiet']],
  x0vncserver: (display, port) => ['X0tigervnc',
    ['-display', display, '-rfbport', String(port), '-localhost=1', '-SecurityTypes', 'None']],
};

// A VNC peer on the desktop `x`, listening: { process, port, cmd }.
export async function startVncPeer(children, x, name) {
  const port = await freePort();
  const [cmd, args] = VNC_PEERS[name](x.display, port);
  const process = children.start(cmd, args, { env: x.env });
  await until(() => canConnect(port), MEDIUM, `${cmd} listening`);
  return { process, port, cmd };
}

// Debian's websockify serving Debian's noVNC on 127.0.0.1 in front of the VNC server on
// `vncPort`: { process, url } where `url` is the noVNC page that connects at once.
export async function startNoVnc(children, vncPort) {
  const port = await freePort();
  const process = children.start('websockify', ['--web', '/usr/share/novnc', `127.0.0.1:${port}`, `127.0.0.1:${vncPort}`]);
  await until(() => canConnect(port), MEDIUM, 'websockify listening');
  const query = new URLSearchParams({ host: '127.0.0.1', port: String(port), path: 'websockify' });
  return { process, url: `http://127.0.0.1:${port}/vnc_lite.html?${query}` };
}
