// A technician's viewer on node-datachannel for file transfers: large files both ways and the
// bad input a viewer could send. It is written apart from the viewer page (its own encoding,
// hashing and windows), so that the two check each other. Usage:
//   node viewer_files_ndc.mjs --server URL --code CODE
// Commands arrive as JSON lines on stdin; events leave as JSON lines on stdout (viewer_common).
//   {cmd:'send', text}                      one raw message on the "files" channel
//   {cmd:'upload', id, file, header?, chunkBytes?, window?, stopAfter?, compress?}
//   {cmd:'download', id, remotePath, out, acks?, cancelAt?}   (cancelAt: a 25 after that many chunks)
//   {cmd:'expect', count}                   counts the next `count` messages on "files" unread
//   {cmd:'quit'}
// Every "files" message from the host is also reported as {event:'msg', type, payload} with a
// chunk's Data replaced by its decoded length.
import nodeDataChannel from 'node-datachannel';
import WebSocket from 'ws';
import fs from 'node:fs';
import { createHash } from 'node:crypto';
import { deflateSync } from 'node:zlib';
import { HubClient } from '../../tools/viewer/js/hub-client.js';
import { emit, onCommand, args } from './viewer_common.mjs';

const { server, code } = args();
const BIG = 8 * 1024 * 1024;
const BUFFER_HIGH = 1 << 20;

let pc = null;
const channels = {};
let remoteSet = false;
const pendingIce = [];
let hostConfig = null;
const waiters = [];
const uploads = new Map(); // id -> { acked, stored, error, wake }
const downloads = new Map(); // id -> download state
let counting = null; // { count, got, bytes, first, last }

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

const envelope = (type, payload) => JSON.stringify({ Type: type, Payload: JSON.stringify(payload) });

function unwrap(text) {
  try {
    const obj = JSON.parse(text);
    let type, payload;
    for (const [k, v] of Object.entries(obj)) {
      if (k.toLowerCase() === 'type') type = v;
      if (k.toLowerCase() === 'payload') payload = v;
    }
    return typeof type === 'number' && typeof payload === 'string' ? { type, payload: JSON.parse(payload) } : null;
  } catch {
    return null;
  }
}

// Waits while the channel holds more than the mark, then sends.
async function send(text) {
  const ch = channels.files;
  while (ch.bufferedAmount() > BUFFER_HIGH) await new Promise((r) => setTimeout(r, 1));
  ch.sendMessage(text);
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

function onFiles(msg) {
  const text = typeof msg === 'string' ? msg : msg.toString('utf8');
  let utf8 = true;
  if (typeof msg !== 'string') {
    try {
      strictUtf8.decode(msg);
    } catch {
      utf8 = false;
    }
  }
  if (counting) {
    const now = process.hrtime.bigint();
    if (counting.got === 0) counting.first = now;
    counting.got++;
    counting.bytes += Buffer.byteLength(text);
    counting.last = now;
    if (counting.got >= counting.count) {
      emit('received', { count: counting.got, bytes: counting.bytes, seconds: Number(counting.last - counting.first) / 1e9 });
      counting = null;
    }
    return;
  }
  const env = unwrap(text);
  if (!env) {
    emit('msg', { type: null, raw: text.slice(0, 200) });
    return;
  }
  const p = env.payload;
  const id = p.TransferId ?? p.RequestId;
  if (env.type === 15) {
    const d = downloads.get(id);
    if (d) d.chunk(p, Buffer.byteLength(text));
    emit('msg', { type: 15, payload: { TransferId: id, ChunkIndex: p.ChunkIndex, Data: Buffer.from(p.Data ?? '', 'base64').length, IsCompressed: p.IsCompressed } });
    return;
  }
  emit('msg', { type: env.type, payload: p, utf8 });
  const u = uploads.get(id);
  if (u) {
    if (env.type === 16) u.acked++;
    if (env.type === 23) u.stored = true;
    if (env.type === 24) u.error = p.Reason;
    u.wake?.();
  }
  const d = downloads.get(id);
  if (d) {
    if (env.type === 14) d.header(p, Buffer.byteLength(text));
    if (env.type === 24 || env.type === 25) d.end({ error: p.Reason ?? 'cancelled' });
  }
}

// ---- uploads: the file read from disk chunk by chunk, hashed first -----------------------------

function fileSha256(file) {
  return new Promise((resolve, reject) => {
    const h = createHash('sha256');
    fs.createReadStream(file, { highWaterMark: 1 << 20 }).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });
}

async function upload(cmd) {
  const chunkBytes = cmd.chunkBytes ?? 153600;
  const window = cmd.window ?? 8;
  const size = fs.statSync(cmd.file).size;
  const chunks = Math.max(1, Math.ceil(size / chunkBytes));
  const header = {
    TransferId: cmd.id, FileName: cmd.name ?? cmd.file.split('/').pop(), TotalBytes: size, TotalChunks: chunks,
    Sha256: await fileSha256(cmd.file), IsCompressed: false, DestinationDirectory: cmd.dest ?? null,
    ChunkCompression: !!cmd.compress, Overwrite: !!cmd.overwrite, ResumeKey: null, StartChunkIndex: 0, ...(cmd.header ?? {}),
  };
  const u = { acked: 0, stored: false, error: null, wake: null };
  uploads.set(cmd.id, u);
  const t0 = process.hrtime.bigint();
  await send(envelope(14, header));
  const fd = fs.openSync(cmd.file, 'r');
  const buf = Buffer.alloc(chunkBytes);
  let sent = 0;
  try {
    for (let i = 0; i < chunks && u.error === null; i++) {
      if (cmd.stopAfter !== undefined && i >= cmd.stopAfter) {
        emit('upload-stopped', { id: cmd.id, sent });
        return;
      }
      while (i - u.acked >= window && u.error === null) await new Promise((r) => { u.wake = r; });
      if (u.error !== null) break;
      const n = fs.readSync(fd, buf, 0, chunkBytes, i * chunkBytes);
      let data = buf.subarray(0, n);
      let compressed = false;
      if (cmd.compress) {
        const z = deflateSync(data);
        if (z.length < data.length) {
          data = z;
          compressed = true;
        }
      }
      await send(envelope(15, { TransferId: cmd.id, ChunkIndex: i, Data: data.toString('base64'), IsCompressed: compressed }));
      sent++;
    }
    await new Promise((resolve) => {
      const check = () => ((u.stored && u.acked >= chunks) || u.error !== null ? resolve() : (u.wake = check));
      check();
    });
  } finally {
    fs.closeSync(fd);
  }
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  uploads.delete(cmd.id);
  emit('upload-done', { id: cmd.id, stored: u.stored, error: u.error, bytes: size, chunks, seconds });
}

// ---- downloads: written to a file as they arrive, checked against the header's SHA-256 ---------

function download(cmd) {
  const d = {
    fd: fs.openSync(cmd.out, 'w'),
    hash: createHash('sha256'),
    info: null,
    next: 0,
    bytes: 0,
    messageBytes: 0,
    t0: process.hrtime.bigint(),
    ended: false,
    header(p, wire) {
      this.info = p;
      this.messageBytes += wire;
    },
    chunk(p, wire) {
      if (this.ended) return;
      this.messageBytes += wire;
      const data = Buffer.from(p.Data ?? '', 'base64');
      if (!this.info || p.ChunkIndex !== this.next) return this.end({ error: `chunk ${p.ChunkIndex} out of order` });
      fs.writeSync(this.fd, data);
      this.hash.update(data);
      this.bytes += data.length;
      this.next++;
      if (cmd.acks !== false) channels.files.sendMessage(envelope(16, { TransferId: cmd.id, ChunkIndex: p.ChunkIndex }));
      if (cmd.cancelAt !== undefined && this.next === cmd.cancelAt) {
        channels.files.sendMessage(envelope(25, { TransferId: cmd.id, Reason: '' }));
        emit('download-cancelled', { id: cmd.id, chunks: this.next });
      }
      if (this.next === this.info.TotalChunks) {
        const sha = this.hash.digest('hex');
        this.end({ seconds: Number(process.hrtime.bigint() - this.t0) / 1e9, sha, shaMatches: sha === String(this.info.Sha256).toLowerCase() });
      }
    },
    end(result) {
      if (this.ended) return;
      this.ended = true;
      fs.closeSync(this.fd);
      downloads.delete(cmd.id);
      emit('download-done', { id: cmd.id, header: this.info, bytes: this.bytes, chunks: this.next, messageBytes: this.messageBytes, ...result });
    },
  };
  downloads.set(cmd.id, d);
  channels.files.sendMessage(envelope(38, { RequestId: cmd.id, RemotePath: cmd.remotePath, SupportsChunkCompression: !!cmd.compression }));
}

// ---- connection ------------------------------------------------------------------------------

function answer(hub, sdp, ice) {
  pc = new nodeDataChannel.PeerConnection('files-viewer', {
    iceServers: [],
    iceTransportPolicy: ice.iceTransportPolicy === 'relay' ? 'relay' : 'all',
    maxMessageSize: BIG,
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
    if (label === 'files') dc.onMessage(onFiles);
    if (label === 'ack') {
      dc.onMessage((m) => {
        const env = unwrap(typeof m === 'string' ? m : m.toString('utf8'));
        if (env?.type === 28) hostConfig = env.payload;
        settle();
      });
    }
    settle();
  });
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
  hub.on('SessionClosed', (reason) => emit('closed', { reason }));
  await hub.start();
  ice = await hub.invoke('SignIn', 'technician@example.com');
  await hub.invoke('RequestVelloq', code);
  emit('requested');

  onCommand(async (cmd) => {
    if (cmd.cmd === 'send') {
      await send(cmd.text);
      emit('sent');
    } else if (cmd.cmd === 'upload') {
      await upload(cmd);
    } else if (cmd.cmd === 'download') {
      download(cmd);
    } else if (cmd.cmd === 'expect') {
      counting = { count: cmd.count, got: 0, bytes: 0, first: 0n, last: 0n };
      emit('expecting');
    } else if (cmd.cmd === 'quit') {
      finish(hub, 0);
    }
  });

  await until(() => ['input', 'clipboard', 'files', 'ack'].every((l) => channels[l]?.isOpen()), 60000, 'the four channels');
  await until(() => hostConfig !== null, 20000, 'the host configuration');
  emit('ready', { hostConfig });
}

function finish(hub, exitCode) {
  try {
    hub?.stop();
    pc?.close();
  } catch { /* already closed */ }
  // Cleaning up right after closing has crashed this library; give it a moment.
  setTimeout(() => {
    nodeDataChannel.cleanup();
    process.exit(exitCode);
  }, 300);
}

process.on('SIGTERM', () => finish(null, 1));
main().catch((err) => {
  emit('error', { message: String(err?.stack ?? err) });
  finish(null, 1);
});
