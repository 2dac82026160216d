// The technician's viewer: sign in, reach a host by support code or by device
// ID and password, answer the host's WebRTC offer, paint its screen and send
// pointer, wheel, key and text input. `window.velloqViewer` exposes the state
// and the main actions for automation.

import { HubClient, HubCallError } from './hub-client.js';
import { MSG, wrap, unwrap, field, isScreenMessage, splitText } from './protocol.js';
import { ScreenPainter } from './screen.js';
import { virtualKey } from './keymap.js';
import { passwordKey, challengeResponse } from './auth.js';
import { FilePanel } from './files.js';

const $ = (id) => document.getElementById(id);

const CURSORS = ['default', 'text', 'wait', 'crosshair', 'pointer', 'move', 'ns-resize', 'ew-resize',
  'nesw-resize', 'nwse-resize', 'not-allowed', 'progress', 'none'];

const PING_INTERVAL_MS = 5000;
const WHEEL_PIXELS_PER_NOTCH = 100;
const WHEEL_LINES_PER_NOTCH = 3;

// Everything automation may look at; kept current as things happen.
const state = {
  hubConnected: false,
  signedIn: false,
  email: '',
  technicianId: '',
  iceServers: [],
  iceTransportPolicy: 'all',
  phase: 'signed-out', // signed-out, idle, requesting, waiting-approval, authenticating, negotiating, connected, closed
  target: null, // { kind: 'code' | 'device', id }
  connectKind: '', // attended, password or owner
  status: '',
  approval: null,
  authResult: null,
  peerState: 'new',
  channelsOpen: [],
  hostConfig: null,
  monitors: [],
  activeIndex: -1,
  framesPainted: 0,
  framesDropped: 0,
  lastFrameSeq: 0,
  frameSize: null,
  lastFrameRects: 0,
  drawnMs: [], // the last frames' times from their end arriving to drawn, oldest first
  drawnFromStartMs: [], // the same from their start arriving
  cursor: 0,
  pingsSent: 0,
  lastPong: null,
  closedReason: '',
  errors: [],
  ignoredMessages: 0,
};

let hub = null;
let settings = null;
let hashWasm = null;
let session = null; // the current connection attempt, see newSession()
const extraHandlers = new Map(); // "label:type" -> fn(payload, envelope), for later features
let files = null; // the file panel, see init()

function note(err) {
  const text = typeof err === 'string' ? err : (err?.message ?? String(err));
  state.errors.push(text);
  if (state.errors.length > 100) state.errors.shift();
  console.warn('viewer:', text);
}

function setStatus(text, isError = false) {
  state.status = text;
  const el = $('status');
  el.textContent = text;
  el.classList.toggle('error', isError);
}

function reasonOf(err) {
  return err instanceof HubCallError ? err.reason : (err?.message ?? String(err));
}

// ---- hub --------------------------------------------------------------------

async function ensureHub() {
  if (hub && state.hubConnected) return hub;
  const h = new HubClient(location.origin);
  h.on('VelloqApproved', onApproved);
  h.on('VelloqDeclined', (info) => endSession(field(info, 'reason') || 'The customer declined the request.', false));
  h.on('ReceiveAuthChallenge', onChallenge);
  h.on('ReceiveAuthResult', onAuthResult);
  h.on('ReceiveSdp', (peer, type, sdp) => {
    if (type === 'offer') answerOffer(sdp).catch((err) => failSession(`Could not answer the host: ${err.message}`));
  });
  h.on('ReceiveIce', (peer, candidate, mid, index) => addRemoteIce(candidate, mid, index));
  h.on('SessionClosed', (reason) => endSession(reason || 'The session was closed.', false));
  h.onclose(() => {
    if (hub !== h) return;
    state.hubConnected = false;
    state.signedIn = false;
    if (session && !session.ended) endSession('Connection to the support server was lost.', false);
    render();
  });
  await h.start();
  hub = h;
  state.hubConnected = true;
  return h;
}

async function signIn(email) {
  const h = await ensureHub();
  const res = await h.invoke('SignIn', email);
  state.signedIn = true;
  state.email = res.email;
  state.technicianId = res.technicianId;
  state.iceServers = Array.isArray(res.iceServers) ? res.iceServers : [];
  state.iceTransportPolicy = res.iceTransportPolicy === 'relay' ? 'relay' : 'all';
  if (state.phase === 'signed-out') state.phase = 'idle';
  try {
    localStorage.setItem('velloq.email', state.email);
  } catch { /* storage may be unavailable */ }
  render();
  return res;
}

// Signs in again after a lost hub connection, with the same email.
async function ready() {
  if (state.hubConnected && state.signedIn) return;
  if (!state.email) throw new Error('Sign in first.');
  await signIn(state.email);
}

function signOut() {
  leave();
  const h = hub;
  hub = null;
  h?.stop();
  Object.assign(state, { hubConnected: false, signedIn: false, email: '', technicianId: '', phase: 'signed-out' });
  try {
    localStorage.removeItem('velloq.email');
  } catch { /* ignore */ }
  setStatus('');
  render();
}

// ---- one connection attempt ---------------------------------------------------

function newSession(target) {
  if (session && !session.ended) leave();
  session = {
    target,
    pc: null,
    channels: {},
    remoteSet: false,
    pendingIce: [],
    key: null, // password kind: Promise of the Argon2id key
    ended: false,
    heldKeys: new Map(), // code -> { vk, extended }
    heldButtons: new Set(),
    pings: new Map(), // payload -> { resolve, sentAt }
    pingTimer: null,
    painter: null,
  };
  Object.assign(state, {
    target,
    connectKind: '',
    approval: null,
    authResult: null,
    peerState: 'new',
    channelsOpen: [],
    hostConfig: null,
    monitors: [],
    activeIndex: -1,
    framesPainted: 0,
    framesDropped: 0,
    lastFrameSeq: 0,
    frameSize: null,
    lastFrameRects: 0,
    drawnMs: [],
    drawnFromStartMs: [],
    cursor: 0,
    lastPong: null,
    closedReason: '',
  });
  return session;
}

async function connectCode(code) {
  await ready();
  const s = newSession({ kind: 'code', id: code.replace(/[\s-]/g, '') });
  state.connectKind = 'attended';
  state.phase = 'requesting';
  setStatus('Sending your request…');
  render();
  try {
    await hub.invoke('RequestVelloq', s.target.id);
  } catch (err) {
    if (session === s) endSession(reasonOf(err), false, true);
    throw err;
  }
  if (session === s && state.phase === 'requesting') {
    state.phase = 'waiting-approval';
    setStatus('Waiting for the customer to allow the connection…');
    render();
  }
}

async function connectDevice(deviceId, password) {
  await ready();
  const s = newSession({ kind: 'device', id: deviceId.replace(/[\s-]/g, '') });
  state.phase = 'authenticating';
  setStatus('Connecting to the computer…');
  render();
  // The hash takes a moment and 64 MiB; start it while the host is reached.
  s.key = loadCrypto().then(() => passwordKey(hashWasm, password ?? '', settings.passwordSalt));
  s.key.catch(() => {}); // reported when used
  try {
    const res = await hub.invoke('ConnectHost', s.target.id);
    state.connectKind = res.kind;
    if (res.kind === 'owner' && session === s) setStatus('Connecting to your computer…');
    else if (session === s) setStatus('Checking the password…');
  } catch (err) {
    if (session === s) endSession(reasonOf(err), false, true);
    throw err;
  }
  render();
}

async function loadCrypto() {
  if (!settings) {
    const res = await fetch('/settings.json', { cache: 'no-store' });
    if (!res.ok) throw new Error(`settings: ${res.status}`);
    settings = await res.json();
  }
  if (!hashWasm) hashWasm = await import('/vendor/hash-wasm.js');
}

async function onChallenge(challenge) {
  const s = session;
  if (!s || s.ended || !s.key) return;
  try {
    const key = await s.key;
    const response = await challengeResponse(hashWasm, key, String(challenge));
    if (session === s && !s.ended) await hub.invoke('SendAuthResponse', response);
  } catch (err) {
    note(err);
    if (session === s) failSession(`Could not answer the password check: ${reasonOf(err)}`);
  }
}

function onAuthResult(ok, reason) {
  if (!session || session.ended) return;
  state.authResult = { ok: !!ok, reason: reason ?? null };
  if (!ok) {
    failSession(reason || 'The computer refused the connection.');
    return;
  }
  if (state.phase !== 'connected') {
    state.phase = 'negotiating';
    setStatus('Accepted. Setting up the connection…');
  }
  render();
}

function onApproved(info) {
  if (!session || session.ended || session.target.kind !== 'code') return;
  state.approval = {
    requestId: field(info, 'requestId'),
    protocolVersion: field(info, 'protocolVersion'),
    clipboard: !!field(info, 'clipboard'),
    files: !!field(info, 'files'),
  };
  state.phase = 'negotiating';
  setStatus('The customer allowed the connection. Connecting…');
  render();
}

// ---- WebRTC -----------------------------------------------------------------

async function answerOffer(sdp) {
  const s = session;
  if (!s || s.ended) return;
  if (s.pc) {
    s.pc.close();
    s.channels = {};
    s.remoteSet = false;
  }
  const pc = new RTCPeerConnection({ iceServers: state.iceServers, iceTransportPolicy: state.iceTransportPolicy });
  s.pc = pc;
  pc.onicecandidate = (ev) => {
    const c = ev.candidate;
    if (!c || !c.candidate || session !== s || s.ended) return;
    try {
      hub.send('SendIce', c.candidate, c.sdpMid ?? null, c.sdpMLineIndex ?? null);
    } catch (err) {
      note(err);
    }
  };
  pc.onconnectionstatechange = () => {
    if (session !== s) return;
    state.peerState = pc.connectionState;
    if (pc.connectionState === 'connected') {
      state.phase = 'connected';
      setStatus('Connected.');
    } else if (pc.connectionState === 'failed') {
      failSession('The connection to the computer failed.');
      return;
    }
    render();
  };
  pc.ondatachannel = (ev) => setupChannel(s, ev.channel);
  await pc.setRemoteDescription({ type: 'offer', sdp });
  s.remoteSet = true;
  for (const c of s.pendingIce.splice(0)) await addCandidate(pc, c);
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  if (session !== s || s.ended) return;
  await hub.invoke('SendSdp', 'answer', pc.localDescription.sdp);
}

function addRemoteIce(candidate, mid, index) {
  const s = session;
  if (!s || s.ended || typeof candidate !== 'string') return;
  let line = candidate.trim();
  if (line.startsWith('a=')) line = line.slice(2);
  if (!line) return;
  const c = { candidate: line, sdpMid: mid ?? '', sdpMLineIndex: Number.isInteger(index) ? index : 0 };
  if (!s.remoteSet || !s.pc) {
    s.pendingIce.push(c);
    return;
  }
  addCandidate(s.pc, c);
}

async function addCandidate(pc, c) {
  try {
    await pc.addIceCandidate(c);
  } catch (err) {
    note(`add candidate: ${err.message}`);
  }
}

function setupChannel(s, ch) {
  ch.binaryType = 'arraybuffer';
  s.channels[ch.label] = ch;
  let opened = false;
  ch.onopen = () => {
    if (session !== s || opened) return;
    opened = true;
    state.channelsOpen.push(ch.label);
    if (ch.label === 'input') startScreen(s);
    if (ch.label === 'ack') startPings(s);
    if (ch.label === 'files') files.opened(filesAllowed());
    render();
  };
  ch.onclose = () => {
    if (session === s && !s.ended) note(`channel ${ch.label} closed`);
  };
  ch.onmessage = (ev) => {
    if (session !== s || s.ended) return;
    try {
      onChannelMessage(s, ch.label, ev.data);
    } catch (err) {
      note(`${ch.label}: ${err.message}`);
    }
  };
  // A channel may already be open when it is handed over.
  if (ch.readyState === 'open') ch.onopen();
}

function onChannelMessage(s, label, data) {
  if (label === 'input' && typeof data !== 'string' && isScreenMessage(data)) {
    s.painter.handle(data);
    return;
  }
  const env = unwrap(data);
  if (!env) {
    state.ignoredMessages++;
    return;
  }
  if (label === 'ack') {
    switch (env.type) {
      case MSG.MONITOR_LIST: return onMonitorList(env.payload);
      case MSG.CURSOR: return onCursor(env.payload);
      case MSG.HOST_CONFIG: return onHostConfig(env.payload);
      case MSG.PONG: return onPong(s, env.payloadText);
      default: break;
    }
  }
  // Clipboard and file messages are handled by the features that register for them.
  const fn = extraHandlers.get(`${label}:${env.type}`);
  if (fn) fn(env.payload, env);
  else state.ignoredMessages++;
}

// ---- screen -------------------------------------------------------------------

const DRAWN_KEPT = 256;

function startScreen(s) {
  const canvas = $('screen');
  // No alpha: the pictures are opaque, and an opaque canvas is cheaper to draw on and show.
  const ctx = canvas.getContext('2d', { alpha: false });
  s.painter = new ScreenPainter({
    // Off the page's thread, started as each rectangle arrives. (WebCodecs' ImageDecoder was
    // measured slower here: bench/viewer_draw.mjs.)
    decode: (bytes) => createImageBitmap(new Blob([bytes], { type: 'image/jpeg' })),
    draw: (img, x, y, w, h) => ctx.drawImage(img, x, y, w, h),
    resize: (w, h) => {
      canvas.width = w;
      canvas.height = h;
    },
    ack: (seq) => {
      if (session === s && !s.ended) sendOn(s, 'input', MSG.FRAME_ACK, { Sequence: seq });
    },
    onFrame: (f) => {
      state.framesPainted = s.painter.framesPainted;
      state.framesDropped = s.painter.framesDropped;
      state.lastFrameSeq = f.seq;
      state.lastFrameRects = f.rects;
      for (const [list, v] of [[state.drawnMs, f.drawnMs], [state.drawnFromStartMs, f.drawnFromStartMs]]) {
        list.push(v);
        if (list.length > DRAWN_KEPT) list.splice(0, list.length - DRAWN_KEPT);
      }
      if (!state.frameSize || state.frameSize.width !== f.width || state.frameSize.height !== f.height) {
        state.frameSize = { width: f.width, height: f.height };
      }
    },
    onError: note,
  });
}

function onMonitorList(p) {
  const list = field(p, 'Monitors');
  state.monitors = Array.isArray(list)
    ? list.map((m) => ({ index: field(m, 'Index'), name: field(m, 'Name') ?? '', width: field(m, 'Width'), height: field(m, 'Height') }))
    : [];
  state.activeIndex = field(p, 'ActiveIndex') ?? 0;
  const sel = $('displays');
  sel.replaceChildren(...state.monitors.map((m) => {
    const o = document.createElement('option');
    o.value = String(m.index);
    o.textContent = `${m.index + 1}: ${m.name || 'Display'} (${m.width}×${m.height})`;
    return o;
  }));
  sel.value = String(state.activeIndex);
}

function onCursor(p) {
  const c = field(p, 'Cursor');
  state.cursor = Number.isInteger(c) ? c : 0;
  $('screen').style.cursor = CURSORS[state.cursor] ?? 'default';
}

function onHostConfig(p) {
  if (!p || typeof p !== 'object') return;
  const perm = field(p, 'Velloq');
  state.hostConfig = {
    maxFileSizeBytes: field(p, 'MaxFileSizeBytes'),
    supportsRestart: !!field(p, 'SupportsRestart'),
    supportsChunkCompression: !!field(p, 'SupportsChunkCompression'),
    supportsH264: !!field(p, 'SupportsH264'),
    supportsResumableTransfer: !!field(p, 'SupportsResumableTransfer'),
    velloq: perm && typeof perm === 'object'
      ? { protocolVersion: field(perm, 'ProtocolVersion'), clipboard: !!field(perm, 'Clipboard'), files: !!field(perm, 'Files') }
      : null,
  };
  const v = state.hostConfig.velloq;
  $('permissions').textContent = v
    ? `Copy and paste: ${v.clipboard ? 'allowed' : 'denied'}. Files: ${v.files ? 'allowed' : 'denied'}.`
    : 'Installed computer: copy and paste and files allowed.';
  files.configured(state.hostConfig);
}

// Files are allowed when the host says so; an installed computer always allows them.
function filesAllowed() {
  const c = state.hostConfig;
  return c ? (c.velloq ? c.velloq.files : true) : !!state.approval?.files || state.target?.kind === 'device';
}

// ---- sending ------------------------------------------------------------------

function sendOn(s, label, type, payload) {
  const ch = s?.channels[label];
  if (!ch || ch.readyState !== 'open') throw new Error(`channel ${label} is not open`);
  ch.send(wrap(type, payload));
}

function send(label, type, payload) {
  if (!session || session.ended) throw new Error('not connected');
  sendOn(session, label, type, payload);
}

function trySend(label, type, payload) {
  try {
    send(label, type, payload);
  } catch (err) {
    note(err);
  }
}

function ping(payload) {
  const s = session;
  if (!s || s.ended) return Promise.reject(new Error('not connected'));
  const text = payload ?? JSON.stringify({ n: state.pingsSent + 1, t: Math.round(performance.now()) });
  return new Promise((resolve, reject) => {
    try {
      sendOn(s, 'ack', MSG.PING, text);
    } catch (err) {
      reject(err);
      return;
    }
    state.pingsSent++;
    const waiting = s.pings.get(text) ?? [];
    waiting.push({ resolve, sentAt: performance.now() });
    s.pings.set(text, waiting);
  });
}

function onPong(s, text) {
  const waiting = s.pings.get(text);
  const w = waiting?.shift();
  if (waiting && waiting.length === 0) s.pings.delete(text);
  const rttMs = w ? performance.now() - w.sentAt : null;
  state.lastPong = { payload: text, rttMs, at: Date.now() };
  if (rttMs !== null) $('rtt').textContent = `Round trip ${rttMs.toFixed(0)} ms`;
  w?.resolve(state.lastPong);
}

function startPings(s) {
  s.pingTimer = setInterval(() => {
    if (session !== s || s.ended) return;
    ping().catch(() => {});
  }, PING_INTERVAL_MS);
  ping().catch(() => {});
}

function selectDisplay(index) {
  send('input', MSG.MONITOR_SELECT, { MonitorIndex: index | 0 });
}

function requestRepair() {
  send('ack', MSG.SCREEN_REQUEST, { Enabled: false, Repair: true });
}

function typeText(text) {
  for (const part of splitText(text, 256)) send('input', MSG.TEXT, { Text: part });
}

// ---- pointer and keyboard -------------------------------------------------------

function normalized(ev) {
  const r = $('screen').getBoundingClientRect();
  const clamp = (v) => Math.min(1, Math.max(0, v));
  return {
    NormalizedX: r.width > 0 ? clamp((ev.clientX - r.left) / r.width) : 0,
    NormalizedY: r.height > 0 ? clamp((ev.clientY - r.top) / r.height) : 0,
  };
}

// DOM buttons 0 left, 1 middle, 2 right -> host buttons 0 left, 1 right, 2 middle.
const BUTTONS = { 0: 0, 1: 2, 2: 1 };

let pendingMove = null;
let moveFrame = 0;
const wheelAcc = { x: 0, y: 0 };

function controlling() {
  return session && !session.ended && session.channels.input?.readyState === 'open';
}

function bindInput() {
  const canvas = $('screen');
  canvas.addEventListener('mousemove', (ev) => {
    if (!controlling()) return;
    pendingMove = normalized(ev);
    if (!moveFrame) {
      moveFrame = requestAnimationFrame(() => {
        moveFrame = 0;
        if (pendingMove && controlling()) trySend('input', MSG.MOUSE_MOVE, pendingMove);
        pendingMove = null;
      });
    }
  });
  canvas.addEventListener('mousedown', (ev) => {
    if (!controlling() || !(ev.button in BUTTONS)) return;
    ev.preventDefault();
    canvas.focus();
    pendingMove = null; // the press carries the position
    session.heldButtons.add(ev.button);
    trySend('input', MSG.MOUSE_BUTTON, { Button: BUTTONS[ev.button], IsDown: true, ...normalized(ev) });
  });
  // Releases are watched on the window, so that one outside the screen still counts.
  window.addEventListener('mouseup', (ev) => {
    if (!controlling() || !session.heldButtons.delete(ev.button)) return;
    trySend('input', MSG.MOUSE_BUTTON, { Button: BUTTONS[ev.button], IsDown: false, ...normalized(ev) });
  });
  canvas.addEventListener('contextmenu', (ev) => ev.preventDefault());
  canvas.addEventListener('wheel', (ev) => {
    if (!controlling()) return;
    ev.preventDefault();
    const unit = ev.deltaMode === 1 ? WHEEL_LINES_PER_NOTCH : ev.deltaMode === 2 ? 1 : WHEEL_PIXELS_PER_NOTCH;
    wheelAcc.x += ev.deltaX / unit;
    wheelAcc.y += ev.deltaY / unit;
    const nx = Math.trunc(wheelAcc.x);
    const ny = Math.trunc(wheelAcc.y);
    if (nx === 0 && ny === 0) return;
    wheelAcc.x -= nx;
    wheelAcc.y -= ny;
    // Scrolling down in the browser is a wheel turned toward the user: negative.
    trySend('input', MSG.MOUSE_SCROLL, { DeltaX: nx, DeltaY: -ny, ...normalized(ev) });
  }, { passive: false });
  canvas.addEventListener('keydown', (ev) => onKey(ev, true));
  canvas.addEventListener('keyup', (ev) => onKey(ev, false));
  canvas.addEventListener('blur', releaseKeys);
  window.addEventListener('blur', releaseKeys);
}

function onKey(ev, down) {
  if (!controlling()) return;
  const k = virtualKey(ev);
  if (!k) return;
  ev.preventDefault();
  if (down) session.heldKeys.set(ev.code || `vk${k.vk}`, k);
  else session.heldKeys.delete(ev.code || `vk${k.vk}`);
  trySend('input', MSG.KEY, { VirtualKey: k.vk, IsDown: down, IsExtended: k.extended });
}

function sendKey(vk, down, extended = false) {
  send('input', MSG.KEY, { VirtualKey: vk | 0, IsDown: !!down, IsExtended: !!extended });
}

// Lets go of every key and button held for the remote computer.
function releaseKeys() {
  const s = session;
  if (!s) return;
  const open = !s.ended && s.channels.input?.readyState === 'open';
  for (const k of s.heldKeys.values()) {
    if (open) trySend('input', MSG.KEY, { VirtualKey: k.vk, IsDown: false, IsExtended: k.extended });
  }
  s.heldKeys.clear();
}

// ---- ending -----------------------------------------------------------------------

function closePeer(s) {
  releaseKeys();
  clearInterval(s.pingTimer);
  for (const list of s.pings.values()) for (const w of list) w.resolve(null);
  s.pings.clear();
  if (s.pc) {
    try {
      s.pc.close();
    } catch { /* already closed */ }
  }
}

// Ends the current attempt locally; tellServer asks the server to let the host know.
function endSession(reason, tellServer, isError = false) {
  const s = session;
  if (!s || s.ended) return;
  closePeer(s);
  s.ended = true;
  files.detach();
  if (tellServer && hub && state.hubConnected) hub.invoke('LeaveSession').catch(note);
  state.phase = 'closed';
  state.closedReason = reason;
  setStatus(reason, isError);
  render();
}

function failSession(reason) {
  endSession(reason, true, true);
}

function leave() {
  endSession('You ended the session.', true);
}

// ---- page ---------------------------------------------------------------------------

function render() {
  const signedIn = state.signedIn || (!!state.email && state.phase !== 'signed-out');
  $('sign-in').hidden = signedIn;
  $('account').hidden = !signedIn;
  $('account-email').textContent = state.email;
  const busy = ['requesting', 'waiting-approval', 'authenticating', 'negotiating', 'connected'].includes(state.phase);
  $('connect').hidden = !signedIn || busy;
  $('session').hidden = !busy;
  const live = busy && state.channelsOpen.includes('input');
  $('controls').hidden = !live;
  $('screen-wrap').hidden = !live;
}

function bindForms() {
  const guard = (fn) => (ev) => {
    ev.preventDefault();
    fn().catch((err) => setStatus(reasonOf(err), true));
  };
  $('sign-in-form').addEventListener('submit', guard(async () => {
    setStatus('Signing in…');
    await signIn($('email').value.trim());
    setStatus('');
  }));
  $('code-form').addEventListener('submit', guard(() => connectCode($('code').value)));
  $('device-form').addEventListener('submit', guard(async () => {
    const pw = $('device-password').value;
    $('device-password').value = '';
    await connectDevice($('device-id').value, pw);
  }));
  $('sign-out').addEventListener('click', signOut);
  $('disconnect').addEventListener('click', leave);
  $('displays').addEventListener('change', (ev) => {
    try {
      selectDisplay(Number(ev.target.value));
    } catch (err) {
      note(err);
    }
  });
  $('repair').addEventListener('click', () => trySendAction(requestRepair));
  $('fit').addEventListener('change', (ev) => $('screen-wrap').classList.toggle('fit', ev.target.checked));
  $('text-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const t = $('text').value;
    if (!t) return;
    trySendAction(() => typeText(t));
    $('text').value = '';
  });
}

function trySendAction(fn) {
  try {
    fn();
  } catch (err) {
    setStatus(err.message, true);
  }
}

function readPixel(x, y) {
  const d = $('screen').getContext('2d').getImageData(x, y, 1, 1).data;
  return [d[0], d[1], d[2], d[3]];
}

window.velloqViewer = {
  get state() {
    return JSON.parse(JSON.stringify(state));
  },
  signIn,
  signOut,
  connectCode,
  connectDevice,
  leave,
  sendEnvelope: send,
  // The current session's open data channel of that label, or null.
  channel: (label) => (session && !session.ended ? session.channels[label] ?? null : null),
  sendInput: (type, payload) => send('input', type, payload),
  sendKey,
  typeText,
  selectDisplay,
  requestRepair,
  ping,
  readPixel,
  // Later features (clipboard, files) register their channel handlers here.
  registerHandler(label, type, fn) {
    extraHandlers.set(`${label}:${type}`, fn);
  },
  MSG,
  // The file panel itself, for the copied-files module.
  get filePanel() {
    return files;
  },
  // The file panel: its state is state.files; these act as its buttons do.
  files: {
    drives: () => files.refreshDrives(),
    browse: (path) => files.browse(path),
    up: () => files.up(),
    download: (remotePath) => files.download(remotePath).id,
    cancel: (id) => files.cancel(id),
  },
};

function init() {
  files = new FilePanel({
    channel: () => (session && !session.ended ? session.channels.files ?? null : null),
    hashWasm: async () => {
      if (!hashWasm) hashWasm = await import('/vendor/hash-wasm.js');
      return hashWasm;
    },
    note,
    register: (label, type, fn) => extraHandlers.set(`${label}:${type}`, fn),
  });
  state.files = files.state;
  bindForms();
  bindInput();
  const q = new URLSearchParams(location.search);
  let email = q.get('email');
  if (!email) {
    try {
      email = localStorage.getItem('velloq.email');
    } catch { /* ignore */ }
  }
  if (email) {
    $('email').value = email;
    state.email = email;
  }
  render();
  const code = q.get('code');
  if (email) {
    signIn(email)
      .then(() => (code ? connectCode(code) : null))
      .catch((err) => setStatus(reasonOf(err), true));
  }
}

init();
