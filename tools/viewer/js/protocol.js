// Data-channel messages between the viewer and the host: the JSON envelope
// {"Type": code, "Payload": "<payload JSON as a string>"}, the type codes,
// and the binary screen stream ("RC", version 2) on the "input" channel.

export const MAX_MESSAGE_BYTES = 262144;

export const MSG = Object.freeze({
  MOUSE_MOVE: 8,
  MOUSE_BUTTON: 9,
  MOUSE_SCROLL: 10,
  KEY: 11,
  CLIPBOARD_TEXT: 12,
  CLIPBOARD_DATA: 13,
  FILE_HEADER: 14,
  FILE_CHUNK: 15,
  FILE_ACK: 16,
  MONITOR_LIST: 17,
  MONITOR_SELECT: 18,
  FRAME_ACK: 21,
  CURSOR: 22,
  FILE_STORED: 23,
  FILE_ERROR: 24,
  FILE_CANCEL: 25,
  HOST_CONFIG: 28,
  BROWSE_REQUEST: 34,
  BROWSE_RESPONSE: 35,
  DRIVES_REQUEST: 36,
  DRIVES_RESPONSE: 37,
  DOWNLOAD_REQUEST: 38,
  CLIPBOARD_CHUNK: 43,
  CLIPBOARD_FILES: 44,
  CLIPBOARD_FILES_FETCH: 45,
  CLIPBOARD_FILES_INVALIDATE: 46,
  TEXT: 48,
  PING: 49,
  PONG: 50,
  SCREEN_REQUEST: 51,
  RESUME_QUERY: 53,
  RESUME_STATE: 54,
});

export const CHANNELS = ['input', 'clipboard', 'files', 'ack'];

const encoder = new TextEncoder();

// The envelope text for a payload record. Throws when the message would be
// larger than a data-channel message may be.
export function wrap(type, payload) {
  const text = JSON.stringify({ Type: type, Payload: typeof payload === 'string' ? payload : JSON.stringify(payload) });
  const size = encoder.encode(text).length;
  if (size > MAX_MESSAGE_BYTES) throw new Error(`message of ${size} bytes is over the ${MAX_MESSAGE_BYTES}-byte limit`);
  return text;
}

// Reads an envelope (text or bytes). Keys match in any letter case. Gives
// { type, payloadText, payload } or null when it is not an envelope; payload
// is the decoded record, or undefined when the payload is not JSON.
export function unwrap(data) {
  let text = data;
  if (typeof data !== 'string') text = new TextDecoder().decode(data instanceof ArrayBuffer ? new Uint8Array(data) : data);
  let obj;
  try {
    obj = JSON.parse(text);
  } catch {
    return null;
  }
  if (!obj || typeof obj !== 'object' || Array.isArray(obj)) return null;
  let type, payloadText;
  for (const [k, v] of Object.entries(obj)) {
    const key = k.toLowerCase();
    if (key === 'type') type = v;
    else if (key === 'payload') payloadText = v;
  }
  if (typeof type !== 'number' || typeof payloadText !== 'string') return null;
  let payload;
  try {
    payload = JSON.parse(payloadText);
  } catch {
    payload = undefined;
  }
  return { type, payloadText, payload };
}

// A field of a payload record, matched without regard to letter case.
export function field(rec, name) {
  if (!rec || typeof rec !== 'object') return undefined;
  if (name in rec) return rec[name];
  const lower = name.toLowerCase();
  for (const k of Object.keys(rec)) if (k.toLowerCase() === lower) return rec[k];
  return undefined;
}

export const SCREEN = Object.freeze({ FRAME_START: 1, RECT: 4, FRAME_END: 6 });
export const ENCODING_JPEG = 1;

export function isScreenMessage(data) {
  const u8 = toBytes(data);
  return u8 !== null && u8.length >= 4 && u8[0] === 0x52 && u8[1] === 0x43;
}

function toBytes(data) {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

// Parses one binary screen message. Gives one of
//   { kind: 'start', seq, width, height }
//   { kind: 'rect', seq, x, y, width, height, encoding, image }  (image: Uint8Array)
//   { kind: 'end', seq }
// or { kind: 'invalid', reason }.
export function parseScreenMessage(data) {
  const u8 = toBytes(data);
  if (!u8 || u8.length < 4 || u8[0] !== 0x52 || u8[1] !== 0x43) return { kind: 'invalid', reason: 'not a screen message' };
  if (u8[2] !== 2) return { kind: 'invalid', reason: `version ${u8[2]}` };
  const dv = new DataView(u8.buffer, u8.byteOffset, u8.byteLength);
  const u32 = (o) => dv.getUint32(o, true);
  switch (u8[3]) {
    case SCREEN.FRAME_START:
      if (u8.length !== 16) return { kind: 'invalid', reason: 'frame start length' };
      return { kind: 'start', seq: u32(4), width: u32(8), height: u32(12) };
    case SCREEN.RECT:
      if (u8.length < 26) return { kind: 'invalid', reason: 'rectangle length' };
      return {
        kind: 'rect',
        seq: u32(4),
        x: u32(8),
        y: u32(12),
        width: u32(16),
        height: u32(20),
        encoding: u8[24],
        image: u8.subarray(25),
      };
    case SCREEN.FRAME_END:
      if (u8.length !== 8) return { kind: 'invalid', reason: 'frame end length' };
      return { kind: 'end', seq: u32(4) };
    default:
      return { kind: 'invalid', reason: `kind ${u8[3]}` };
  }
}

// Splits text into pieces of at most `max` code points (a typed text message
// carries at most 256).
export function splitText(text, max = 256) {
  const cps = Array.from(text);
  const out = [];
  for (let i = 0; i < cps.length; i += max) out.push(cps.slice(i, i + max).join(''));
  return out;
}
