// How often the host wakes while one session is open and nothing on the desktop changes: every
// thread's context switches (voluntary and not) over a window, per second and grouped by thread
// name, then the host's % of one core (pidstat). Run through bench/wakeups.sh; see bench/README.md.
//
//   node bench/wakeups.mjs [--seconds 10] [--samples 30] [--settle 5] [--out results.json]
//                          [--desktop x11|wayland]
//
// With --desktop wayland it runs on the headless GNOME desktop of tests/support/with-wayland.sh
// (bench/wakeups.sh --wayland starts it): the host shares that desktop through mutter, its own
// window stays on the private Xvfb.
//
// Environment: OV_PROGRAM (the host program), OV_SOURCE_DIR.
import fs from 'node:fs';
import path from 'node:path';
import { Children, startX, run, sleep } from '../tests/e2e/harness.mjs';
import { hostSession, loadavg, machine, mean, percentile, POINTER_PARK } from './common.mjs';

function options() {
  const o = { seconds: 10, samples: 30, settle: 5, out: '', desktop: 'x11' };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) {
    const k = a[i].replace(/^--/, '');
    if (!(k in o) || a[i + 1] === undefined) {
      console.error(`wakeups: unknown or incomplete option ${a[i]}`);
      process.exit(2);
    }
    o[k] = typeof o[k] === 'number' ? Number(a[i + 1]) : a[i + 1];
  }
  return o;
}

const opts = options();
if (!['x11', 'wayland'].includes(opts.desktop)) {
  console.error(`wakeups: --desktop is x11 or wayland, not ${opts.desktop}`);
  process.exit(2);
}

// The host's environment for the GNOME desktop: the host gets private runtime folders, so the
// compositor's socket is named by its full path and PipeWire's folder by its own variable.
function onWayland(x) {
  const runtime = process.env.XDG_RUNTIME_DIR;
  if (!runtime || !process.env.OV_WAYLAND_LOGS) {
    console.error('wakeups: --desktop wayland runs under tests/support/with-wayland.sh (bench/wakeups.sh --wayland)');
    process.exit(2);
  }
  x.env = { ...x.env, WAYLAND_DISPLAY: path.join(runtime, 'wayland-0'), PIPEWIRE_RUNTIME_DIR: runtime,
    XDG_SESSION_TYPE: 'wayland' };
  delete x.env.OV_DESKTOP;
}

// Every thread of `pid` now: { tid: { name, switches } }. A thread gone between the listing and
// the read is left out.
function threads(pid) {
  const out = {};
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      const v = Number(/^voluntary_ctxt_switches:\s*(\d+)/m.exec(status)?.[1] ?? 0);
      const n = Number(/^nonvoluntary_ctxt_switches:\s*(\d+)/m.exec(status)?.[1] ?? 0);
      out[tid] = { name, switches: v + n };
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// Context switches per second by thread name over `seconds`: [{ name, threads, perSec }], most
// first. Threads that started during the window count from zero.
async function wakeups(pid, seconds) {
  const before = threads(pid);
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const after = threads(pid);
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const byName = new Map();
  const perThread = [];
  for (const [tid, t] of Object.entries(after)) {
    const d = t.switches - (before[tid]?.switches ?? 0);
    perThread.push({ tid: Number(tid), name: t.name, perSec: d / elapsed });
    const e = byName.get(t.name) ?? { name: t.name, threads: 0, switches: 0 };
    e.threads++;
    e.switches += d;
    byName.set(t.name, e);
  }
  const rows = [...byName.values()].map((e) => ({ name: e.name, threads: e.threads, perSec: e.switches / elapsed }));
  rows.sort((a, b) => b.perSec - a.perSec || a.name.localeCompare(b.name));
  perThread.sort((a, b) => b.perSec - a.perSec || a.tid - b.tid);
  return { rows, perThread, total: rows.reduce((s, r) => s + r.perSec, 0), seconds: elapsed };
}

async function cpu(pid, samples) {
  const out = await run('pidstat', ['-h', '-u', '-p', String(pid), '1', String(samples)], {
    env: { ...process.env, LC_ALL: 'C' },
  });
  let cols = null;
  const values = [];
  for (const line of out.split('\n')) {
    if (line.startsWith('#')) {
      cols = line.slice(1).trim().split(/\s+/);
      continue;
    }
    const f = line.trim().split(/\s+/);
    if (cols && f.length === cols.length) values.push(Number(f[cols.indexOf('%CPU')]));
  }
  return values;
}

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
  const result = { machine: m, started: new Date().toISOString() };
  try {
    const { x } = await startX(children, { screen: '1920x1080x24' });
    await run('xsetroot', ['-solid', '#2f4f6f'], { env: x.env });
    await x.xdo('mousemove', '--sync', ...POINTER_PARK);
    if (opts.desktop === 'wayland') onWayland(x);
    const srv = await hostSession(children, x);
    await sleep(opts.settle * 1000);
    const load = loadavg();
    const w = await wakeups(srv.pid, opts.seconds);
    console.log(`\n## wakeups of the host with one idle session (${opts.desktop}): ${opts.seconds} s, load average ${load}\n`);
    console.log('| thread | threads | wakeups/s |');
    console.log('|---|---|---|');
    for (const r of w.rows) console.log(`| ${r.name} | ${r.threads} | ${r.perSec.toFixed(1)} |`);
    console.log(`| all | ${w.rows.reduce((s, r) => s + r.threads, 0)} | ${w.total.toFixed(1)} |`);
    // Threads without a name of their own carry the program's: these tell them apart.
    console.log('\nthe threads that woke most (id, name, wakeups/s): '
      + w.perThread.filter((t) => t.perSec >= 0.5).slice(0, 10).map((t) => `${t.tid} ${t.name} ${t.perSec.toFixed(1)}`).join('; '));
    const cpuLoad = loadavg();
    const c = await cpu(srv.pid, opts.samples);
    console.log(`\n## % of one core, ${c.length} one-second samples: mean ${mean(c).toFixed(2)}, p95 ${percentile(c, 0.95).toFixed(1)}; load average ${cpuLoad} → ${loadavg()}`);
    Object.assign(result, { wakeups: w, cpu: c, loadavg: [load, cpuLoad, loadavg()] });
    await srv.stop();
  } catch (err) {
    console.error(`wakeups: ${err.stack ?? err}`);
    await quit(1);
  }
  if (opts.out) fs.writeFileSync(opts.out, JSON.stringify(result, null, 2));
  await quit(0);
}

main();
