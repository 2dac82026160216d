// The host against Debian's VNC servers on the same desktop and workloads: % of one core (mean
// and 95th percentile of one-second pidstat samples), peak resident memory, bytes per second to
// the viewer, frames per second where the viewer can count them, and the X server's own share.
// Run through bench/peers.sh, which installs what it needs; see bench/README.md.
//
//   node bench/peers.mjs [--samples 30] [--runs 1] [--settle 3]
//                        [--servers host,x11vnc,x0vncserver] [--workloads idle,typing,animation]
//                        [--out results.json]
//
// Environment: OV_PROGRAM (the host program), OV_SOURCE_DIR.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Children, startX, run, until, sleep, MEDIUM, LONG } from '../tests/e2e/harness.mjs';
import { hostSession, loadavg, machine, mean, percentile, POINTER_PARK, stop } from './common.mjs';
import { breakdown } from './rss_breakdown.mjs';

const HERE = import.meta.dirname;
// Debian's interpreter, which has Tk (python3-tk), rather than whatever comes first in PATH.
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

function options() {
  const o = { samples: 30, runs: 1, settle: 3, servers: 'host,x11vnc,x0vncserver', workloads: 'idle,typing,animation', out: '' };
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

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const canConnect = (port) => new Promise((resolve) => {
  const c = net.connect(port, '127.0.0.1');
  c.on('connect', () => {
    c.destroy();
    resolve(true);
  });
  c.on('error', () => resolve(false));
});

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

// Starts a server with its viewer; gives { pid, traffic() -> {bytes, frames|null}, breakdowns, stop }.
const SERVERS = {
  host(children, x) {
    return hostSession(children, x);
  },

  x11vnc(children, x, vx) {
    return vncServer(children, x, vx, 'x11vnc',
      (port) => ['-display', x.display, '-rfbport', String(port), '-localhost', '-nopw', '-forever', '-shared', '-quiet']);
  },

  // Debian's x0vncserver is a wrapper that starts X0tigervnc in the background; this runs the
  // server itself, so that its process is the one measured.
  x0vncserver(children, x, vx) {
    return vncServer(children, x, vx, 'X0tigervnc',
      (port) => ['-display', x.display, '-rfbport', String(port), '-localhost=1', '-SecurityTypes', 'None']);
  },
};

// A VNC server on the desktop, viewed by TigerVNC's viewer on the viewers' own X server; the bytes
// are what the server's TCP connection had acknowledged (payload, without TCP/IP headers).
async function vncServer(children, x, vx, cmd, args) {
  const port = await freePort();
  const server = children.start(cmd, args(port), { env: x.env });
  await until(() => canConnect(port), MEDIUM, `${cmd} listening`);
  const viewer = children.start('xtigervncviewer', ['-SecurityTypes', 'None', '-Shared', `127.0.0.1::${port}`], { env: vx.env });
  await until(async () => {
    const t = await tcpBytesSent(port);
    return t.conns === 1 && t.bytes > 1000;
  }, LONG, `${cmd}'s first picture`);
  await sleep(2000);
  return {
    pid: server.pid,
    breakdowns: [],
    async traffic() {
      const t = await tcpBytesSent(port);
      if (t.conns !== 1) throw new Error(`${cmd}: ${t.conns} connections`);
      return { bytes: t.bytes, frames: null };
    },
    async stop() {
      await stop(viewer);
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
    await children.stopAll();
    process.exit(code);
  };
  process.on('SIGINT', () => quit(130));
  process.on('SIGTERM', () => quit(143));

  const m = machine();
  console.log(`machine: ${m.nproc} CPUs, ${m.cpu}, Linux ${m.kernel}; load average at start ${loadavg()}`);
  console.log(`program: ${process.env.OV_PROGRAM}`);
  const results = { machine: m, started: new Date().toISOString(), samples: opts.samples, runs: [] };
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
        runResults[name] = {};
        for (const b of srv.breakdowns) console.log(b);
        for (const w of opts.workloads) {
          const stopWorkload = await WORKLOADS[w](children, x, desk);
          await sleep(opts.settle * 1000);
          const res = await measure(srv, xvfb.pid);
          await stopWorkload();
          runResults[name][w] = res;
          console.log(`run ${r + 1} ${name.padEnd(11)} ${w.padEnd(9)}  CPU mean ${fmt(res.cpuMean)} % p95 ${fmt(res.cpuP95)} %`
            + `  RSS max ${fmt(res.rssMaxMiB)} MiB  ${mbps(res.bytesPerSec)} MB/s  fps ${fmt(res.fps)}`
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

// The mean over runs of every figure, a table, and the host's ratio to the best peer.
function summarise(results) {
  const servers = opts.servers;
  const avg = (srv, w, key) => {
    const v = results.runs.map((r) => r[srv]?.[w]?.[key]).filter((x) => x !== null && x !== undefined);
    return v.length ? mean(v) : null;
  };
  const maxOf = (srv, key) => {
    const v = results.runs.flatMap((r) => Object.values(r[srv] ?? {}).map((x) => x[key]));
    return v.length ? Math.max(...v) : null;
  };
  console.log('');
  console.log(`## % of one core, mean (p95) of ${opts.samples} one-second samples, ${results.runs.length} run(s); load average at the end ${results.loadavgEnd}`);
  console.log('');
  console.log(`| workload | ${servers.join(' | ')} | host ÷ best peer |`);
  console.log(`|---|${servers.map(() => '---|').join('')}---|`);
  for (const w of opts.workloads) {
    const cells = servers.map((s) => {
      const fps = avg(s, w, 'fps');
      return `${fmt(avg(s, w, 'cpuMean'))} (${fmt(avg(s, w, 'cpuP95'))})${w === 'animation' && fps !== null ? `, ${fmt(fps, 0)} fps` : ''}`;
    });
    const peers = servers.filter((s) => s !== 'host').map((s) => avg(s, w, 'cpuMean')).filter((v) => v !== null);
    const host = avg('host', w, 'cpuMean');
    const ratio = host !== null && peers.length ? host / Math.max(Math.min(...peers), 0.05) : null;
    console.log(`| ${w} | ${cells.join(' | ')} | ${fmt(ratio, 2)} |`);
  }
  const rss = servers.map((s) => fmt(maxOf(s, 'rssMaxMiB')));
  const peerRss = servers.filter((s) => s !== 'host').map((s) => maxOf(s, 'rssMaxMiB')).filter((v) => v !== null);
  const hostRss = maxOf('host', 'rssMaxMiB');
  console.log(`| max RSS (MiB) | ${rss.join(' | ')} | ${fmt(hostRss !== null && peerRss.length ? hostRss / Math.min(...peerRss) : null, 2)} |`);
  console.log('');
  console.log('| workload | bytes/s to the viewer (MB/s): ' + servers.join(' | ') + ' | Xvfb % of one core: ' + servers.join(' | ') + ' |');
  console.log(`|---|${servers.map(() => '---|').join('')}${servers.map(() => '---|').join('')}`);
  for (const w of opts.workloads) {
    console.log(`| ${w} | ${servers.map((s) => mbps(avg(s, w, 'bytesPerSec'))).join(' | ')} | ${servers.map((s) => fmt(avg(s, w, 'xCpuMean'))).join(' | ')} |`);
  }
}

main();
