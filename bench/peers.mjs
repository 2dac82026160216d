// The host against Debian's VNC servers on the same desktop and workloads: % of one core (mean
// and 95th percentile of one-second pidstat samples), peak resident memory, bytes per second to
// the viewer, frames per second where the viewer can count them, and the X server's own share.
// Run through bench/peers.sh, which installs what it needs; see bench/README.md.
//
//   node bench/peers.mjs [--samples 30] [--runs 2] [--settle 3]
//                        [--servers host,x11vnc,x0vncserver] [--workloads idle,typing,animation]
//                        [--viewer novnc|tigervnc] [--out results.json]
//
// The VNC servers' viewer is Debian's noVNC page in headless Chromium behind websockify, which
// counts the updates it draws (frames sent); --viewer tigervnc runs xtigervncviewer instead,
// which counts none.
//
// Environment: OV_PROGRAM (the host program), OV_SOURCE_DIR.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  Children, startX, startBrowser, run, until, sleep, MEDIUM, LONG,
} from '../tests/e2e/harness.mjs';
import {
  hostSession, loadavg, machine, mean, memoryOf, percentile, POINTER_PARK, startNoVnc, startVncPeer, stop,
} from './common.mjs';
import { breakdown } from './rss_breakdown.mjs';

const HERE = import.meta.dirname;
// Debian's interpreter, which has Tk (python3-tk), rather than whatever comes first in PATH.
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

function options() {
  const o = { samples: 30, runs: 2, settle: 3, servers: 'host,x11vnc,x0vncserver', workloads: 'idle,typing,animation', viewer: 'novnc', out: '' };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) {
    const k = a[i].replace(/^--/, '');
    if (!(k in o) || a[i + 1] === undefined) {
      console.error(`peers: unknown or incomplete option ${a[i]}`);
      process.exit(2);
    }
    o[k] = typeof o[k] === 'number' ? Number(a[i + 1]) : a[i + 1];
  }
  o.servers = o.servers.split(',').filter(Boolean);
  o.workloads = o.workloads.split(',').filter(Boolean);
  if (!['novnc', 'tigervnc'].includes(o.viewer)) {
    console.error(`peers: --viewer is novnc or tigervnc, not ${o.viewer}`);
    process.exit(2);
  }
  return o;
}

const opts = options();
const log = (...a) => console.error('#', ...a);
// ---- the desktop ------------------------------------------------------------------------------

const TERM_GEOMETRY = '80x24+1040+40';
const ANIMATION_AT = '+1040+420';

async function startTerminal(children, x) {
  const term = children.start('xterm', ['-geometry', TERM_GEOMETRY, '-T', 'ov-bench-term', '-e', 'sh', '-c', 'cat >/dev/null'], { env: x.env });
  term.win = await until(() => x.findWindow(['--onlyvisible', '--name', '^ov-bench-term$']), MEDIUM, 'the terminal');
  return term;
}

// Each workload starts on the desktop and gives back how to stop it.
const WORKLOADS = {
  idle: async () => async () => {},
  // A line typed into the terminal every 50 ms (bench/typist.py, through XTEST).
  typing: async (children, x, desk) => {
    await x.xdo('windowactivate', '--sync', desk.term.win);
    const typist = children.start(PYTHON, [path.join(HERE, 'typist.py'), '--interval-ms', '50'], { env: x.env });
    return () => stop(typist);
  },
  animation: async (children, x) => {
    const anim = children.start(PYTHON, [path.join(HERE, 'animation.py'), '--geometry', ANIMATION_AT], { env: x.env });
    await until(() => x.findWindow(['--onlyvisible', '--name', '^ov-bench-animation$']), MEDIUM, 'the animation window');
    return async () => {
      await stop(anim);
      await sleep(500);
    };
  },
};

// ---- the servers ------------------------------------------------------------------------------

// Payload bytes the server's side of its established TCP connections on `port` had acknowledged.
async function tcpBytesSent(port) {
  const out = await run('ss', ['-tinH', 'state', 'established', `( sport = :${port} )`]);
  let total = 0;
  let conns = 0;
  for (const m of out.matchAll(/bytes_acked:(\d+)/g)) {
    total += Number(m[1]);
    conns++;
  }
  return { bytes: total, conns };
}

// Starts a server with its viewer; gives { pid, traffic() -> {bytes, frames|null}, breakdowns,
// memory: {before, withSession}, stop }.
const SERVERS = {
  host(children, x) {
    return hostSession(children, x);
  },

  x11vnc: (children, x, vx) => vncServer(children, x, vx, 'x11vnc'),
  x0vncserver: (children, x, vx) => vncServer(children, x, vx, 'x0vncserver'),
};

// The headless Chromium of the noVNC viewer, started once.
let browser = null;

// Runs in the noVNC page: counts the updates noVNC finishes (each ends with one flip of its
// display that is not a queued one), through the page's own copy of noVNC's display module.
async function countUpdates() {
  if (!document.querySelector('#screen canvas')) return false;
  const { default: Display } = await import('/core/display.js');
  if (!Display.prototype.flip.counting) {
    const flip = Display.prototype.flip;
    window.__updates = 0;
    Display.prototype.flip = function counted(fromQueue) {
      if (!fromQueue) window.__updates++;
      return flip.call(this, fromQueue);
    };
    Display.prototype.flip.counting = true;
  }
  return true;
}

// The viewer of a VNC server on `port`: noVNC in headless Chromium (counting updates) or
// xtigervncviewer on the viewers' own X server (counting none): { frames(), stop() }.
async function vncViewer(children, vx, port) {
  if (opts.viewer === 'tigervnc') {
    const viewer = children.start('xtigervncviewer', ['-SecurityTypes', 'None', '-Shared', `127.0.0.1::${port}`], { env: vx.env });
    return { frames: async () => null, stop: () => stop(viewer) };
  }
  browser ??= await startBrowser();
  const web = await startNoVnc(children, port);
  await browser.page.goto(web.url);
  await until(() => browser.page.evaluate(countUpdates), LONG, 'the noVNC page');
  return {
    frames: () => browser.page.evaluate(() => window.__updates),
    async stop() {
      await browser.page.goto('about:blank');
      await stop(web.process);
    },
  };
}

// A VNC server on the desktop with its viewer; the bytes are what the server's TCP connection had
// acknowledged (payload, without TCP/IP headers).
async function vncServer(children, x, vx, name) {
  const { process: server, port, cmd } = await startVncPeer(children, x, name);
  await sleep(1000);
  const memory = { before: memoryOf(server.pid) };
  const viewer = await vncViewer(children, vx, port);
  await until(async () => {
    const t = await tcpBytesSent(port);
    return t.conns === 1 && t.bytes > 1000;
  }, LONG, `${cmd}'s first picture`);
  await sleep(2000);
  memory.withSession = memoryOf(server.pid);
  return {
    pid: server.pid,
    breakdowns: [],
    memory,
    async traffic() {
      const t = await tcpBytesSent(port);
      if (t.conns !== 1) throw new Error(`${cmd}: ${t.conns} connections`);
      return { bytes: t.bytes, frames: await viewer.frames() };
    },
    async stop() {
      await viewer.stop();
      await stop(server);
    },
  };
}

// ---- measuring ----------------------------------------------------------------------------------

// `samples` one-second pidstat samples of the given processes: { pid: { cpu: [%], rssKiB: [] } }.
async function pidstat(pids, samples) {
  const out = await run('pidstat', ['-h', '-u', '-r', '-p', pids.join(','), '1', String(samples)], {
    env: { ...process.env, LC_ALL: 'C', S_TIME_FORMAT: 'ISO' },
  });
  const per = Object.fromEntries(pids.map((p) => [p, { cpu: [], rssKiB: [] }]));
  let cols = null;
  for (const line of out.split('\n')) {
    if (line.startsWith('#')) {
      cols = line.slice(1).trim().split(/\s+/);
      continue;
    }
    const f = line.trim().split(/\s+/);
    if (!cols || f.length !== cols.length) continue;
    const pid = Number(f[cols.indexOf('PID')]);
    if (!per[pid]) continue;
    per[pid].cpu.push(Number(f[cols.indexOf('%CPU')]));
    per[pid].rssKiB.push(Number(f[cols.indexOf('RSS')]));
  }
  return per;
}


async function measure(srv, xvfbPid) {
  const before = await srv.traffic();
  const t0 = Date.now();
  const load = loadavg();
  const per = await pidstat([srv.pid, xvfbPid], opts.samples);
  const seconds = (Date.now() - t0) / 1000;
  const after = await srv.traffic();
  const s = per[srv.pid];
  const xs = per[xvfbPid];
  if (s.cpu.length < opts.samples) throw new Error(`pidstat gave ${s.cpu.length} samples of ${opts.samples}`);
  return {
    cpuMean: mean(s.cpu),
    cpuP95: percentile(s.cpu, 0.95),
    rssMaxMiB: Math.max(...s.rssKiB) / 1024,
    bytesPerSec: (after.bytes - before.bytes) / seconds,
    fps: after.frames === null ? null : (after.frames - before.frames) / seconds,
    // % of one core per frame per second: the CPU a frame sent costs, in ms of CPU per frame / 10.
    // The host's viewer counts messages too: a frame is its start, its rectangles and its end.
    bytesPerFrame: after.frames > before.frames ? (after.bytes - before.bytes) / (after.frames - before.frames) : null,
    messagesPerFrame: after.messages !== undefined && after.frames > before.frames
      ? (after.messages - before.messages) / (after.frames - before.frames) : null,
    cpuPerFrame: after.frames === null || after.frames === before.frames ? null : mean(s.cpu) / ((after.frames - before.frames) / seconds),
    xCpuMean: xs.cpu.length ? mean(xs.cpu) : null,
    loadavg: load,
  };
}

// ---- the run ----------------------------------------------------------------------------------

const fmt = (v, d = 1) => (v === null || v === undefined || Number.isNaN(v) ? '—' : v.toFixed(d));
const mbps = (v) => (v === null ? '—' : (v / 1e6).toFixed(v < 1e5 ? 4 : 2));

async function main() {
  const children = new Children();
  const quit = async (code) => {
    await browser?.close();
    await children.stopAll();
    process.exit(code);
  };
  process.on('SIGINT', () => quit(130));
  process.on('SIGTERM', () => quit(143));

  const m = machine();
  console.log(`machine: ${m.nproc} CPUs, ${m.cpu}, Linux ${m.kernel}; load average at start ${loadavg()}`);
  console.log(`program: ${process.env.OV_PROGRAM}`);
  const results = { machine: m, started: new Date().toISOString(), loadavgStart: loadavg(), samples: opts.samples, viewer: opts.viewer, runs: [] };
  try {
    const { x, xvfb } = await startX(children, { screen: '1920x1080x24' });
    const { x: vx } = await startX(children, { screen: '1920x1080x24' });
    await run('xsetroot', ['-solid', '#2f4f6f'], { env: x.env });
    await x.xdo('mousemove', '--sync', ...POINTER_PARK);
    for (let r = 0; r < opts.runs; r++) {
      const runResults = {};
      results.runs.push(runResults);
      for (const name of opts.servers) {
        log(`run ${r + 1}: ${name}`);
        const desk = { term: await startTerminal(children, x) };
        const srv = await SERVERS[name](children, x, vx);
        runResults[name] = { memory: srv.memory };
        for (const b of srv.breakdowns) console.log(b);
        console.log(`run ${r + 1} ${name.padEnd(11)} memory     before a session Rss ${fmt(srv.memory.before.rssMiB)} Pss ${fmt(srv.memory.before.pssMiB)} MiB;`
          + ` with one Rss ${fmt(srv.memory.withSession.rssMiB)} Pss ${fmt(srv.memory.withSession.pssMiB)} MiB`);
        for (const w of opts.workloads) {
          const stopWorkload = await WORKLOADS[w](children, x, desk);
          await sleep(opts.settle * 1000);
          const res = await measure(srv, xvfb.pid);
          await stopWorkload();
          runResults[name][w] = res;
          console.log(`run ${r + 1} ${name.padEnd(11)} ${w.padEnd(9)}  CPU mean ${fmt(res.cpuMean)} % p95 ${fmt(res.cpuP95)} %`
            + `  RSS max ${fmt(res.rssMaxMiB)} MiB  ${mbps(res.bytesPerSec)} MB/s  fps ${fmt(res.fps)}`
            + `  ms CPU/frame ${fmt(res.cpuPerFrame === null ? null : res.cpuPerFrame * 10, 2)}`
            + `  per frame ${fmt(res.bytesPerFrame, 0)} B${res.messagesPerFrame === null ? '' : ` in ${fmt(res.messagesPerFrame, 1)} messages`}`
            + `  Xvfb ${fmt(res.xCpuMean)} %  load ${res.loadavg}`);
        }
        if (name === 'host') console.log(breakdown(srv.pid, 'one session, after the workloads'));
        await srv.stop();
        await stop(desk.term);
      }
    }
  } catch (err) {
    console.error(`peers: ${err.stack ?? err}`);
    await quit(1);
  }
  results.ended = new Date().toISOString();
  results.loadavgEnd = loadavg();
  summarise(results);
  if (opts.out) fs.writeFileSync(opts.out, JSON.stringify(results, null, 2));
  await quit(0);
}

// The mean over runs of every figure, a table, the host's ratio to the best peer, and the goals.
function summarise(results) {
  const servers = opts.servers;
  const peersOf = () => servers.filter((s) => s !== 'host');
  const avg = (srv, w, key) => {
    const v = results.runs.map((r) => r[srv]?.[w]?.[key]).filter((x) => x !== null && x !== undefined);
    return v.length ? mean(v) : null;
  };
  const maxOf = (srv, key) => {
    const v = results.runs.flatMap((r) => opts.workloads.map((w) => r[srv]?.[w]?.[key])).filter((x) => x !== null && x !== undefined);
    return v.length ? Math.max(...v) : null;
  };
  const memMax = (srv, when, key) => {
    const v = results.runs.map((r) => r[srv]?.memory?.[when]?.[key]).filter((x) => x !== null && x !== undefined);
    return v.length ? Math.max(...v) : null;
  };
  // The host's figure over the best (lowest) peer's; a peer under 0.05 % of a core counts as 0.05.
  const ratioToBest = (get, floor = 0) => {
    const host = get('host');
    const peers = peersOf().map(get).filter((v) => v !== null);
    return host !== null && peers.length ? host / Math.max(Math.min(...peers), floor) : null;
  };
  console.log('');
  console.log(`## % of one core, mean (p95) of ${opts.samples} one-second samples, ${results.runs.length} run(s); load average at the end ${results.loadavgEnd}`);
  console.log('');
  console.log(`| workload | ${servers.join(' | ')} | host ÷ best peer |`);
  console.log(`|---|${servers.map(() => '---|').join('')}---|`);
  for (const w of opts.workloads) {
    const cells = servers.map((s) => {
      const fps = avg(s, w, 'fps');
      return `${fmt(avg(s, w, 'cpuMean'))} (${fmt(avg(s, w, 'cpuP95'))})${w === 'animation' && fps !== null ? `, ${fmt(fps, 1)} fps` : ''}`;
    });
    console.log(`| ${w} | ${cells.join(' | ')} | ${fmt(ratioToBest((s) => avg(s, w, 'cpuMean'), 0.05), 2)} |`);
  }
  if (opts.workloads.includes('animation')) {
    const perFrame = (s) => { const v = avg(s, 'animation', 'cpuPerFrame'); return v === null ? null : v * 10; };
    console.log(`| animation, ms of CPU per frame sent | ${servers.map((s) => fmt(perFrame(s), 2)).join(' | ')} | ${fmt(ratioToBest(perFrame), 2)} |`);
  }
  console.log(`| max RSS (MiB) | ${servers.map((s) => fmt(maxOf(s, 'rssMaxMiB'))).join(' | ')} | ${fmt(ratioToBest((s) => maxOf(s, 'rssMaxMiB')), 2)} |`);
  console.log('');
  console.log(`| memory (MiB, the larger of the runs) | ${servers.join(' | ')} |`);
  console.log(`|---|${servers.map(() => '---|').join('')}`);
  for (const [when, label] of [['before', 'before a session'], ['withSession', 'with one session']]) {
    for (const key of ['rssMiB', 'pssMiB']) {
      console.log(`| ${key === 'rssMiB' ? 'Rss' : 'Pss'} ${label} | ${servers.map((s) => fmt(memMax(s, when, key))).join(' | ')} |`);
    }
  }
  console.log('');
  console.log('| workload | bytes/s to the viewer (MB/s): ' + servers.join(' | ') + ' | Xvfb % of one core: ' + servers.join(' | ') + ' |');
  console.log(`|---|${servers.map(() => '---|').join('')}${servers.map(() => '---|').join('')}`);
  for (const w of opts.workloads) {
    console.log(`| ${w} | ${servers.map((s) => mbps(avg(s, w, 'bytesPerSec'))).join(' | ')} | ${servers.map((s) => fmt(avg(s, w, 'xCpuMean'))).join(' | ')} |`);
  }
  if (!servers.includes('host')) return;
  console.log('');
  console.log(`## goals (${results.machine.nproc} CPUs; load average ${results.loadavgStart} at the start, ${results.loadavgEnd} at the end)`);
  const goal = (text, value, limit, unit = '') => {
    if (value === null) return console.log(`- ${text}: not measured`);
    console.log(`- ${text}: ${fmt(value, 2)}${unit} (${value <= limit ? 'met' : 'not met'})`);
  };
  const hostRss = [maxOf('host', 'rssMaxMiB'), memMax('host', 'withSession', 'rssMiB')].filter((v) => v !== null);
  goal('max RSS with one session ≤ 50 MiB', hostRss.length ? Math.max(...hostRss) : null, 50, ' MiB');
  goal('RSS before a session ≤ 35 MiB', memMax('host', 'before', 'rssMiB'), 35, ' MiB');
  console.log(`- Pss with one session: ${fmt(memMax('host', 'withSession', 'pssMiB'))} MiB (peers: `
    + `${peersOf().map((s) => `${s} ${fmt(memMax(s, 'withSession', 'pssMiB'))}`).join(', ')})`);
  if (opts.workloads.includes('typing')) goal('typing CPU ≤ 0.9 × the best peer\'s', ratioToBest((s) => avg(s, 'typing', 'cpuMean'), 0.05), 0.9, ' ×');
  if (opts.workloads.includes('idle')) goal('idle CPU ≤ the best peer\'s', ratioToBest((s) => avg(s, 'idle', 'cpuMean'), 0.05), 1, ' ×');
  if (opts.workloads.includes('animation')) {
    goal('animation CPU per frame sent ≤ 0.8 × the best peer\'s',
      ratioToBest((s) => avg(s, 'animation', 'cpuPerFrame')), 0.8, ' ×');
  }
}

main();
