// From a change on the screen to the change painted in the viewer page: the root window's colour
// flips at random intervals (300-700 ms, a fixed seed), headless Chromium with the viewer page
// samples one pixel of its canvas every animation frame, and each flip is matched with the first
// sample that shows its colour. Both sides read the same wall clock: the flipper (bench/flipper.py,
// one X client for all changes) the time around its request and the server's answer, the page performance.timeOrigin + performance.now() (its offset to the page's
// Date.now() is measured and printed). With --servers host,x0vncserver,x11vnc the VNC servers are
// measured the same way in the same browser, one after the other, through Debian's noVNC page
// behind websockify. Run through bench/latency.sh; see bench/README.md.
//
//   node bench/latency.mjs [--changes 60] [--seed 18] [--servers host] [--out results.json]
//
// Environment: OV_PROGRAM (the host program), OV_SOURCE_DIR.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {
  Children, startServer, startHost, waitNewCode, startX, startBrowser, run, until, sleep, MEDIUM, LONG, TECHNICIAN,
} from '../tests/e2e/harness.mjs';
import {
  allowRequest, loadavg, machine, mean, percentile, POINTER_PARK, startNoVnc, startVncPeer, stop, VNC_PEERS,
} from './common.mjs';

function options() {
  const o = { changes: 60, seed: 18, servers: 'host', out: '' };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) {
    const k = a[i].replace(/^--/, '');
    if (!(k in o) || a[i + 1] === undefined) {
      console.error(`latency: unknown or incomplete option ${a[i]}`);
      process.exit(2);
    }
    o[k] = typeof o[k] === 'number' ? Number(a[i + 1]) : a[i + 1];
  }
  o.servers = o.servers.split(',').filter(Boolean);
  for (const s of o.servers) {
    if (s !== 'host' && !VNC_PEERS[s]) {
      console.error(`latency: unknown server ${s} (host, ${Object.keys(VNC_PEERS).join(', ')})`);
      process.exit(2);
    }
  }
  return o;
}

const opts = options();

// The sampled pixel: bottom right, where the root window shows (the host window opens top left).
const SAMPLE = [1800, 900];
const COLOURS = [[0xc0, 0x30, 0x30], [0x30, 0xb0, 0x30], [0x30, 0x40, 0xc0], [0xc0, 0xb0, 0x30], [0x30, 0xb0, 0xb0], [0xb0, 0x30, 0xb0]];
const hex = (c) => `#${c.map((v) => v.toString(16).padStart(2, '0')).join('')}`;
// JPEG keeps a flat colour within a few steps; the palette's colours are far apart.
const near = (a, b) => Math.max(...b.map((v, i) => Math.abs(v - a[i]))) <= 40;

// A small deterministic generator (mulberry32), so that every run flips at the same moments.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Runs in the noVNC page: the same reading of a pixel as the viewer page's hook, on the canvas
// noVNC shows (at 1:1, the page does not scale).
function noVncReader() {
  const canvas = document.querySelector('#screen canvas');
  if (!canvas || canvas.width < 2) return false;
  const ctx = canvas.getContext('2d');
  window.velloqViewer = { readPixel: (x, y) => Array.from(ctx.getImageData(x, y, 1, 1).data) };
  return true;
}

// Runs in the page: samples the pixel every animation frame and keeps every change of colour.
function sampler([x, y]) {
  const lat = { changes: [], frames: 0, first: 0, last: 0, running: true };
  window.__lat = lat;
  let prev = null;
  const tick = () => {
    if (!lat.running) return;
    const t = performance.timeOrigin + performance.now();
    const p = window.velloqViewer.readPixel(x, y).slice(0, 3);
    if (lat.frames === 0) lat.first = t;
    lat.frames++;
    lat.last = t;
    if (!prev || p.some((v, i) => Math.abs(v - prev[i]) > 8)) {
      lat.changes.push({ t, p });
      prev = p;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

const row = (a) => `p50 ${percentile(a, 0.5).toFixed(1)} ms, p95 ${percentile(a, 0.95).toFixed(1)} ms, `
  + `max ${Math.max(...a).toFixed(1)} ms, mean ${mean(a).toFixed(1)} ms`;

async function main() {
  const children = new Children();
  let browser = null;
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
  const results = { machine: m, seed: opts.seed, servers: {} };
  try {
    const { x } = await startX(children, { screen: '1920x1080x24' });
    const desk = { x, current: COLOURS[0] };
    await run('xsetroot', ['-solid', hex(desk.current)], { env: x.env });
    await x.xdo('mousemove', '--sync', ...POINTER_PARK);
    browser = await startBrowser();
    desk.flip = startFlipper(children, x);
    await desk.flip(desk.current);
    for (const name of opts.servers) {
      console.log(`\n## ${name}${name === 'host' ? '' : ' through noVNC'}`);
      const srv = name === 'host' ? await hostPage(children, x, browser) : await noVncPage(children, x, browser, name);
      try {
        await until(async () => near(await browser.page.evaluate(([px, py]) => window.velloqViewer.readPixel(px, py), SAMPLE), desk.current),
          MEDIUM, 'the first colour painted');
        const r = await measure(browser, desk);
        if (srv.log) r.frames = breakdownOf(r.flips, r.painted, srv.log(), r);
        if (srv.drawn) {
          r.drawn = await srv.drawn();
          if (r.drawn.ms.length) {
            console.log(`  ${'frame end arrived to drawn'.padEnd(26)} ${percentile(r.drawn.ms, 0.5).toFixed(1)} / `
              + `${percentile(r.drawn.ms, 0.95).toFixed(1)} / ${Math.max(...r.drawn.ms).toFixed(1)}  `
              + `(in the page, ${r.drawn.ms.length} frames)`);
            const a = r.drawn.fromStartMs;
            console.log(`  ${'frame start arrived to drawn'.padEnd(26)} ${percentile(a, 0.5).toFixed(1)} / `
              + `${percentile(a, 0.95).toFixed(1)} / ${Math.max(...a).toFixed(1)}`);
          }
        }
        results.servers[name] = r;
      } finally {
        await srv.stop();
      }
    }
  } catch (err) {
    console.error(`latency: ${err.stack ?? err}`);
    await quit(1);
  }
  summarise(results);
  if (opts.out) fs.writeFileSync(opts.out, JSON.stringify(results, null, 2));
  await quit(0);
}

// One X client that sets the root colour on request and answers with the times around the
// server's answer: flip(colour) -> [requested, done] (wall clock, ms).
function startFlipper(children, x) {
  const flipper = children.start(fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3',
    [path.join(import.meta.dirname, 'flipper.py')], { env: x.env });
  const answers = [];
  let answered = null;
  readline.createInterface({ input: flipper.stdout }).on('line', (l) => {
    answers.push(l.split(' ').map(Number));
    answered?.();
  });
  return async (c) => {
    const n = answers.length;
    const got = new Promise((r) => { answered = r; });
    flipper.stdin.write(`${hex(c).slice(1)}\n`);
    await Promise.race([got, sleep(MEDIUM)]);
    if (answers.length <= n) throw new Error(`the flipper did not answer: ${flipper.output}`);
    return answers[n];
  };
}

// The host, traced, with the viewer page in the browser, Allow clicked: { log, stop }.
async function hostPage(children, x, browser) {
  const server = await startServer(children);
  // The host logs each frame's timings (woke, round start, compared, sent) for the breakdown.
  const traced = Object.assign(Object.create(Object.getPrototypeOf(x)), x, { env: { ...x.env, OV_SCREEN_TRACE: '1' } });
  const host = await startHost(children, traced, server.url);
  const code = await waitNewCode(server, host, null);
  const since = await server.lastEvent();
  await browser.page.goto(`${server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
  await allowRequest(server, host, since);
  await until(async () => (await browser.state())?.framesPainted > 0, LONG, 'a first painted frame');
  const g = await x.geometry(host.win);
  if (SAMPLE[0] < g.x + g.width && SAMPLE[1] < g.y + g.height) throw new Error('the host window covers the sampled pixel');
  return {
    log: () => host.log(),
    // The page's own share per frame: from the frame's end arriving to its last rectangle drawn.
    async drawn() {
      const st = await browser.state();
      return { ms: st.drawnMs ?? [], fromStartMs: st.drawnFromStartMs ?? [] };
    },
    async stop() {
      await browser.page.goto('about:blank');
      await stop(host.process);
      await stop(server.process);
    },
  };
}

// A VNC peer with websockify in front and noVNC's page in the browser: { stop }.
async function noVncPage(children, x, browser, name) {
  const vnc = await startVncPeer(children, x, name);
  const web = await startNoVnc(children, vnc.port);
  await browser.page.goto(web.url);
  await until(() => browser.page.evaluate(noVncReader), LONG, `noVNC connected to ${vnc.cmd}`);
  return {
    async stop() {
      await browser.page.goto('about:blank');
      await stop(web.process);
      await stop(vnc.process);
    },
  };
}

// The seeded flips against the page's per-animation-frame samples.
async function measure(browser, desk) {
  await browser.page.evaluate(sampler, SAMPLE);
  await sleep(1000);
  const rnd = random(opts.seed);
  const flips = [];
  const loadStart = loadavg();
  for (let i = 0; i < opts.changes; i++) {
    await sleep(300 + Math.floor(rnd() * 401));
    const others = COLOURS.filter((c) => c !== desk.current);
    desk.current = others[Math.floor(rnd() * others.length)];
    const [t0, t1] = await desk.flip(desk.current);
    flips.push({ colour: desk.current, t0, t1 });
  }
  await sleep(1500);
  const lat = await browser.page.evaluate(() => {
    window.__lat.running = false;
    const offsets = [];
    for (let i = 0; i < 20; i++) offsets.push(Date.now() - (performance.timeOrigin + performance.now()));
    return { ...window.__lat, offset: offsets.reduce((s, v) => s + v, 0) / offsets.length };
  });
  const loadEnd = loadavg();

  // Each flip: the first sample after it (before the next flip) that shows its colour. A flip
  // that never shows (a later one overtook it) counts until a later flip shows.
  const painted = flips.map((f, i) => {
    const end = flips[i + 1]?.t0 ?? Infinity;
    const hit = lat.changes.find((c) => c.t + lat.offset >= f.t0 && c.t + lat.offset < end && near(c.p, f.colour));
    return hit ? hit.t + lat.offset : null;
  });
  const fromDone = [];
  const fromStart = [];
  let missed = 0;
  let never = 0;
  flips.forEach((f, i) => {
    let at = painted[i];
    if (at === null) {
      missed++;
      at = painted.slice(i + 1).find((t) => t !== null) ?? null;
      if (at === null) {
        never++;
        return;
      }
    }
    fromDone.push(at - f.t1);
    fromStart.push(at - f.t0);
  });
  const frameMs = (lat.last - lat.first) / Math.max(1, lat.frames - 1);
  console.log(`${flips.length} colour changes of the whole root window, ${300}-${700} ms apart (seed ${opts.seed}); `
    + `${flips.length - missed} painted, ${missed} overtaken by the next change (counted until a later one showed)`
    + `${never ? `, ${never} never followed by a painted change` : ''}`);
  console.log(`page sampled every ${frameMs.toFixed(1)} ms (${lat.frames} animation frames); page clock offset ${lat.offset.toFixed(2)} ms; `
    + `the X server took ${mean(flips.map((f) => f.t1 - f.t0)).toFixed(1)} ms on average`);
  if (fromDone.length) {
    console.log(`change done (the server's answer) to painted: ${row(fromDone)}`);
    console.log(`the request sent to painted:               ${row(fromStart)}`);
  }
  console.log(`load average: ${loadStart} before, ${loadEnd} after`);
  return { loadStart, loadEnd, frameMs, offset: lat.offset, flips, painted, fromDone, fromStart, missed, never };
}

// Side by side: each server's p50 and p95 from the change done to painted, the host's ratio to
// the best peer, and the host's own share.
function summarise(results) {
  const names = Object.keys(results.servers);
  if (!names.length) return;
  console.log('');
  console.log(`## change done to painted, ${opts.changes} changes (seed ${opts.seed}); load average at the end ${loadavg()}`);
  console.log('');
  console.log('| server | p50 ms | p95 ms | max ms | painted / overtaken |');
  console.log('|---|---|---|---|---|');
  for (const n of names) {
    const r = results.servers[n];
    const a = r.fromDone;
    if (!a.length) continue;
    console.log(`| ${n} | ${percentile(a, 0.5).toFixed(1)} | ${percentile(a, 0.95).toFixed(1)} | ${Math.max(...a).toFixed(1)} | `
      + `${r.flips.length - r.missed} / ${r.missed} |`);
  }
  const host = results.servers.host;
  const peers = names.filter((n) => n !== 'host' && results.servers[n].fromDone.length);
  if (host?.fromDone.length && peers.length) {
    const best = Math.min(...peers.map((n) => percentile(results.servers[n].fromDone, 0.95)));
    const ratio = percentile(host.fromDone, 0.95) / best;
    console.log('');
    console.log(`goal: host p95 ≤ 0.8 × the best peer's p95: ${ratio.toFixed(2)} × (${ratio <= 0.8 ? 'met' : 'not met'})`);
  }
  if (host?.share?.length) {
    const p95 = percentile(host.share, 0.95);
    console.log(`goal: the host's share (change done to the last byte handed to the channel) p95 ≤ 5 ms: `
      + `${p95.toFixed(1)} ms (${p95 <= 5 ? 'met' : 'not met'}; ${results.machine.nproc} CPUs)`);
  }
}

// Where each painted change's time went, from the host's frame trace: the change done to the
// round's start (the report reaching the loop, and any wait for the frame interval), the grab and
// comparison, the encoding and sending of every message, and from the last message sent to the
// first sample that showed it (transport, the page's decoding and painting, its sampling).
function breakdownOf(flips, painted, log, result) {
  const frames = [];
  for (const m of log.matchAll(/screen trace: frame (\d+) rects (\d+) woke (\d+) start (\d+) compared (\d+) sent (\d+)/g)) {
    const [seq, rects, woke, start, compared, sent] = m.slice(1).map(Number);
    frames.push({ seq, rects, woke: woke / 1000, start: start / 1000, compared: compared / 1000, sent: sent / 1000 });
  }
  if (!frames.length) {
    console.log('no frame trace in the host log: no breakdown');
    return frames;
  }
  const share = [];
  const parts = { 'change to the loop awake': [], 'awake to the round start': [], 'grab and compare': [], 'encode and send': [], 'sent to painted': [] };
  flips.forEach((f, i) => {
    if (painted[i] === null) return;
    // The first frame whose round began after the change was asked for carries it: the server
    // reports the change to the host as it answers the flipper, so the round may begin a little
    // before the flipper has read the answer (counted as no wait).
    const fr = frames.find((x) => x.start >= f.t0 || (x.woke && x.woke >= f.t0));
    if (!fr || fr.sent > painted[i]) return;
    const begin = fr.woke && fr.woke >= f.t0 ? fr.woke : fr.start;
    parts['change to the loop awake'].push(Math.max(0, begin - f.t1));
    parts['awake to the round start'].push(fr.start > begin ? fr.start - begin : 0);
    parts['grab and compare'].push(fr.compared - fr.start);
    parts['encode and send'].push(fr.sent - fr.compared);
    parts['sent to painted'].push(painted[i] - fr.sent);
    share.push(Math.max(0, fr.sent - f.t1));
  });
  result.share = share;
  console.log(`breakdown of ${parts['grab and compare'].length} painted changes (ms, p50 / p95 / max):`);
  for (const [name, v] of Object.entries(parts)) {
    if (v.length) console.log(`  ${name.padEnd(26)} ${percentile(v, 0.5).toFixed(1)} / ${percentile(v, 0.95).toFixed(1)} / ${Math.max(...v).toFixed(1)}`);
  }
  if (share.length) console.log(`  ${'the host\'s share'.padEnd(26)} ${percentile(share, 0.5).toFixed(1)} / ${percentile(share, 0.95).toFixed(1)} / ${Math.max(...share).toFixed(1)}  (change done to the last message handed to the channel)`);
  return frames;
}

main();
