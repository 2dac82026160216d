// A technician's viewer for the benchmarks, on node-datachannel: asks for a support code, answers
// the host's offer, acknowledges every screen frame as soon as its end arrives (it decodes
// nothing) and counts what arrives. Usage:
//   node bench/viewer_ack.mjs --server URL --code CODE
//
// Events (JSON lines on stdout): requested, channels, frame {count} (the first), stats {id,
// frames, bytes, messages}, closed, error {message}. Commands (JSON lines on stdin):
//   {"cmd":"stats","id":N}   the frames and message bytes received so far, on every channel
//   {"cmd":"quit"}
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { MSG, wrap, isScreenMessage, parseScreenMessage } from '../tools/viewer/js/protocol.js';
import { HubClient } from '../tools/viewer/js/hub-client.js';
import { emit, onCommand, args } from '../tests/e2e/viewer_common.mjs';

// The viewers' npm packages live with the end-to-end tests.
const e2e = createRequire(path.join(import.meta.dirname, '../tests/e2e/package.json'));
const load = async (name) => {
  const mod = await import(pathToFileURL(e2e.resolve(name)).href);
  return mod.default ?? mod;
};
const nodeDataChannel = await load('node-datachannel');
const WebSocket = await load('ws');

const { server, code } = args();

let hub = null;
let pc = null;
let ice = null;
const channels = {};
let remoteSet = false;
const pendingIce = [];
const count = { frames: 0, bytes: 0, messages: 0 };

const size = (m) => (typeof m === 'string' ? Buffer.byteLength(m) : m.byteLength ?? m.length);

function onInputMessage(msg) {
  count.bytes += size(msg);
  count.messages++;
  if (!isScreenMessage(msg)) return;
  const m = parseScreenMessage(msg);
  if (m.kind !== 'end') return;
  count.frames++;
  if (count.frames === 1) emit('frame', { count: 1 });
  const ch = channels.input;
  if (ch?.isOpen()) {
    try {
      ch.sendMessage(wrap(MSG.FRAME_ACK, { Sequence: m.seq }));
    } catch { /* closing */ }
  }
}

function answer(sdp) {
  pc = new nodeDataChannel.PeerConnection('viewer', {
    iceServers: (ice?.iceServers ?? []).map((s) => {
      const u = new URL(s.urls.replace(/^turn:/, 'turn://'));
      return `turn:${encodeURIComponent(s.username)}:${encodeURIComponent(s.credential)}@${u.hostname}:${u.port || 3478}`;
    }),
  });
  pc.onLocalDescription((text, type) => {
    if (type === 'answer') hub.invoke('SendSdp', 'answer', text).catch((e) => emit('error', { message: e.message }));
  });
  pc.onLocalCandidate((cand, mid) => {
    try {
      hub.send('SendIce', cand.startsWith('a=') ? cand.slice(2) : cand, mid, null);
    } catch (e) {
      emit('error', { message: e.message });
    }
  });
  pc.onDataChannel((dc) => {
    const label = dc.getLabel();
    channels[label] = dc;
    if (label === 'input') dc.onMessage(onInputMessage);
    else {
      dc.onMessage((m) => {
        count.bytes += size(m);
        count.messages++;
      });
    }
    if (Object.keys(channels).length === 4) emit('channels', { order: Object.keys(channels) });
  });
  pc.setRemoteDescription(sdp, 'offer');
  remoteSet = true;
  for (const c of pendingIce.splice(0)) pc.addRemoteCandidate(c.candidate, c.mid);
}

async function main() {
  hub = new HubClient(server, { WebSocket, fetch });
  hub.on('ReceiveSdp', (peer, type, sdp) => {
    if (type === 'offer') answer(sdp);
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
  emit('requested');
  onCommand((cmd) => {
    if (cmd.cmd === 'stats') emit('stats', { id: cmd.id, ...count });
    else if (cmd.cmd === 'quit') finish(0);
  });
}

function finish(status) {
  try {
    hub?.stop();
    pc?.close();
  } catch { /* already closed */ }
  // Cleaning up right after closing has crashed this library; give it a moment.
  setTimeout(() => {
    nodeDataChannel.cleanup();
    process.exit(status);
  }, 300);
}

process.on('SIGTERM', () => finish(1));
main().catch((err) => {
  emit('error', { message: String(err?.stack ?? err) });
  finish(1);
});
