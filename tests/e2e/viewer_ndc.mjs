// A technician's viewer on node-datachannel (libdatachannel), speaking to the development
// server's hub like the viewer page does, for the session's end-to-end test. Usage:
//   node viewer_ndc.mjs --server URL --code CODE
import nodeDataChannel from 'node-datachannel';
import WebSocket from 'ws';
import { HubClient } from '../../tools/viewer/js/hub-client.js';
import { emit, onCommand, args, textEnvelope, PING_PAYLOAD } from './viewer_common.mjs';

const { server, code } = args();
const BIG = 8 * 1024 * 1024;

let pc = null;
const channels = {};
const order = [];
let remoteSet = false;
const pendingIce = [];
const files = { count: 0, bytes: 0, first: 0, last: 0 };
let expect = null;
const waiters = [];
let hostConfig = null;
let monitors = null;
let pong = null;

const settle = () => {
  for (const w of waiters.splice(0)) {
    if (!w.cond()) waiters.push(w);
    else w.resolve();
  }
};
const until = (cond, ms, what) =>
  new Promise((resolve, reject) => {
    if (cond()) return resolve();
    const t = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    waiters.push({ cond, resolve: () => { clearTimeout(t); resolve(); } });
  });

function unwrap(data) {
  try {
    const text = typeof data === 'string' ? data : data.toString('utf8');
    const obj = JSON.parse(text);
    let type, payload;
    for (const [k, v] of Object.entries(obj)) {
      if (k.toLowerCase() === 'type') type = v;
      if (k.toLowerCase() === 'payload') payload = v;
    }
    return typeof type === 'number' && typeof payload === 'string' ? { type, payload } : null;
  } catch {
    return null;
  }
}

function onMessage(label, msg) {
  if (label === 'files') {
    const now = Date.now();
    if (files.count === 0) files.first = now;
    files.count++;
    files.bytes += msg.length;
    files.last = now;
    if (expect && files.count >= expect) {
      expect = null;
      emit('received', { count: files.count, bytes: files.bytes, seconds: (files.last - files.first) / 1000 });
    }
    return;
  }
  if (label !== 'ack') return;
  const env = unwrap(msg);
  if (!env) return;
  if (env.type === 28) hostConfig = JSON.parse(env.payload);
  else if (env.type === 17) monitors = JSON.parse(env.payload);
  else if (env.type === 50) pong = env.payload;
  settle();
}

async function sendWhole(label, text) {
  const ch = channels[label];
  ch.sendMessage(text);
  while (ch.bufferedAmount() > 0 && ch.isOpen()) await new Promise((r) => setTimeout(r, 5));
}

function answer(hub, sdp, ice) {
  pc = new nodeDataChannel.PeerConnection('viewer', {
    iceServers: ice.iceServers.map((s) => {
      const u = new URL(s.urls.replace(/^turn:/, 'turn://'));
      return `turn:${encodeURIComponent(s.username)}:${encodeURIComponent(s.credential)}@${u.hostname}:${u.port || 3478}`;
    }),
    iceTransportPolicy: ice.iceTransportPolicy === 'relay' ? 'relay' : 'all',
    maxMessageSize: BIG,
  });
  pc.onLocalDescription((text, type) => {
    if (type === 'answer') hub.invoke('SendSdp', 'answer', text).catch((e) => emit('error', { message: e.message }));
  });
  pc.onLocalCandidate((cand, mid) => {
    const line = cand.startsWith('a=') ? cand.slice(2) : cand;
    // Relay only: this viewer offers nothing but its relayed address.
    if (ice.iceTransportPolicy === 'relay' && !/ typ relay( |$)/.test(line)) return;
    try {
      hub.send('SendIce', line, mid, null);
    } catch (e) {
      emit('error', { message: e.message });
    }
  });
  pc.onDataChannel((dc) => {
    const label = dc.getLabel();
    channels[label] = dc;
    order.push(label);
    dc.onMessage((m) => onMessage(label, m));
    settle();
  });
  // This viewer takes messages up to 8 MiB and sends up to what it announced itself.
  pc.setRemoteDescription(sdp.replace(/a=max-message-size:\d+/g, `a=max-message-size:${BIG}`), 'offer');
  remoteSet = true;
  for (const c of pendingIce.splice(0)) pc.addRemoteCandidate(c.candidate, c.mid);
}

async function main() {
  const hub = new HubClient(server, { WebSocket, fetch });
  let ice = null;
  hub.on('ReceiveSdp', (peer, type, sdp) => {
    if (type === 'offer') answer(hub, sdp, ice);
  });
  hub.on('ReceiveIce', (peer, candidate, mid) => {
    let line = String(candidate).trim();
    if (line.startsWith('a=')) line = line.slice(2);
    if (!line) return;
    if (!remoteSet) pendingIce.push({ candidate: line, mid });
    else pc.addRemoteCandidate(line, mid);
  });
  hub.on('SessionClosed', () => emit('closed'));
  await hub.start();
  ice = await hub.invoke('SignIn', 'technician@example.com');
  await hub.invoke('RequestVelloq', code);

  onCommand(async (cmd) => {
    if (cmd.cmd === 'expect') {
      Object.assign(files, { count: 0, bytes: 0, first: 0, last: 0 });
      expect = cmd.count;
      emit('expecting');
    } else if (cmd.cmd === 'pair') {
      const p = pc.getSelectedCandidatePair();
      emit('pair', { local: p?.local?.type ?? null, remote: p?.remote?.type ?? null });
    } else if (cmd.cmd === 'quit') {
      finish(hub, 0);
    }
  });

  await until(() => order.length === 4 && order.every((l) => channels[l].isOpen()), 60000, 'the four channels');
  emit('channels', { order });
  await until(() => hostConfig !== null, 10000, 'the host configuration');
  emit('hostConfig', { config: hostConfig, monitors });

  await sendWhole('ack', JSON.stringify({ Type: 49, Payload: PING_PAYLOAD }));
  await until(() => pong !== null, 10000, 'the pong');
  emit('pong', { sent: PING_PAYLOAD, got: pong });

  for (const size of [262144, 4 * 1024 * 1024]) {
    const big = textEnvelope(size);
    await sendWhole('input', big.envelope);
    emit('sent', { bytes: big.envelope.length, payloadLength: big.payloadLength });
  }
  emit('ready');
}

function finish(hub, code) {
  try {
    hub?.stop();
    pc?.close();
  } catch { /* already closed */ }
  // Cleaning up right after closing has crashed this library; give it a moment.
  setTimeout(() => {
    nodeDataChannel.cleanup();
    process.exit(code);
  }, 300);
}

process.on('SIGTERM', () => finish(null, 1));
main().catch((err) => {
  emit('error', { message: String(err?.stack ?? err) });
  finish(null, 1);
});
