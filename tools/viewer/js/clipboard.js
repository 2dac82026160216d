// Clipboard text between the technician's browser and the host, on the
// "clipboard" channel: whole texts as type 13, large ones as type-43 chunks of
// the type-13 record, sent while the channel has at most 1 MiB queued. The
// browser's clipboard is read on copy, on focus and on "Send clipboard"; texts
// from the host are written to it.

import { MSG, field } from './protocol.js';

export const CLIPBOARD_LIMITS = Object.freeze({
  envelopeBytes: 60000, // a text whose whole envelope is larger travels in chunks
  chunkBytes: 30720, // payload bytes per chunk
  textBytes: 10485760, // larger texts are not sent
  maxChunks: 1366,
  maxChunkDataBytes: 49152,
  maxMessageBytes: 64 * 1024 * 1024,
  highMark: 1024 * 1024, // bytes queued on the channel before the sender waits
});

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

export function bytesToBase64(u8) {
  let bin = '';
  for (let i = 0; i < u8.length; i += 0x8000) bin += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
  return btoa(bin);
}

// Nothing when the text is not standard Base64.
export function base64ToBytes(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return null;
  const bin = atob(text);
  const u8 = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) u8[i] = bin.charCodeAt(i);
  return u8;
}

export function randomTransferId() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

function envelope(type, payloadText) {
  return JSON.stringify({ Type: type, Payload: payloadText });
}

// The envelopes that carry one text, or null when it is empty or too large.
export function clipboardMessages(text, newId = randomTransferId, limits = CLIPBOARD_LIMITS) {
  if (typeof text !== 'string' || text === '') return null;
  if (encoder.encode(text).length > limits.textBytes) return null;
  const payload = JSON.stringify({ Text: text, Html: null, Rtf: null, Image: null });
  const whole = envelope(MSG.CLIPBOARD_DATA, payload);
  if (encoder.encode(whole).length <= limits.envelopeBytes) return [whole];
  const bytes = encoder.encode(payload);
  const id = newId();
  const count = Math.ceil(bytes.length / limits.chunkBytes);
  const out = [];
  for (let i = 0; i < count; i++) {
    const piece = bytes.subarray(i * limits.chunkBytes, (i + 1) * limits.chunkBytes);
    out.push(envelope(MSG.CLIPBOARD_CHUNK, JSON.stringify({ TransferId: id, ChunkIndex: i, TotalChunks: count, Data: bytesToBase64(piece) })));
  }
  return out;
}

// Reassembles one chunked message at a time, with the host's limits.
export class ChunkAssembler {
  constructor(limits = CLIPBOARD_LIMITS) {
    this.limits = limits;
    this.clear();
  }

  clear() {
    this.id = '';
    this.chunks = [];
    this.got = 0;
    this.bytes = 0;
  }

  // Gives the whole payload bytes when this chunk completes them, else null.
  add(rec) {
    const id = field(rec, 'TransferId');
    const index = field(rec, 'ChunkIndex');
    const total = field(rec, 'TotalChunks');
    const data = base64ToBytes(field(rec, 'Data') ?? '');
    if (typeof id !== 'string' || id === '' || !Number.isInteger(total) || !Number.isInteger(index)) return null;
    if (total < 1 || total > this.limits.maxChunks || index < 0 || index >= total) return null;
    if (!data || data.length > this.limits.maxChunkDataBytes) return null;
    if (id === this.id) {
      if (total !== this.chunks.length) {
        this.clear();
        return null;
      }
    } else {
      this.clear();
      this.id = id;
      this.chunks = new Array(total).fill(null);
    }
    if (this.chunks[index] === null) {
      if (this.bytes + data.length > this.limits.maxMessageBytes) {
        this.clear();
        return null;
      }
      this.chunks[index] = data;
      this.got++;
      this.bytes += data.length;
    }
    if (this.got !== this.chunks.length) return null;
    const whole = new Uint8Array(this.bytes);
    let at = 0;
    for (const c of this.chunks) {
      whole.set(c, at);
      at += c.length;
    }
    this.clear();
    return whole;
  }
}

// The text of a type-13 record given as bytes; null when it is not one.
export function textOfRecordBytes(bytes) {
  try {
    const rec = JSON.parse(decoder.decode(bytes));
    const text = field(rec, 'Text');
    return typeof text === 'string' ? text : null;
  } catch {
    return null;
  }
}

// Sends lists of envelopes one after another on a channel, waiting while
// more than the high mark is queued. A newer list stops an older one after
// its current message, so the pieces of two texts never interleave.
export class ThrottledSender {
  constructor(getChannel, { highMark = CLIPBOARD_LIMITS.highMark, pollMs = 10, drainLimitMs = 15000 } = {}) {
    this.getChannel = getChannel;
    this.highMark = highMark;
    this.pollMs = pollMs;
    this.drainLimitMs = drainLimitMs;
    this.generation = 0;
    this.chain = Promise.resolve();
  }

  // Resolves with the number of messages sent ('stopped' ones count what went out).
  send(messages) {
    const mine = ++this.generation;
    const run = async () => {
      let sent = 0;
      for (const m of messages) {
        if (mine !== this.generation) break;
        const ch = this.getChannel();
        if (!ch || ch.readyState !== 'open') throw new Error('clipboard channel is not open');
        const deadline = Date.now() + this.drainLimitMs;
        while (ch.bufferedAmount > this.highMark) {
          if (Date.now() > deadline) throw new Error('clipboard channel did not drain');
          await new Promise((r) => setTimeout(r, this.pollMs));
        }
        ch.send(m);
        sent++;
      }
      return sent;
    };
    const result = this.chain.then(run, run);
    this.chain = result.catch(() => {});
    return result;
  }
}

// ---- the page --------------------------------------------------------------

function install(viewer) {
  const state = { allowed: false, lastSent: '', lastReceived: '', received: 0, sent: 0, error: '' };
  const assembler = new ChunkAssembler();
  const sender = new ThrottledSender(() => viewer.channel?.('clipboard'));

  const allowed = () => {
    const hc = viewer.state.hostConfig;
    return !!hc && (hc.velloq === null || hc.velloq.clipboard === true);
  };

  function received(text) {
    if (typeof text !== 'string' || text === '') return;
    state.lastReceived = text;
    state.lastSent = '';
    state.received++;
    navigator.clipboard?.writeText(text).catch((err) => {
      state.error = `clipboard write: ${err.message}`;
    });
  }

  viewer.registerHandler('clipboard', MSG.CLIPBOARD_DATA, (p) => received(field(p, 'Text')));
  viewer.registerHandler('clipboard', MSG.CLIPBOARD_TEXT, (p) => received(field(p, 'Text')));
  viewer.registerHandler('clipboard', MSG.CLIPBOARD_CHUNK, (p) => {
    const whole = assembler.add(p);
    if (whole) received(textOfRecordBytes(whole));
  });

  // `force`: the "Send clipboard" button sends even a text sent before.
  async function sendBrowserClipboard(force = false) {
    state.allowed = allowed();
    if (!state.allowed || !navigator.clipboard) return false;
    let text;
    try {
      text = await navigator.clipboard.readText();
    } catch (err) {
      state.error = `clipboard read: ${err.message}`;
      return false;
    }
    if (!force && (text === state.lastReceived || text === state.lastSent)) return false;
    const messages = clipboardMessages(text);
    if (!messages) return false;
    state.lastSent = text;
    state.lastReceived = '';
    try {
      await sender.send(messages);
      state.sent++;
      return true;
    } catch (err) {
      state.error = `clipboard send: ${err.message}`;
      return false;
    }
  }

  document.addEventListener('copy', () => setTimeout(() => sendBrowserClipboard(), 0));
  window.addEventListener('focus', () => sendBrowserClipboard());
  document.getElementById('clip-send')?.addEventListener('click', () => sendBrowserClipboard(true));

  viewer.clipboard = {
    get state() {
      return { ...state, allowed: allowed() };
    },
    send: sendBrowserClipboard,
  };
}

if (typeof window !== 'undefined' && window.velloqViewer) install(window.velloqViewer);
