// A receiving peer on node-datachannel for programs that drive the host's WebRTC engine by hand
// (the engine's tests, the screen benchmark). Signalling is JSON lines on stdin and stdout:
//   in:  {"cmd":"offer","sdp":…}  {"cmd":"candidate","candidate":…,"mid":…}  {"cmd":"quit"}
//   out: {"event":"answer","sdp":…}  {"event":"candidate","candidate":…,"mid":…}
//        {"event":"open","label":…}
// With --report messages, every message is reported: {"event":"message","label","size","text"}
// (its first 200 bytes as text). With --report frames, the binary screen messages on "input"
// are read as a viewer reads them: each frame end is acknowledged on "input" with a type-21
// envelope and reported: {"event":"frame","sequence","rects","bytes","at"} ("at": wall-clock
// milliseconds of its arrival, fractional).
import nodeDataChannel from 'node-datachannel';
import { emit, onCommand, args } from './viewer_common.mjs';

const { report = 'frames' } = args();
const BIG = 8 * 1024 * 1024;

let pc = null;
const pending = [];
let remoteSet = false;
let frame = null;

const u32 = (b, at) => b.readUInt32LE(at);
const wallMs = () => performance.timeOrigin + performance.now();

function onScreenMessage(dc, msg) {
  if (typeof msg === 'string' || msg.length < 8 || msg[0] !== 0x52 || msg[1] !== 0x43) return;
  const kind = msg[3];
  const sequence = u32(msg, 4);
  if (kind === 1) {
    frame = { sequence, rects: 0, bytes: msg.length };
  } else if (kind === 4 && frame && frame.sequence === sequence) {
    frame.rects++;
    frame.bytes += msg.length;
  } else if (kind === 6 && frame && frame.sequence === sequence) {
    frame.bytes += msg.length;
    dc.sendMessage(JSON.stringify({ Type: 21, Payload: JSON.stringify({ Sequence: sequence }) }));
    emit('frame', { ...frame, at: wallMs() });
    frame = null;
  }
}

function answer(sdp) {
  pc = new nodeDataChannel.PeerConnection('receiver', { iceServers: [], maxMessageSize: BIG });
  pc.onLocalDescription((text, type) => {
    if (type === 'answer') emit('answer', { sdp: text });
  });
  pc.onLocalCandidate((cand, mid) => {
    emit('candidate', { candidate: cand.startsWith('a=') ? cand.slice(2) : cand, mid });
  });
  pc.onDataChannel((dc) => {
    const label = dc.getLabel();
    dc.onMessage((m) => {
      if (report === 'messages') {
        const b = typeof m === 'string' ? Buffer.from(m) : m;
        emit('message', { label, size: b.length, text: b.subarray(0, 200).toString('latin1') });
      } else if (label === 'input') {
        onScreenMessage(dc, m);
      }
    });
    emit('open', { label });
  });
  pc.setRemoteDescription(sdp.replace(/a=max-message-size:\d+/g, `a=max-message-size:${BIG}`), 'offer');
  remoteSet = true;
  for (const c of pending.splice(0)) pc.addRemoteCandidate(c.candidate, c.mid);
}

function finish(code) {
  try {
    pc?.close();
  } catch { /* already closed */ }
  // Cleaning up right after closing has crashed this library; give it a moment.
  setTimeout(() => {
    nodeDataChannel.cleanup();
    process.exit(code);
  }, 300);
}

onCommand((cmd) => {
  if (cmd.cmd === 'offer') {
    answer(cmd.sdp);
  } else if (cmd.cmd === 'candidate') {
    if (!remoteSet) pending.push(cmd);
    else pc.addRemoteCandidate(cmd.candidate, cmd.mid);
  } else if (cmd.cmd === 'quit') {
    finish(0);
  }
});
process.stdin.on('end', () => finish(0));
process.on('SIGTERM', () => finish(1));
