// A technician's viewer on node-datachannel that the fault tests drive line by line and may kill
// at any moment. It asks for a support code, answers the host's offer, acknowledges every screen
// frame (so that the host keeps streaming) and sends input on command. Usage:
//   node viewer_ndc_driven.mjs --server URL --code CODE
//
// Events (JSON lines on stdout): requested, channels, hostConfig, monitors {list} (each display
// list), frame {count, width, height} (the first, every tenth and each at a new size),
// frames {count, id}, sent {what}, storm {count, ended}, peer-closed, closed {reason}, channel-closed {label},
// error {message}. Commands (JSON lines on stdin):
//   {"cmd":"hold","x":nx,"y":ny}     key down VK_SHIFT, then left button down at (nx, ny)
//   {"cmd":"input","x":nx,"y":ny}    a move, a click and a key press and release
//   {"cmd":"storm","x":nx,"y":ny,"ms":N}  presses of Shift and the left button, back to back,
//                                    for N ms or until the channel closes
//   {"cmd":"frames","id":N}          answers frames {count, id}: the frames received so far
//   {"cmd":"oversize","bytes":N}     one message of N bytes on "input" (past the host's limit);
//                                    needs OV_VIEWER_MAX_MESSAGE=N or more, the size this viewer
//                                    then reads in the offer instead of the one the host offers
//   {"cmd":"close-peer"}             closes every channel, then the peer connection; stays on the hub
//   {"cmd":"quit"}                   leaves the session and ends
import nodeDataChannel from 'node-datachannel';
import WebSocket from 'ws';
import { HubClient } from '../../tools/viewer/js/hub-client.js';
import { MSG, wrap, unwrap, isScreenMessage, parseScreenMessage } from '../../tools/viewer/js/protocol.js';
import { emit, onCommand, args } from './viewer_common.mjs';

const { server, code } = args();
const VK_SHIFT = 0x10;
const VK_A = 0x41;

let hub = null;
let pc = null;
let ice = null;
const channels = {};
const closedChannels = new Set();
let remoteSet = false;
const pendingIce = [];
let frames = 0;
let hostConfigSeen = false;

function onInputMessage(msg) {
  if (!isScreenMessage(msg)) return;
  const m = parseScreenMessage(msg);
  if (m.kind === 'start') {
    onInputMessage.size = { width: m.width, height: m.height };
  } else if (m.kind === 'end') {
    frames++;
    const size = onInputMessage.size;
    const resized = size.width !== onInputMessage.told?.width || size.height !== onInputMessage.told?.height;
    if (frames === 1 || frames % 10 === 0 || resized) {
      onInputMessage.told = size;
      emit('frame', { count: frames, ...size });
    }
    sendInput(MSG.FRAME_ACK, { Sequence: m.seq });
  }
}

function onAckMessage(msg) {
  const env = unwrap(typeof msg === 'string' ? msg : msg.toString('utf8'));
  if (env?.type === MSG.MONITOR_LIST) {
    emit('monitors', { list: env.payload });
  }
  if (env?.type === MSG.HOST_CONFIG && !hostConfigSeen) {
    hostConfigSeen = true;
    emit('hostConfig', { config: env.payload });
  }
}

// Sends one envelope on the "input" channel; false when the channel is gone.
function sendInput(type, payload) {
  const ch = channels.input;
  if (!ch || !ch.isOpen()) return false;
  try {
    ch.sendMessage(wrap(type, payload));
    return true;
  } catch {
    return false;
  }
}

const at = (cmd) => ({ NormalizedX: cmd.x ?? 0.9, NormalizedY: cmd.y ?? 0.9 });

function answer(sdp) {
  // A viewer that ignores the size the host offers, to send more than the host takes: it reads
  // a larger one in the offer and raises its own cap to match.
  const maxMessage = Number(process.env.OV_VIEWER_MAX_MESSAGE) || 0;
  if (maxMessage) sdp = sdp.replace(/a=max-message-size:\d+/g, `a=max-message-size:${maxMessage}`);
  pc = new nodeDataChannel.PeerConnection('viewer', {
    ...(maxMessage ? { maxMessageSize: maxMessage } : {}),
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
    if (label === 'ack') dc.onMessage(onAckMessage);
    dc.onClosed(() => {
      closedChannels.add(label);
      emit('channel-closed', { label });
    });
    if (Object.keys(channels).length === 4) emit('channels', { order: Object.keys(channels) });
  });
  pc.setRemoteDescription(sdp, 'offer');
  remoteSet = true;
  for (const c of pendingIce.splice(0)) pc.addRemoteCandidate(c.candidate, c.mid);
}

async function storm(cmd) {
  const end = Date.now() + (cmd.ms ?? 3000);
  let count = 0;
  while (Date.now() < end) {
    const ok = sendInput(MSG.KEY, { VirtualKey: VK_SHIFT, IsDown: true, IsExtended: false })
      && sendInput(MSG.MOUSE_BUTTON, { Button: 0, IsDown: true, ...at(cmd) });
    if (!ok) break;
    count++;
    // Back to back, yet without letting the send buffer grow without bound.
    while (channels.input.isOpen() && channels.input.bufferedAmount() > 65536) await new Promise((r) => setImmediate(r));
    if (count % 20 === 0) await new Promise((r) => setImmediate(r));
  }
  emit('storm', { count, ended: !channels.input?.isOpen() });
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
  hub.on('SessionClosed', (reason) => emit('closed', { reason: reason ?? null }));
  hub.on('VelloqDeclined', (r) => emit('closed', { reason: r?.reason ?? 'declined' }));
  await hub.start();
  ice = await hub.invoke('SignIn', 'technician@example.com');
  await hub.invoke('RequestVelloq', code);
  emit('requested');

  onCommand(async (cmd) => {
    if (cmd.cmd === 'hold') {
      const ok = sendInput(MSG.KEY, { VirtualKey: VK_SHIFT, IsDown: true, IsExtended: false })
        && sendInput(MSG.MOUSE_BUTTON, { Button: 0, IsDown: true, ...at(cmd) });
      emit('sent', { what: 'hold', ok });
    } else if (cmd.cmd === 'input') {
      const ok = sendInput(MSG.MOUSE_MOVE, at(cmd))
        && sendInput(MSG.MOUSE_BUTTON, { Button: 0, IsDown: true, ...at(cmd) })
        && sendInput(MSG.MOUSE_BUTTON, { Button: 0, IsDown: false, ...at(cmd) })
        && sendInput(MSG.KEY, { VirtualKey: VK_A, IsDown: true, IsExtended: false })
        && sendInput(MSG.KEY, { VirtualKey: VK_A, IsDown: false, IsExtended: false });
      emit('sent', { what: 'input', ok });
    } else if (cmd.cmd === 'oversize') {
      let ok = false;
      let message = null;
      try {
        ok = channels.input?.sendMessageBinary(Buffer.alloc(cmd.bytes, 0x41)) ?? false;
      } catch (e) {
        message = e.message;
      }
      emit('sent', { what: 'oversize', ok, message, limit: channels.input?.maxMessageSize() });
    } else if (cmd.cmd === 'storm') {
      await storm(cmd);
    } else if (cmd.cmd === 'frames') {
      emit('frames', { count: frames, id: cmd.id });
    } else if (cmd.cmd === 'close-peer') {
      // Each channel's close is a message of its own to the host; closing only the connection
      // can tear the transport down before its last packets left on a busy machine.
      for (const dc of Object.values(channels)) {
        try { dc.close(); } catch { /* already closed */ }
      }
      const until = Date.now() + 1000;
      while (closedChannels.size < Object.keys(channels).length && Date.now() < until) {
        await new Promise((r) => setTimeout(r, 10));
      }
      pc?.close();
      emit('peer-closed');
    } else if (cmd.cmd === 'quit') {
      finish(0);
    }
  });
}

function finish(code) {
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

process.on('SIGTERM', () => finish(1));
main().catch((err) => {
  emit('error', { message: String(err?.stack ?? err) });
  finish(1);
});
