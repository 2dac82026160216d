// File transfers on the "files" channel, without any page: drive lists,
// folder listings, uploads (hash pass, header, chunks under a window of
// acknowledgements) and downloads (chunks checked in order, acknowledged one
// by one, the whole checked against the header's SHA-256). The page (files.js)
// and the tests give the channel, the hasher and the (de)compressor.

import { MSG, field } from './protocol.js';

// Largest chunk of file data the host takes in one message, before and after
// decompression; base64 of it plus the envelope stays under the host's
// 262,144-byte message size.
export const UPLOAD_CHUNK_BYTES = 153600;
export const MAX_FILE_BYTES = 104857600;
// Chunks sent ahead of the host's acknowledgements.
export const UPLOAD_WINDOW = 8;
// How long a transfer waits for any word from the host before giving up.
export const SILENCE_MS = 35000;
export const REQUEST_MS = 20000;

export const TEXT = Object.freeze({
  silent: 'The host stopped answering.',
  tooLarge: 'The file is larger than 100 MB.',
  badHeader: 'The host sent a bad file header.',
  badChunk: 'The host sent a bad file chunk.',
  mismatch: 'The downloaded file does not match its checksum.',
  cancelled: 'Cancelled.',
  closed: 'The session ended.',
});

// ---- small pieces ----------------------------------------------------------------

export function toBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// Strict standard Base64 with padding; throws on anything else.
export function fromBase64(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) {
    throw new Error('not base64');
  }
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

export function chunkCount(totalBytes, chunkBytes) {
  return Math.max(1, Math.ceil(totalBytes / chunkBytes));
}

export function sameDigest(a, b) {
  return typeof a === 'string' && typeof b === 'string' && /^[0-9a-fA-F]{64}$/.test(a) && a.toLowerCase() === b.toLowerCase();
}

export function newTransferId() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// Paths on the host come in its own form: "/home/a" on Linux, "C:\Users" on
// Windows. The separator is the one the path already uses.
function separatorOf(path) {
  return /^[A-Za-z]:\\|\\/.test(path) && !path.startsWith('/') ? '\\' : '/';
}

export function joinPath(dir, name) {
  const sep = separatorOf(dir);
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

// The folder above `path`, or null at a root ("/", "C:\").
export function parentPath(path) {
  const sep = separatorOf(path);
  let p = path;
  while (p.length > 1 && p.endsWith(sep) && !/^[A-Za-z]:\\$/.test(p)) p = p.slice(0, -1);
  if (p === '/' || /^[A-Za-z]:\\?$/.test(p)) return null;
  const at = p.lastIndexOf(sep);
  if (at < 0) return null;
  if (at === 0) return sep;
  const up = p.slice(0, at);
  return /^[A-Za-z]:$/.test(up) ? up + '\\' : up;
}

export function formatSize(n) {
  if (!Number.isFinite(n) || n < 0) return '';
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[u]}`;
}

// A browse reply as the page shows it.
export function readListing(p) {
  const entries = field(p, 'Entries');
  return {
    requestId: field(p, 'RequestId') ?? '',
    path: field(p, 'Path') ?? '',
    success: !!field(p, 'Success'),
    error: field(p, 'Error') ?? null,
    entries: Array.isArray(entries)
      ? entries.map((e) => ({
        name: String(field(e, 'Name') ?? ''),
        isDirectory: !!field(e, 'IsDirectory'),
        size: Number(field(e, 'Size') ?? 0),
        lastModified: field(e, 'LastModified') ?? null,
      }))
      : [],
  };
}

// Runs async steps one after another (chunks of one transfer must be handled in
// arrival order even when handling one needs a promise).
class Serial {
  #tail = Promise.resolve();
  run(fn) {
    this.#tail = this.#tail.then(fn, fn);
    return this.#tail;
  }
}

class Transfer {
  constructor(direction, id, name, total) {
    this.direction = direction;
    this.id = id;
    this.name = name;
    this.total = total;
    this.done = 0; // bytes acknowledged (upload) or received (download)
    this.state = 'running'; // running, done, failed, cancelled
    this.error = null;
    this.path = null;
    this.listeners = new Set();
    this.result = new Promise((resolve, reject) => {
      this.resolve = resolve;
      this.reject = reject;
    });
    this.result.catch(() => {});
  }

  changed() {
    for (const fn of this.listeners) {
      try {
        fn(this);
      } catch { /* a broken listener must not stop the transfer */ }
    }
  }

  succeed(value) {
    if (this.state !== 'running') return false;
    this.state = 'done';
    this.changed();
    this.resolve(value);
    return true;
  }

  fail(reason, state = 'failed') {
    if (this.state !== 'running') return false;
    this.state = state;
    this.error = reason;
    this.changed();
    this.reject(new Error(reason));
    return true;
  }
}

// ---- uploads ------------------------------------------------------------------------

// One file to the host. `source` gives { name, size, read(offset, length) ->
// Promise<Uint8Array> }; `compress(bytes)` gives a zlib stream or null.
export class Upload extends Transfer {
  constructor(link, source, { id = newTransferId(), destination = null, overwrite = false,
    chunkBytes = UPLOAD_CHUNK_BYTES, window = UPLOAD_WINDOW, compress = null } = {}) {
    super('upload', id, source.name, source.size);
    this.link = link;
    this.source = source;
    this.destination = destination;
    this.overwrite = overwrite;
    this.chunkBytes = chunkBytes;
    this.window = window;
    this.compress = compress;
    this.chunks = chunkCount(source.size, chunkBytes);
    this.inFlight = []; // chunk index -> bytes, oldest first
    this.wake = null;
    this.phase = 'hashing';
  }

  async run() {
    try {
      if (this.total > MAX_FILE_BYTES) {
        this.fail(TEXT.tooLarge);
        return;
      }
      const digest = await this.hash();
      if (this.state !== 'running') return;
      this.phase = 'sending';
      this.heard = Date.now();
      await this.link.send(MSG.FILE_HEADER, {
        TransferId: this.id,
        FileName: this.name,
        TotalBytes: this.total,
        TotalChunks: this.chunks,
        Sha256: digest,
        IsCompressed: false,
        DestinationDirectory: this.destination,
        ChunkCompression: !!this.compress,
        Overwrite: this.overwrite,
        ResumeKey: null,
        StartChunkIndex: 0,
      });
      // A cancel that overtook the header while it waited for room on the channel.
      if (this.state !== 'running') this.link.cancelRemote(this.id, this.error);
      for (let index = 0; index < this.chunks && this.state === 'running'; index++) {
        await this.room();
        if (this.state !== 'running') break;
        const offset = index * this.chunkBytes;
        const bytes = await this.source.read(offset, Math.min(this.chunkBytes, this.total - offset));
        if (this.state !== 'running') break;
        await this.sendChunk(index, bytes);
      }
      if (this.state === 'running') this.phase = 'finishing';
    } catch (err) {
      this.fail(err?.message ?? String(err));
    }
  }

  async hash() {
    const h = await this.link.sha256();
    h.init();
    for (let offset = 0; offset < this.total && this.state === 'running'; offset += this.chunkBytes) {
      h.update(await this.source.read(offset, Math.min(this.chunkBytes, this.total - offset)));
    }
    return h.digest('hex');
  }

  async sendChunk(index, bytes) {
    let data = bytes;
    let compressed = false;
    if (this.compress && bytes.length > 0) {
      const z = await this.compress(bytes);
      if (z && z.length < bytes.length) {
        data = z;
        compressed = true;
      }
    }
    this.inFlight.push({ index, size: bytes.length });
    await this.link.send(MSG.FILE_CHUNK, { TransferId: this.id, ChunkIndex: index, Data: toBase64(data), IsCompressed: compressed });
  }

  // Waits until fewer than `window` chunks wait for their acknowledgement.
  async room() {
    while (this.state === 'running' && this.inFlight.length >= this.window) {
      await new Promise((resolve) => {
        this.wake = resolve;
      });
    }
  }

  onAck(index) {
    if (this.state !== 'running') return;
    const at = this.inFlight.findIndex((c) => c.index === index);
    if (at < 0) return;
    const [c] = this.inFlight.splice(at, 1);
    this.done += c.size;
    this.changed();
    this.wake?.();
    if (this.stored && this.inFlight.length === 0) this.succeed(this.path);
  }

  // 23: the file is in place. The last chunk's acknowledgement follows it.
  onStored() {
    this.stored = true;
    if (this.inFlight.length <= 1) {
      this.done = this.total;
      this.succeed(this.path);
    }
  }

  stop(reason, state) {
    if (this.fail(reason, state)) this.wake?.();
  }
}

// ---- downloads ----------------------------------------------------------------------

// One file from the host, held in memory as the chunks arrive.
export class Download extends Transfer {
  constructor(link, remotePath, { id = newTransferId(), inflate = null } = {}) {
    super('download', id, remotePath.split(/[\\/]/).pop() || remotePath, 0);
    this.link = link;
    this.remotePath = remotePath;
    this.inflate = inflate;
    this.serial = new Serial();
    this.header = null;
    this.parts = [];
    this.next = 0;
    this.hasher = null;
  }

  async run() {
    try {
      this.hasher = await this.link.sha256();
      this.hasher.init();
      await this.link.send(MSG.DOWNLOAD_REQUEST, { RequestId: this.id, RemotePath: this.remotePath, SupportsChunkCompression: false });
    } catch (err) {
      this.fail(err?.message ?? String(err));
    }
  }

  onHeader(p) {
    if (this.state !== 'running') return;
    if (this.header) return this.abort(TEXT.badHeader);
    const total = field(p, 'TotalBytes');
    const chunks = field(p, 'TotalChunks');
    const sha = field(p, 'Sha256');
    if (!Number.isSafeInteger(total) || total < 0 || !Number.isSafeInteger(chunks) || chunks < 1 ||
        typeof sha !== 'string' || !/^[0-9a-fA-F]{64}$/.test(sha)) {
      return this.abort(TEXT.badHeader);
    }
    if (total > MAX_FILE_BYTES) return this.abort(TEXT.tooLarge);
    const name = field(p, 'FileName');
    if (typeof name === 'string' && name) this.name = name;
    this.header = { total, chunks, sha };
    this.total = total;
    this.changed();
  }

  onChunk(p) {
    return this.serial.run(() => this.storeChunk(p));
  }

  async storeChunk(p) {
    if (this.state !== 'running') return;
    const index = field(p, 'ChunkIndex');
    if (!this.header || index !== this.next || this.next >= this.header.chunks) return this.abort(TEXT.badChunk);
    let bytes;
    try {
      bytes = fromBase64(field(p, 'Data') ?? '');
      if (field(p, 'IsCompressed')) {
        if (!this.inflate) throw new Error('compressed');
        bytes = await this.inflate(bytes);
      }
    } catch {
      return this.abort(TEXT.badChunk);
    }
    if (this.state !== 'running') return;
    if (bytes.length > this.header.total - this.done) return this.abort(TEXT.badChunk);
    this.parts.push(bytes);
    this.hasher.update(bytes);
    this.done += bytes.length;
    this.next++;
    await this.link.send(MSG.FILE_ACK, { TransferId: this.id, ChunkIndex: index });
    this.changed();
    if (this.next === this.header.chunks) this.complete();
  }

  complete() {
    if (this.done !== this.header.total || !sameDigest(this.hasher.digest('hex'), this.header.sha)) {
      return this.abort(TEXT.mismatch);
    }
    this.succeed({ name: this.name, size: this.done, parts: this.parts });
  }

  // A fault on our side: the host is told to stop sending.
  abort(reason) {
    if (this.fail(reason)) this.link.cancelRemote(this.id, reason);
  }

  stop(reason, state) {
    this.fail(reason, state);
  }
}

// ---- the channel side -------------------------------------------------------------

// Routes the "files" channel's messages to the transfers and requests they
// belong to. `io` gives send(type, payload) -> Promise, sha256() -> Promise of
// a hasher (init, update, digest), and optionally compress and inflate.
export class FileLink {
  constructor(io) {
    this.io = io;
    this.transfers = new Map(); // id -> Upload or Download
    this.requests = new Map(); // RequestId -> { resolve, reject, timer }
    this.silence = io.silenceMs ?? SILENCE_MS;
    this.timer = null;
  }

  send(type, payload) {
    return this.io.send(type, payload);
  }

  sha256() {
    return this.io.sha256();
  }

  watch(t) {
    this.transfers.set(t.id, t);
    t.heard = Date.now();
    t.result.finally(() => {
      if (this.transfers.get(t.id) === t) this.transfers.delete(t.id);
    }).catch(() => {});
    this.armSilence();
  }

  // Gives up on transfers the host has not spoken about for a while.
  armSilence() {
    if (this.timer) return;
    this.timer = setInterval(() => {
      const now = Date.now();
      for (const t of this.transfers.values()) {
        if (t.phase !== 'hashing' && now - t.heard > this.silence) this.give(t, TEXT.silent, true);
      }
      if (this.transfers.size === 0) {
        clearInterval(this.timer);
        this.timer = null;
      }
    }, Math.min(1000, this.silence / 4));
  }

  give(t, reason, tellHost) {
    const offered = t.phase !== 'hashing'; // the host knows of an upload once its header went
    t.stop(reason, reason === TEXT.cancelled ? 'cancelled' : 'failed');
    if (tellHost && offered) this.cancelRemote(t.id, reason);
  }

  cancelRemote(id, reason) {
    Promise.resolve(this.io.send(MSG.FILE_CANCEL, { TransferId: id, Reason: reason })).catch(() => {});
  }

  upload(source, opts = {}) {
    const u = new Upload(this, source, { compress: this.io.compress ?? null, ...opts });
    this.watch(u); // from the start, so that it can be cancelled while it hashes
    u.run();
    return u;
  }

  download(remotePath, opts = {}) {
    const d = new Download(this, remotePath, { inflate: this.io.inflate ?? null, ...opts });
    this.watch(d);
    d.run();
    return d;
  }

  cancel(id) {
    const t = this.transfers.get(id);
    if (t) this.give(t, TEXT.cancelled, true);
  }

  // The session ended: every transfer and request ends with it.
  closeAll() {
    for (const t of [...this.transfers.values()]) t.stop(TEXT.closed, 'failed');
    for (const [id, r] of this.requests) {
      clearTimeout(r.timer);
      r.reject(new Error(TEXT.closed));
      this.requests.delete(id);
    }
  }

  request(type, payload) {
    const id = payload.RequestId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.requests.delete(id);
        reject(new Error(TEXT.silent));
      }, this.io.requestMs ?? REQUEST_MS);
      this.requests.set(id, { resolve, reject, timer });
      Promise.resolve(this.io.send(type, payload)).catch((err) => {
        clearTimeout(timer);
        this.requests.delete(id);
        reject(err);
      });
    });
  }

  drives() {
    return this.request(MSG.DRIVES_REQUEST, { RequestId: newTransferId() })
      .then((p) => (Array.isArray(field(p, 'Drives')) ? field(p, 'Drives').map(String) : []));
  }

  browse(path) {
    return this.request(MSG.BROWSE_REQUEST, { RequestId: newTransferId(), Path: path }).then(readListing);
  }

  answered(p) {
    const id = field(p, 'RequestId');
    const r = this.requests.get(id);
    if (!r) return;
    clearTimeout(r.timer);
    this.requests.delete(id);
    r.resolve(p);
  }

  // One decoded envelope from the "files" channel.
  handle(type, p) {
    if (!p || typeof p !== 'object') return;
    if (type === MSG.DRIVES_RESPONSE || type === MSG.BROWSE_RESPONSE) return this.answered(p);
    const t = this.transfers.get(field(p, 'TransferId'));
    if (!t) return;
    t.heard = Date.now();
    switch (type) {
      case MSG.FILE_HEADER: if (t.direction === 'download') t.onHeader(p); break;
      case MSG.FILE_CHUNK: if (t.direction === 'download') t.onChunk(p); break;
      case MSG.FILE_ACK: if (t.direction === 'upload') t.onAck(field(p, 'ChunkIndex')); break;
      case MSG.FILE_STORED: if (t.direction === 'upload') t.onStored(); break;
      case MSG.FILE_ERROR:
      case MSG.FILE_CANCEL: t.stop(field(p, 'Reason') || TEXT.cancelled, 'failed'); break;
      default: break;
    }
  }
}

export const FILE_TYPES = [MSG.FILE_HEADER, MSG.FILE_CHUNK, MSG.FILE_ACK, MSG.FILE_STORED, MSG.FILE_ERROR,
  MSG.FILE_CANCEL, MSG.BROWSE_RESPONSE, MSG.DRIVES_RESPONSE];

// ---- zlib streams (RFC 1950), as CompressionStream('deflate') makes them ----------------

export async function deflate(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream('deflate'));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// Inflates at most `limit` bytes; a stream that gives more throws, so that a
// small message cannot grow without bound.
export async function inflate(bytes, limit = UPLOAD_CHUNK_BYTES) {
  const reader = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate')).getReader();
  const parts = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > limit) {
      reader.cancel().catch(() => {});
      throw new Error('inflates past the chunk limit');
    }
    parts.push(value);
  }
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
