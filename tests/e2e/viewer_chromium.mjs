// The technician's viewer page (served by the development server) in headless Chromium, driven
// for the session's end-to-end test. Usage:
//   node viewer_chromium.mjs --server URL --code CODE
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { emit, onCommand, args, textEnvelope, PING_PAYLOAD } from './viewer_common.mjs';

const { server, code } = args();

// Counts what arrives on "files" and keeps the page's peer connections for their statistics.
const instrument = () => {
  const Base = window.RTCPeerConnection;
  const ov = { peers: [], files: { count: 0, bytes: 0, first: 0, last: 0 } };
  window.__ov = ov;
  window.RTCPeerConnection = class extends Base {
    constructor(...a) {
      super(...a);
      ov.peers.push(this);
      this.addEventListener('datachannel', (e) => {
        const ch = e.channel;
        if (ch.label !== 'files') return;
        ch.binaryType = 'arraybuffer';
        ch.addEventListener('message', (m) => {
          const f = ov.files;
          const now = performance.now();
          if (f.count === 0) f.first = now;
          f.count++;
          f.bytes += m.data.byteLength ?? m.data.length;
          f.last = now;
        });
      });
    }
  };
};

const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-e2e-chromium-'));
let ctx;

async function main() {
  ctx = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const page = ctx.pages()[0] ?? (await ctx.newPage());
  page.on('pageerror', (e) => emit('log', { message: `pageerror ${e.message}` }));
  await page.addInitScript(instrument);
  const state = () => page.evaluate(() => window.velloqViewer?.state ?? null);
  const until = async (cond, ms, what) => {
    const end = Date.now() + ms;
    for (;;) {
      const s = await state();
      if (s && cond(s)) return s;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(s)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };

  onCommand(async (cmd) => {
    if (cmd.cmd === 'expect') {
      await page.evaluate(() => Object.assign(window.__ov.files, { count: 0, bytes: 0, first: 0, last: 0 }));
      emit('expecting');
      const end = Date.now() + 120000;
      for (;;) {
        const f = await page.evaluate(() => ({ ...window.__ov.files }));
        if (f.count >= cmd.count) {
          emit('received', { count: f.count, bytes: f.bytes, seconds: (f.last - f.first) / 1000 });
          return;
        }
        if (Date.now() > end) throw new Error(`received only ${f.count} of ${cmd.count}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    } else if (cmd.cmd === 'pair') {
      const pair = await page.evaluate(async () => {
        const pc = window.__ov.peers.at(-1);
        const stats = await pc.getStats();
        let pairId = null;
        stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId; });
        const p = pairId ? stats.get(pairId) : null;
        if (!p) return null;
        return { local: stats.get(p.localCandidateId)?.candidateType, remote: stats.get(p.remoteCandidateId)?.candidateType };
      });
      emit('pair', pair ?? { local: null, remote: null });
    } else if (cmd.cmd === 'quit') {
      await finish(0);
    }
  });

  const q = new URLSearchParams({ email: 'technician@example.com', code });
  await page.goto(`${server}/?${q}`);
  const s = await until((x) => x.channelsOpen.length === 4, 60000, 'the four channels');
  emit('channels', { order: s.channelsOpen });
  const c = await until((x) => x.hostConfig !== null, 10000, 'the host configuration');
  emit('hostConfig', { config: c.hostConfig, monitors: c.monitors });

  const pong = await page.evaluate((p) => window.velloqViewer.ping(p), PING_PAYLOAD);
  emit('pong', { sent: PING_PAYLOAD, got: pong?.payload ?? null });

  const big = textEnvelope(262144);
  await page.evaluate((n) => {
    const fill = n;
    window.velloqViewer.sendEnvelope('input', 48, { Text: 'a'.repeat(fill) });
  }, JSON.parse(JSON.parse(big.envelope).Payload).Text.length);
  emit('sent', { bytes: big.envelope.length, payloadLength: big.payloadLength });
  emit('ready');
}

async function finish(code) {
  try {
    await ctx?.close();
  } catch { /* already gone */ }
  fs.rmSync(userDataDir, { recursive: true, force: true });
  process.exit(code);
}

process.on('SIGTERM', () => finish(1));
main().catch(async (err) => {
  emit('error', { message: String(err?.stack ?? err) });
  await finish(1);
});
