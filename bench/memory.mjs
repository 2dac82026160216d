// Where the host's memory goes before a session and with one 1920 × 1080 session: RSS, its
// peak, Pss, the number of libraries mapped, and the breakdown of bench/rss_breakdown.mjs. The
// session's screen changes whole a few times (root colour flips), so that the grabs and the
// comparison with the previous picture have run.
// Run through bench/memory.sh; see bench/README.md.
//
//   node bench/memory.mjs [--flips 10] [--out results.json]
//
// Environment: OV_PROGRAM (the host program), OV_SOURCE_DIR.
import fs from 'node:fs';
import path from 'node:path';
import {
  Children, LONG, MEDIUM, startX, run, sleep, startServer, startHost, waitNewCode,
} from '../tests/e2e/harness.mjs';
import { allowRequest, jsonChild, loadavg, machine, stop, POINTER_PARK } from './common.mjs';
import { breakdown, readRollup } from './rss_breakdown.mjs';

function options() {
  const o = { flips: 10, out: '' };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) {
    const k = a[i].replace(/^--/, '');
    if (!(k in o) || a[i + 1] === undefined) {
      console.error(`memory: unknown or incomplete option ${a[i]}`);
      process.exit(2);
    }
    o[k] = typeof o[k] === 'number' ? Number(a[i + 1]) : a[i + 1];
  }
  return o;
}

const opts = options();
const mib = (kib) => kib / 1024;

// The figures of one moment: RSS, peak RSS (VmHWM), Pss and the shared libraries mapped.
function figures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(new RegExp(`^${name}:\\s*(\\d+) kB`, 'm').exec(status)?.[1] ?? 0);
  const libs = new Set();
  for (const line of fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const path = line.split(/\s+/).slice(5).join(' ');
    if (/\.so(\.|$)/.test(path)) libs.add(path);
  }
  return { rssMiB: mib(kib('VmRSS')), peakMiB: mib(kib('VmHWM')), pssMiB: mib(readRollup(pid).Pss), libraries: libs.size };
}

const line = (label, f) => `| ${label} | ${f.rssMiB.toFixed(1)} | ${f.peakMiB.toFixed(1)} | ${f.pssMiB.toFixed(1)} | ${f.libraries} |`;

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
    const server = await startServer(children);
    const host = await startHost(children, x, server.url);
    const pid = host.process.pid;
    const code = await waitNewCode(server, host, null);
    await sleep(2000);
    const before = figures(pid);
    const breakdowns = [breakdown(pid, 'no session, a code shown')];
    const since = await server.lastEvent();
    const viewer = jsonChild(children, 'node', [path.join(import.meta.dirname, 'viewer_ack.mjs'), '--server', server.url, '--code', code]);
    await viewer.wait('requested', MEDIUM);
    await allowRequest(server, host, since);
    await viewer.wait('channels', LONG);
    await viewer.wait('frame', MEDIUM);
    await sleep(2000);
    const connected = figures(pid);
    breakdowns.push(breakdown(pid, 'one session, just connected'));
    const colours = ['#6f2f2f', '#2f6f2f', '#2f2f6f', '#6f6f2f', '#2f6f6f'];
    for (let i = 0; i < opts.flips; i++) {
      await run('xsetroot', ['-solid', colours[i % colours.length]], { env: x.env });
      await sleep(300);
    }
    await sleep(2000);
    const after = figures(pid);
    breakdowns.push(breakdown(pid, `one session, after ${opts.flips} full-screen changes`));
    for (const b of breakdowns) console.log(`\n${b}`);
    console.log('\n## memory of the host (MiB; libraries: shared objects mapped)\n');
    console.log('| moment | RSS | max RSS | Pss | libraries |');
    console.log('|---|---|---|---|---|');
    console.log(line('no session, a code shown', before));
    console.log(line('one session, just connected', connected));
    console.log(line(`one session, after ${opts.flips} full-screen changes`, after));
    console.log(`\nload average at the end ${loadavg()}`);
    Object.assign(result, { before, connected, after, breakdowns });
    viewer.send({ cmd: 'quit' });
    await Promise.race([viewer.proc.exited, sleep(3000)]);
    await stop(viewer.proc);
    await stop(host.process);
    await stop(server.process);
  } catch (err) {
    console.error(`memory: ${err.stack ?? err}`);
    await quit(1);
  }
  if (opts.out) fs.writeFileSync(opts.out, JSON.stringify(result, null, 2));
  await quit(0);
}

main();
