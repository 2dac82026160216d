// A small client for the support server's hub: negotiate, WebSocket, the JSON
// hub protocol with its 0x1E record separator, invocations with and without
// id, server calls to registered handlers, pings and the server's silence
// limit. Runs in the browser; tests hand in Node's fetch and the ws package.

const RS = '\x1e';

export class HubClient {
  constructor(baseUrl, options = {}) {
    this.baseUrl = baseUrl.replace(/\/+$/, '');
    this.path = options.path ?? '/hubs/remote';
    this.WebSocketImpl = options.WebSocket ?? globalThis.WebSocket;
    this.fetchImpl = options.fetch ?? globalThis.fetch.bind(globalThis);
    this.pingIntervalMs = options.pingIntervalMs ?? 15000;
    this.serverTimeoutMs = options.serverTimeoutMs ?? 35000;
    this.handlers = new Map();
    this.pending = new Map();
    this.nextId = 0;
    this.buf = '';
    this.ws = null;
    this.connected = false;
    this.closeHandlers = [];
    this.pingTimer = null;
    this.silenceTimer = null;
  }

  on(name, fn) {
    this.handlers.set(name.toLowerCase(), fn);
  }

  onclose(fn) {
    this.closeHandlers.push(fn);
  }

  async start() {
    const hubUrl = this.baseUrl + this.path;
    const res = await this.fetchImpl(`${hubUrl}/negotiate?negotiateVersion=1`, { method: 'POST' });
    if (!res.ok) throw new Error(`negotiate failed: ${res.status} ${res.statusText}`);
    const neg = await res.json();
    if (neg.error) throw new Error(neg.error);
    const token = neg.connectionToken || neg.connectionId || '';
    const wsUrl = hubUrl.replace(/^http/, 'ws') + '?id=' + encodeURIComponent(token);
    this.connectionId = neg.connectionId;
    const ws = new this.WebSocketImpl(wsUrl);
    this.ws = ws;
    await new Promise((resolve, reject) => {
      let handshaken = false;
      const fail = (err) => {
        if (!handshaken) reject(err);
      };
      ws.onopen = () => ws.send(JSON.stringify({ protocol: 'json', version: 1 }) + RS);
      ws.onerror = () => fail(new Error('hub connection failed'));
      ws.onclose = (ev) => {
        if (!handshaken) fail(new Error(`hub connection closed (${ev.code})`));
        else this.shutdown(this.closeError ?? new Error('connection closed'));
      };
      ws.onmessage = (ev) => {
        const text = typeof ev.data === 'string' ? ev.data : new TextDecoder().decode(ev.data);
        if (handshaken) {
          this.receive(text);
          return;
        }
        const i = text.indexOf(RS);
        let reply = null;
        try {
          reply = i >= 0 ? JSON.parse(text.slice(0, i)) : null;
        } catch { /* reported below */ }
        if (!reply || reply.error) {
          fail(new Error(reply?.error || 'invalid SignalR handshake'));
          ws.close();
          return;
        }
        handshaken = true;
        this.connected = true;
        this.pingTimer = setInterval(() => this.write({ type: 6 }), this.pingIntervalMs);
        this.armSilence();
        resolve();
        this.receive(text.slice(i + 1));
      };
    });
  }

  armSilence() {
    clearTimeout(this.silenceTimer);
    this.silenceTimer = setTimeout(() => {
      this.closeError = new Error('server timeout');
      this.ws?.close();
      this.shutdown(this.closeError);
    }, this.serverTimeoutMs);
  }

  write(record) {
    if (!this.connected) throw new Error('connection closed');
    this.ws.send(JSON.stringify(record) + RS);
  }

  invoke(method, ...args) {
    const id = String(++this.nextId);
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        this.write({ type: 1, invocationId: id, target: method, arguments: args });
      } catch (err) {
        this.pending.delete(id);
        reject(err);
      }
    });
  }

  send(method, ...args) {
    this.write({ type: 1, target: method, arguments: args });
  }

  receive(text) {
    if (!this.connected) return; // stopped: late records are of no interest
    if (text) this.armSilence();
    this.buf += text;
    let i;
    while ((i = this.buf.indexOf(RS)) >= 0) {
      const rec = this.buf.slice(0, i);
      this.buf = this.buf.slice(i + 1);
      if (rec) this.handle(rec);
    }
  }

  handle(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      return;
    }
    if (msg.type === 1) {
      const fn = this.handlers.get(String(msg.target).toLowerCase());
      if (fn) {
        try {
          fn(...(Array.isArray(msg.arguments) ? msg.arguments : []));
        } catch (err) {
          console.error(`hub handler ${msg.target}:`, err);
        }
      }
    } else if (msg.type === 3) {
      const p = this.pending.get(msg.invocationId);
      if (!p) return;
      this.pending.delete(msg.invocationId);
      if (msg.error) p.reject(new HubCallError(msg.error));
      else p.resolve(msg.result ?? null);
    } else if (msg.type === 7) {
      this.closeError = new Error(msg.error || 'server closed the connection');
      this.ws.close();
      this.shutdown(this.closeError);
    }
  }

  shutdown(err) {
    if (!this.connected && this.pending.size === 0 && !this.pingTimer) return;
    this.connected = false;
    clearInterval(this.pingTimer);
    clearTimeout(this.silenceTimer);
    this.pingTimer = null;
    for (const p of this.pending.values()) p.reject(new Error('connection closed'));
    this.pending.clear();
    for (const fn of this.closeHandlers) {
      try {
        fn(err);
      } catch { /* a close handler must not stop the others */ }
    }
  }

  stop() {
    if (!this.ws) return;
    if (this.connected) {
      try {
        this.write({ type: 7 });
      } catch { /* already closed */ }
    }
    this.closeError = null;
    this.ws.close();
    this.shutdown(null);
  }
}

// A hub method's error, with the server's own sentence in `reason`.
export class HubCallError extends Error {
  constructor(message) {
    super(message);
    const i = message.lastIndexOf('HubException: ');
    this.reason = i >= 0 ? message.slice(i + 'HubException: '.length) : message;
  }
}
