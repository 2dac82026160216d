// SignalR-compatible hub endpoint: negotiate, WebSocket transport and the JSON
// hub protocol (records ended by 0x1E). The hub knows nothing about support
// codes or devices; it hands each invocation to `dispatch` and delivers its
// result or error as a completion.

import { randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';

export const RS = '\x1e';

// Record types of the JSON hub protocol.
export const T_INVOCATION = 1;
export const T_STREAM_ITEM = 2;
export const T_COMPLETION = 3;
export const T_STREAM_INVOCATION = 4;
export const T_CANCEL_INVOCATION = 5;
export const T_PING = 6;
export const T_CLOSE = 7;

// An error whose message is meant for the caller. Anything else thrown by a
// method is reported as a generic failure without internals.
export class HubError extends Error {}

// Splits incoming text into records. Text may end in the middle of a record
// (kept for the next push) or carry several records. Empty records are skipped.
export class RecordReader {
  constructor(limit = 1 << 20) {
    this.buf = '';
    this.limit = limit;
  }

  push(text) {
    this.buf += text;
    const out = [];
    let i;
    while ((i = this.buf.indexOf(RS)) >= 0) {
      const rec = this.buf.slice(0, i);
      this.buf = this.buf.slice(i + 1);
      if (rec.length > 0) out.push(rec);
    }
    if (this.buf.length > this.limit) throw new Error('record too large');
    return out;
  }
}

export function frame(record) {
  return JSON.stringify(record) + RS;
}

export function newId(bytes = 16) {
  return randomBytes(bytes).toString('base64url');
}

// One client connection on the hub.
export class HubConnection {
  constructor(hub, ws, id, remoteAddress) {
    this.hub = hub;
    this.ws = ws;
    this.id = id;
    this.remoteAddress = remoteAddress;
    this.role = null; // set by the service: "attended", "presence" or "viewer"
    this.data = {};
    this.handshaken = false;
    this.closed = false;
    this.reader = new RecordReader(hub.maxRecordBytes);
    this.queue = Promise.resolve();
    this.pingTimer = null;
    this.idleTimer = null;
  }

  get open() {
    return !this.closed && this.ws.readyState === 1;
  }

  write(record) {
    if (!this.open) return false;
    this.ws.send(frame(record));
    return true;
  }

  // Server-to-client invocation without id (the client does not answer).
  send(target, args = []) {
    const ok = this.write({ type: T_INVOCATION, target, arguments: args });
    this.hub.onSent?.(this, target, args, ok);
    return ok;
  }

  // Graceful close: a close record (with an optional error) and a WebSocket close.
  close(error) {
    if (this.closed) return;
    const rec = { type: T_CLOSE };
    if (error) rec.error = error;
    this.write(rec);
    this.ws.close(1000);
    this.hub.finish(this, error || null);
  }

  // Abrupt loss of the connection, as a network failure would look.
  abort() {
    if (this.closed) return;
    this.ws.terminate();
    this.hub.finish(this, 'aborted');
  }
}

export class Hub {
  // options: path, pingIntervalMs, clientTimeoutMs, handshakeTimeoutMs,
  // maxMessageBytes, dispatch(conn, method, args) -> result (may throw HubError),
  // onConnect(conn), onDisconnect(conn, reason), onSent(conn, target, args, ok),
  // onBadRecord(conn, text, why)
  constructor(options) {
    this.path = options.path ?? '/hubs/remote';
    this.pingIntervalMs = options.pingIntervalMs ?? 15000;
    this.clientTimeoutMs = options.clientTimeoutMs ?? 30000;
    this.handshakeTimeoutMs = options.handshakeTimeoutMs ?? 15000;
    this.maxMessageBytes = options.maxMessageBytes ?? 1 << 20;
    this.maxRecordBytes = this.maxMessageBytes;
    this.dispatch = options.dispatch;
    this.onConnect = options.onConnect;
    this.onDisconnect = options.onDisconnect;
    this.onSent = options.onSent;
    this.onBadRecord = options.onBadRecord;
    this.tokens = new Map(); // connectionToken -> { id, timer }
    this.connections = new Map(); // id -> HubConnection
    this.wss = new WebSocketServer({ noServer: true, maxPayload: this.maxMessageBytes, perMessageDeflate: false });
  }

  // POST {path}/negotiate. Returns true when the request was handled.
  handleHttp(req, res, url) {
    if (url.pathname !== this.path + '/negotiate') return false;
    if (req.method !== 'POST') {
      res.writeHead(405, { allow: 'POST', 'content-type': 'text/plain' });
      res.end('negotiate requires POST');
      return true;
    }
    req.resume(); // the body, if any, is not used
    const version = Number.parseInt(url.searchParams.get('negotiateVersion') ?? '0', 10) >= 1 ? 1 : 0;
    const id = newId();
    const token = version >= 1 ? newId() : id;
    const timer = setTimeout(() => this.tokens.delete(token), 30000);
    timer.unref();
    this.tokens.set(token, { id, timer });
    const body = {
      negotiateVersion: version,
      connectionId: id,
      availableTransports: [{ transport: 'WebSockets', transferFormats: ['Text'] }],
    };
    if (version >= 1) body.connectionToken = token;
    res.writeHead(200, { 'content-type': 'application/json', 'cache-control': 'no-store' });
    res.end(JSON.stringify(body));
    return true;
  }

  // WebSocket upgrade at {path}?id=token. Returns true when handled.
  handleUpgrade(req, socket, head, url) {
    if (url.pathname !== this.path) return false;
    let id;
    const token = url.searchParams.get('id');
    if (token !== null) {
      const entry = this.tokens.get(token);
      if (!entry) {
        socket.end('HTTP/1.1 404 Not Found\r\ncontent-type: text/plain\r\nconnection: close\r\n\r\nNo Connection with that ID');
        return true;
      }
      clearTimeout(entry.timer);
      this.tokens.delete(token);
      id = entry.id;
    } else {
      id = newId(); // a client that skipped negotiation
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws, id, req.socket.remoteAddress));
    return true;
  }

  accept(ws, id, remoteAddress) {
    const conn = new HubConnection(this, ws, id, remoteAddress);
    this.connections.set(id, conn);
    conn.idleTimer = setTimeout(() => {
      if (!conn.handshaken) conn.close('Handshake was not received in time.');
    }, this.handshakeTimeoutMs);
    conn.idleTimer.unref();
    ws.on('message', (data, isBinary) => this.receive(conn, isBinary ? Buffer.from(data).toString('utf8') : data.toString('utf8')));
    ws.on('close', () => this.finish(conn, conn.closeReason ?? 'closed'));
    ws.on('error', (err) => {
      conn.closeReason = err.message;
      this.finish(conn, err.message);
      try { ws.terminate(); } catch { /* already gone */ }
    });
  }

  receive(conn, text) {
    if (conn.closed) return;
    let records;
    try {
      records = conn.reader.push(text);
    } catch {
      conn.close('Record too large.');
      return;
    }
    if (conn.handshaken) conn.idleTimer?.refresh();
    for (const rec of records) {
      if (conn.closed) return;
      if (!conn.handshaken) {
        this.handshake(conn, rec);
        continue;
      }
      this.record(conn, rec);
    }
  }

  handshake(conn, text) {
    let req;
    try {
      req = JSON.parse(text);
    } catch {
      req = null;
    }
    if (!req || typeof req !== 'object' || req.protocol !== 'json' || req.version !== 1) {
      const err = req && typeof req.protocol === 'string' && req.protocol !== 'json'
        ? `The protocol '${req.protocol}' is not supported.`
        : 'Handshake request is invalid; expected {"protocol":"json","version":1}.';
      conn.ws.send(frame({ error: err }));
      conn.ws.close(1000);
      this.finish(conn, err);
      return;
    }
    conn.handshaken = true;
    conn.ws.send('{}' + RS);
    clearTimeout(conn.idleTimer);
    conn.idleTimer = setTimeout(() => conn.close('Server timeout elapsed without receiving a message from the client.'), this.clientTimeoutMs);
    conn.idleTimer.unref();
    conn.pingTimer = setInterval(() => conn.write({ type: T_PING }), this.pingIntervalMs);
    conn.pingTimer.unref();
    this.onConnect?.(conn);
  }

  record(conn, text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      this.onBadRecord?.(conn, text, 'not JSON');
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) {
      this.onBadRecord?.(conn, text, 'not an object');
      return;
    }
    switch (msg.type) {
      case T_INVOCATION:
        this.invocation(conn, msg, text);
        return;
      case T_STREAM_INVOCATION:
        if (typeof msg.invocationId === 'string') {
          conn.write({ type: T_COMPLETION, invocationId: msg.invocationId, error: 'Streaming methods are not supported.' });
        }
        return;
      case T_CLOSE:
        conn.ws.close(1000);
        this.finish(conn, typeof msg.error === 'string' && msg.error ? msg.error : 'client closed');
        return;
      case T_PING:
      case T_COMPLETION: // the server never invokes with an id, so nothing waits
      case T_STREAM_ITEM:
      case T_CANCEL_INVOCATION:
        return;
      default:
        this.onBadRecord?.(conn, text, 'unknown record type');
    }
  }

  invocation(conn, msg, text) {
    const hasId = typeof msg.invocationId === 'string' && msg.invocationId !== '';
    const id = msg.invocationId;
    const target = msg.target;
    const reply = (rec) => {
      if (hasId) conn.write({ type: T_COMPLETION, invocationId: id, ...rec });
    };
    if (typeof target !== 'string' || target === '') {
      this.onBadRecord?.(conn, text, 'invocation without target');
      reply({ error: 'Invocation is missing its target.' });
      return;
    }
    const args = msg.arguments === undefined ? [] : msg.arguments;
    if (!Array.isArray(args)) {
      this.onBadRecord?.(conn, text, 'arguments is not a list');
      reply({ error: `Failed to invoke '${target}' due to an error on the server. InvalidDataException: Expected 'arguments' to be an array.` });
      return;
    }
    // One invocation of a connection at a time, in arrival order.
    conn.queue = conn.queue.then(async () => {
      if (conn.closed) return;
      try {
        const result = await this.dispatch(conn, target, args, hasId);
        reply(result === undefined ? {} : { result });
      } catch (err) {
        reply({ error: describeError(target, err) });
      }
    });
  }

  finish(conn, reason) {
    if (conn.closed) return;
    conn.closed = true;
    clearInterval(conn.pingTimer);
    clearTimeout(conn.idleTimer);
    this.connections.delete(conn.id);
    if (conn.handshaken) {
      try {
        this.onDisconnect?.(conn, reason);
      } catch { /* never let a teardown failure escape */ }
    }
  }

  closeAll() {
    for (const conn of [...this.connections.values()]) conn.abort();
    for (const { timer } of this.tokens.values()) clearTimeout(timer);
    this.tokens.clear();
    this.wss.close();
  }
}

export function describeError(target, err) {
  if (err instanceof MethodNotFound) {
    return `Failed to invoke '${target}' due to an error on the server. HubException: Method does not exist.`;
  }
  if (err instanceof HubError) {
    return `An unexpected error occurred invoking '${target}' on the server. HubException: ${err.message}`;
  }
  return `An unexpected error occurred invoking '${target}' on the server.`;
}

export class MethodNotFound extends Error {}
