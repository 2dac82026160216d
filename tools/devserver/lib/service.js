// The support service: support codes and technician requests (attended),
// registered devices and their presence (unattended), technicians' viewers,
// and the relay of signalling between a host and its technician.
//
// Connections take one role with their first role-giving call:
//   "attended" - a host that asked for a support code (CreateVelloq)
//   "presence" - an installed host that announced itself (HostOnline)
//   "viewer"   - a technician's viewer that signed in (SignIn)

import { randomBytes, randomInt, timingSafeEqual } from 'node:crypto';
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { HubError, MethodNotFound } from './hub.js';
import { checkArgs, text, textOrNull, flag, integer, integerOrNull, consent } from './args.js';
import { redactArgs, redactRecordText } from './redact.js';

const SESSION_LIMIT_MS = 4 * 3600 * 1000;
const MAX_SDP = 65536;
const MAX_CANDIDATE = 2048;
const MAX_EVENTS = 5000;
// Failed code or device look-ups allowed per client address and minute.
const LOOKUP_FAILURES = 20;
const LOOKUP_WINDOW_MS = 60_000;

export const DEFAULTS = {
  protocol: 2,
  codeTtlSeconds: 600,
  requestTtlSeconds: 60,
  leaseSeconds: 10,
  turnUrl: '',
  turnUsername: '',
  turnCredential: '',
  icePolicy: 'all',
  owners: [],
};

// Nine decimal digits, read out as three groups of three.
function nineDigits() {
  let s = '';
  for (let i = 0; i < 9; i++) s += String(randomInt(10));
  return s;
}

const iso = (ms) => new Date(ms).toISOString();

function sameSecret(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && timingSafeEqual(x, y);
}

function validEmail(s) {
  return /^[^\s@]{1,64}@[^\s@]{1,190}$/.test(s);
}

export class SupportService {
  constructor(options = {}) {
    this.config = { ...DEFAULTS, ...options };
    this.owners = new Set((this.config.owners ?? []).map((e) => e.toLowerCase()));
    this.now = options.now ?? (() => Date.now());
    this.codes = new Map(); // code text -> code record
    this.lastCode = null;
    this.devices = new Map(); // device ID -> device record
    this.viewers = new Map(); // connection id -> viewer record
    this.heartbeatValid = true;
    this.leaseMode = 'grant'; // grant | refuse | unsupported
    this.restFaults = new Map(); // REST endpoint -> {status, body, emptyToken, times}
    this.stateFile = this.config.stateFile ?? null;
    this.loadState();
    this.events = [];
    this.eventSeq = 0;
    this.timers = new Set();
    this.lookupFailures = new Map(); // client address -> times of failed look-ups
    this.hub = null; // set by the application once the hub exists
    this.methods = this.buildMethods();
  }

  // ---- bookkeeping -------------------------------------------------------

  // Adds an event to the log the control API shows. Callers hand in fields
  // without secrets: hub arguments go through redactArgs, texts and bodies
  // from clients through redactRecordText (control bodies: redactValue).
  record(kind, fields) {
    const ev = { seq: ++this.eventSeq, at: iso(this.now()), kind, ...fields };
    this.events.push(ev);
    if (this.events.length > MAX_EVENTS) this.events.splice(0, this.events.length - MAX_EVENTS);
    return ev;
  }

  later(ms, fn) {
    const t = setTimeout(() => {
      this.timers.delete(t);
      fn();
    }, ms);
    t.unref();
    this.timers.add(t);
  }

  stop() {
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }

  // Codes and device IDs are short: guessing them is slowed down per address.
  checkLookups(conn) {
    const now = this.now();
    const list = (this.lookupFailures.get(conn.remoteAddress) ?? []).filter((t) => now - t < LOOKUP_WINDOW_MS);
    if (list.length === 0) this.lookupFailures.delete(conn.remoteAddress);
    else this.lookupFailures.set(conn.remoteAddress, list);
    if (list.length >= LOOKUP_FAILURES) throw new HubError('Too many attempts. Wait a minute and try again.');
  }

  lookupFailed(conn, message) {
    const list = this.lookupFailures.get(conn.remoteAddress) ?? [];
    list.push(this.now());
    this.lookupFailures.set(conn.remoteAddress, list);
    throw new HubError(message);
  }

  iceConfig() {
    const c = this.config;
    const iceServers = c.turnUrl
      ? [{ urls: c.turnUrl, username: c.turnUsername ?? '', credential: c.turnCredential ?? '' }]
      : [];
    return { iceServers, iceTransportPolicy: c.icePolicy === 'relay' ? 'relay' : 'all' };
  }

  // ---- hub callbacks -----------------------------------------------------

  onConnect(conn) {
    this.record('connect', { conn: conn.id });
  }

  onDisconnect(conn, reason) {
    this.record('disconnect', { conn: conn.id, role: conn.role, reason });
    try {
      if (conn.role === 'viewer') this.viewerGone(conn);
      else if (conn.role === 'attended') this.attendedHostGone(conn);
      else if (conn.role === 'presence') this.presenceHostGone(conn);
    } catch (err) {
      this.record('error', { conn: conn.id, error: String(err?.message ?? err) });
    }
  }

  onSent(conn, target, args, ok) {
    this.record('send', { conn: conn.id, role: conn.role, method: target, args: redactArgs(target, args), delivered: ok });
  }

  onBadRecord(conn, text, why) {
    this.record('bad-record', { conn: conn.id, role: conn.role, error: why, text: redactRecordText(text) });
  }

  async dispatch(conn, target, args, hasId) {
    const m = this.methods.get(target.toLowerCase());
    const ev = this.record('invoke', { conn: conn.id, role: conn.role, method: target, args: redactArgs(target, args, !!m), withId: hasId });
    try {
      if (!m) throw new MethodNotFound(target);
      if (m.roles && !m.roles.includes(conn.role)) {
        throw new HubError(`'${m.name}' is not available to this connection${conn.role ? ` (${conn.role})` : ''}.`);
      }
      const values = checkArgs(m.name, m.args, args);
      return m.fn.call(this, conn, ...values);
    } catch (err) {
      ev.error = err instanceof HubError || err instanceof MethodNotFound ? err.message || 'Method does not exist.' : 'internal error';
      if (!(err instanceof HubError) && !(err instanceof MethodNotFound)) {
        console.error(`devserver: ${target} failed:`, err);
      }
      throw err;
    }
  }

  // ---- method table ------------------------------------------------------

  buildMethods() {
    const H = ['attended', 'presence'];
    const list = [
      // attended host
      ['CreateVelloq', [null, 'attended'], [], this.createVelloq],
      ['ApproveVelloq', ['attended'], [text(128), flag()], (c, id, allow) => this.approve(c, id, allow, null, false)],
      ['ApproveVelloqV2', ['attended'], [text(128), flag(), consent()], (c, id, allow, cons) => this.approve(c, id, allow, cons, true)],
      ['VelloqHeartbeat', ['attended'], [], this.velloqHeartbeat],
      ['EndVelloq', ['attended'], [], this.endVelloq],
      ['VelloqTurnConfig', ['attended'], [text(128)], this.velloqTurnConfig],
      // either kind of host
      ['SendAuthResult', H, [text(128), flag(), textOrNull(1000)], this.sendAuthResult],
      ['RelaySdp', H, [text(128), text(16), text(MAX_SDP)], this.relaySdp],
      ['RelayIce', H, [text(128), text(MAX_CANDIDATE), textOrNull(256), integerOrNull(0, 65535)], this.relayIce],
      ['CloseSession', H, [text(128)], this.closeSession],
      // installed host
      ['HostOnline', [null, 'presence'], [text(64), text(512)], this.hostOnline],
      ['SendAuthChallenge', ['presence'], [text(128), text(256)], this.sendAuthChallenge],
      ['GetPeerAuthorization', ['presence'], [text(128)], this.getPeerAuthorization],
      // technician's viewer
      ['SignIn', [null, 'viewer'], [text(254, { min: 1 })], this.signIn],
      ['RequestVelloq', ['viewer'], [text(32)], this.requestVelloq],
      ['ConnectHost', ['viewer'], [text(32)], this.connectHost],
      ['SendAuthResponse', ['viewer'], [text(256)], this.sendAuthResponse],
      ['SendSdp', ['viewer'], [text(16), text(MAX_SDP)], this.viewerSdp],
      ['SendIce', ['viewer'], [text(MAX_CANDIDATE), textOrNull(256), integerOrNull(0, 65535)], this.viewerIce],
      ['LeaveSession', ['viewer'], [], this.leaveSession],
    ];
    const map = new Map();
    for (const [name, roles, args, fn] of list) map.set(name.toLowerCase(), { name, roles, args, fn });
    return map;
  }

  // ---- attended: codes, requests, approvals --------------------------------

  createVelloq(conn) {
    conn.role = 'attended';
    const old = conn.data.code;
    if (old && !old.ended) this.endCode(old, 'The support code was replaced.');
    let code;
    do code = nineDigits(); while (this.codes.has(code));
    const now = this.now();
    const rec = {
      code,
      host: conn,
      createdAt: now,
      expiresAt: now + this.config.codeTtlSeconds * 1000,
      protocolVersion: this.config.protocol,
      request: null,
      session: null,
      ended: false,
      endReason: '',
    };
    this.codes.set(code, rec);
    this.lastCode = rec;
    conn.data.code = rec;
    return { code, expiresAt: iso(rec.expiresAt), protocolVersion: rec.protocolVersion };
  }

  liveCode(conn) {
    const c = conn.data.code;
    return c && !c.ended ? c : null;
  }

  approve(conn, requestId, allow, cons, v2) {
    const code = this.liveCode(conn);
    if (!code) throw new HubError('There is no active support code.');
    const req = code.request;
    if (!req || req.requestId !== requestId) throw new HubError('Unknown request.');
    const viewer = req.viewer;
    if (this.now() > req.expiresAt) {
      this.dropRequest(code, 'The request expired.');
      throw new HubError('The request has expired.');
    }
    if (!allow) {
      this.dropRequest(code, 'The customer declined the request.');
      return null;
    }
    if (v2 && code.protocolVersion !== 2) throw new HubError('ApproveVelloqV2 needs protocol version 2.');
    const granted = cons ?? { protocolVersion: code.protocolVersion, clipboard: false, files: false };
    code.request = null;
    code.session = { viewer, approvedAt: this.now(), consent: granted };
    viewer.link.state = 'approved';
    viewer.conn.send('VelloqApproved', [{
      requestId,
      code: code.code,
      protocolVersion: code.protocolVersion,
      clipboard: granted.clipboard,
      files: granted.files,
    }]);
    return viewer.conn.id;
  }

  // Withdraws a pending request and tells its technician why.
  dropRequest(code, reason) {
    const req = code.request;
    if (!req) return;
    code.request = null;
    const v = req.viewer;
    if (v.link && v.link.code === code) v.link = null;
    v.conn.send('VelloqDeclined', [{ requestId: req.requestId, reason }]);
  }

  velloqHeartbeat(conn) {
    const code = this.liveCode(conn);
    if (!code || !this.heartbeatValid) return false;
    const now = this.now();
    if (code.session) return now < code.session.approvedAt + SESSION_LIMIT_MS;
    return now < code.expiresAt;
  }

  endVelloq(conn) {
    const code = conn.data.code;
    if (code && !code.ended) this.endCode(code, 'The customer ended the session.');
    return true;
  }

  // Ends a code: its pending request is declined, its session's technician told.
  endCode(code, reason) {
    if (code.ended) return;
    code.ended = true;
    code.endReason = reason;
    this.codes.delete(code.code);
    this.dropRequest(code, reason);
    if (code.session) {
      const v = code.session.viewer;
      if (v.link && v.link.code === code) {
        v.link = null;
        v.conn.send('SessionClosed', [reason]);
      }
    }
  }

  velloqTurnConfig(conn, technician) {
    this.peer(conn, technician);
    return this.iceConfig();
  }

  attendedHostGone(conn) {
    const code = conn.data.code;
    if (code && !code.ended) this.endCode(code, "The customer's computer disconnected.");
  }

  // ---- relay between a host and its technician ------------------------------

  // The viewer that `technician` names, provided it is linked to this host
  // (for a support code: only once the request was approved).
  peer(conn, technician) {
    const v = this.viewers.get(technician);
    if (!v || !v.link || v.link.host !== conn) throw new HubError('Unknown technician.');
    if (v.link.kind === 'attended' && v.link.state !== 'approved') throw new HubError('The request has not been approved.');
    return v;
  }

  sendAuthResult(conn, technician, ok, reason) {
    const v = this.peer(conn, technician);
    v.conn.send('ReceiveAuthResult', [ok, reason]);
    // A refusal is final for this connection.
    if (v.link.kind !== 'attended' && v.link.state !== 'refused') v.link.state = ok ? 'authorized' : 'refused';
    return true;
  }

  // An installed host's signalling reaches the viewer only once the host reported success:
  // never after a refusal, never before the password was checked.
  relayPeer(conn, technician) {
    const v = this.peer(conn, technician);
    if (v.link.kind !== 'attended' && v.link.state !== 'authorized') {
      throw new HubError('The technician has not been authorized.');
    }
    return v;
  }

  relaySdp(conn, technician, type, sdp) {
    const v = this.relayPeer(conn, technician);
    v.conn.send('ReceiveSdp', [v.link.peer, type, sdp]);
    return true;
  }

  relayIce(conn, technician, candidate, mid, index) {
    const v = this.relayPeer(conn, technician);
    v.conn.send('ReceiveIce', [v.link.peer, candidate, mid ?? '', index ?? 0]);
    return true;
  }

  closeSession(conn, technician) {
    const v = this.viewers.get(technician);
    if (!v || !v.link || v.link.host !== conn) return true; // already gone
    const link = v.link;
    v.link = null;
    if (link.kind === 'attended') {
      if (link.state !== 'approved') {
        // A host closing a request it never approved declines it.
        if (link.code.request?.viewer === v) link.code.request = null;
        v.conn.send('VelloqDeclined', [{ requestId: link.requestId, reason: 'The customer closed the request.' }]);
        return true;
      }
      link.code.ended = true; // the code served its one session
      link.code.endReason = 'The session was closed.';
      this.codes.delete(link.code.code);
    }
    v.conn.send('SessionClosed', ['The host closed the session.']);
    return true;
  }

  // ---- unattended: presence, incoming connections, authentication ----------

  hostOnline(conn, deviceId, refreshToken) {
    const dev = this.devices.get(deviceId);
    if (!dev) throw new HubError('Unknown device.');
    if (!sameSecret(dev.refreshToken, refreshToken)) throw new HubError('Invalid refresh token.');
    // A host that registered again (possibly under a new ID) announces itself
    // again on the same connection: it then stands for the new device only.
    const previous = this.devices.get(conn.data.deviceId);
    if (previous && previous !== dev && previous.conn === conn) previous.conn = null;
    conn.role = 'presence';
    conn.data.deviceId = deviceId;
    if (dev.conn && dev.conn !== conn) this.presenceHostGone(dev.conn, 'The device reconnected.');
    dev.conn = conn;
    dev.onlineAt = this.now();
    return true;
  }

  presenceHostGone(conn, reason = 'The device went offline.') {
    const dev = this.devices.get(conn.data.deviceId);
    if (dev && dev.conn === conn) dev.conn = null;
    for (const v of this.viewers.values()) {
      if (v.link && v.link.host === conn) {
        v.link = null;
        v.conn.send('SessionClosed', [reason]);
      }
    }
  }

  sendAuthChallenge(conn, technician, challenge) {
    const v = this.peer(conn, technician);
    v.link.state = 'challenged';
    v.conn.send('ReceiveAuthChallenge', [challenge]);
    return true;
  }

  getPeerAuthorization(conn, technician) {
    if (this.leaseMode === 'unsupported') throw new MethodNotFound('GetPeerAuthorization');
    if (this.leaseMode === 'refuse') throw new HubError('Session authorization refused.');
    this.peer(conn, technician);
    return { sessionId: technician, organizationId: 0, lifetimeSeconds: this.config.leaseSeconds, protocolVersion: 1 };
  }

  // ---- technician's viewer ------------------------------------------------

  signIn(conn, email) {
    const e = email.trim();
    if (!validEmail(e)) throw new HubError('Enter a valid email address.');
    conn.role = 'viewer';
    let v = this.viewers.get(conn.id);
    if (!v) {
      v = { conn, email: e, link: null };
      this.viewers.set(conn.id, v);
    } else {
      v.email = e;
    }
    return { technicianId: conn.id, email: e, ...this.iceConfig() };
  }

  requestVelloq(conn, codeText) {
    const v = this.viewers.get(conn.id);
    this.checkLookups(conn);
    const key = codeText.replace(/[\s-]/g, '');
    const code = this.codes.get(key);
    if (!code || code.ended) this.lookupFailed(conn, 'Unknown support code.');
    const now = this.now();
    if (code.session) throw new HubError('The support code is already in use.');
    if (now > code.expiresAt) throw new HubError('The support code has expired.');
    if (code.request && code.request.viewer !== v && now <= code.request.expiresAt) {
      throw new HubError('Another technician is waiting for this customer.');
    }
    if (v.link && v.link.code !== code) this.leave(v, 'The technician connected elsewhere.');
    const requestId = randomBytes(12).toString('hex');
    const expiresAt = now + this.config.requestTtlSeconds * 1000;
    code.request = { requestId, viewer: v, expiresAt };
    v.link = { kind: 'attended', host: code.host, code, peer: code.code, requestId, state: 'requested' };
    code.host.send('VelloqRequested', [{ requestId, technicianEmail: v.email, expiresAt: iso(expiresAt) }]);
    this.later(this.config.requestTtlSeconds * 1000 + 50, () => {
      if (code.request && code.request.requestId === requestId) this.dropRequest(code, 'The request expired.');
    });
    return { requestId, expiresAt: iso(expiresAt), protocolVersion: code.protocolVersion };
  }

  connectHost(conn, deviceText) {
    const v = this.viewers.get(conn.id);
    const id = deviceText.replace(/[\s-]/g, '');
    this.checkLookups(conn);
    const dev = this.devices.get(id);
    if (!dev) this.lookupFailed(conn, 'Unknown device.');
    if (!dev.conn || !dev.conn.open) throw new HubError('The device is offline.');
    if (v.link) this.leave(v, 'The technician connected elsewhere.');
    const kind = this.owners.has(v.email.toLowerCase()) ? 'owner' : 'password';
    v.link = { kind, host: dev.conn, deviceId: id, peer: id, state: 'incoming' };
    dev.conn.send(kind === 'owner' ? 'IncomingAuthorizedConnection' : 'IncomingConnection', [conn.id]);
    return { deviceId: id, kind };
  }

  // The viewer's own link, checked for the relay of signalling to its host.
  ownLink(conn) {
    const v = this.viewers.get(conn.id);
    if (!v.link) throw new HubError('Not connected to a host.');
    if (v.link.kind === 'attended' && v.link.state !== 'approved') throw new HubError('The request has not been approved yet.');
    return v;
  }

  sendAuthResponse(conn, response) {
    const v = this.viewers.get(conn.id);
    if (!v.link || v.link.kind === 'attended') throw new HubError('No password challenge is pending.');
    v.link.host.send('ReceiveAuthResponse', [conn.id, response]);
    return true;
  }

  viewerSdp(conn, type, sdp) {
    const v = this.ownLink(conn);
    v.link.host.send('ReceiveSdp', [conn.id, type, sdp]);
    return true;
  }

  viewerIce(conn, candidate, mid, index) {
    const v = this.ownLink(conn);
    v.link.host.send('ReceiveIce', [conn.id, candidate, mid ?? '', index ?? 0]);
    return true;
  }

  leaveSession(conn) {
    const v = this.viewers.get(conn.id);
    if (v.link) this.leave(v, 'The technician ended the session.');
    return true;
  }

  // Ends the viewer's link and tells its host in the host's own terms.
  leave(v, reason) {
    const link = v.link;
    if (!link) return;
    v.link = null;
    if (link.kind === 'attended') {
      const code = link.code;
      if (link.state === 'requested') {
        if (code.request?.viewer === v) code.request = null;
        return;
      }
      if (code.ended) return;
      code.ended = true;
      code.endReason = reason;
      this.codes.delete(code.code);
      link.host.send('VelloqEnded', [reason]);
      return;
    }
    link.host.send('SessionClosed', [v.conn.id]);
  }

  viewerGone(conn) {
    const v = this.viewers.get(conn.id);
    if (!v) return;
    this.leave(v, 'The technician disconnected.');
    this.viewers.delete(conn.id);
  }

  // ---- REST side: devices ---------------------------------------------------

  registerDevice({ fingerprint, refreshToken, machineName, osVersion, hostVersion }) {
    let dev = null;
    for (const d of this.devices.values()) if (d.fingerprint === fingerprint) dev = d;
    // The same machine keeps its ID only when it proves itself with its token.
    if (dev && (!refreshToken || !sameSecret(refreshToken, dev.refreshToken))) {
      this.forgetDevice(dev.uniqueId);
      dev = null;
    }
    if (!dev) {
      let id;
      do id = nineDigits(); while (this.devices.has(id));
      dev = { uniqueId: id, fingerprint, conn: null, registeredAt: this.now() };
      this.devices.set(id, dev);
    }
    Object.assign(dev, { machineName, osVersion, hostVersion, refreshToken: randomBytes(32).toString('base64url') });
    this.saveState();
    return { uniqueId: dev.uniqueId, refreshToken: dev.refreshToken };
  }

  // ---- --state FILE: registered devices survive a restart -------------------

  loadState() {
    if (!this.stateFile || !existsSync(this.stateFile)) return;
    const saved = JSON.parse(readFileSync(this.stateFile, 'utf8'));
    for (const d of Array.isArray(saved.devices) ? saved.devices : []) {
      if (typeof d.uniqueId !== 'string' || typeof d.refreshToken !== 'string') continue;
      this.devices.set(d.uniqueId, { ...d, conn: null });
    }
  }

  saveState() {
    if (!this.stateFile) return;
    const devices = [...this.devices.values()].map(({ conn, ...d }) => d);
    const tmp = `${this.stateFile}.tmp`;
    writeFileSync(tmp, JSON.stringify({ devices }, null, 1), { mode: 0o600 });
    renameSync(tmp, this.stateFile);
  }

  // A fault the control API set for a REST endpoint, used up one answer at a time.
  takeRestFault(name) {
    const f = this.restFaults.get(name);
    if (!f) return null;
    if (f.times !== null && --f.times <= 0) this.restFaults.delete(name);
    return f;
  }

  // 200, 401 (token) or 404 (unknown device).
  deviceAuth(uniqueId, refreshToken) {
    const dev = this.devices.get(uniqueId);
    if (!dev) return { status: 404, dev: null };
    if (!sameSecret(dev.refreshToken, refreshToken)) return { status: 401, dev };
    return { status: 200, dev };
  }

  forgetDevice(uniqueId) {
    const dev = this.devices.get(uniqueId);
    if (!dev) return false;
    this.devices.delete(uniqueId);
    this.saveState();
    return true;
  }

  // ---- views for the control API -------------------------------------------

  codeView(c) {
    if (!c) return null;
    return {
      code: c.code,
      expiresAt: iso(c.expiresAt),
      protocolVersion: c.protocolVersion,
      hostConnection: c.host.id,
      ended: c.ended,
      endReason: c.endReason,
      request: c.request ? { requestId: c.request.requestId, technicianId: c.request.viewer.conn.id, technicianEmail: c.request.viewer.email, expiresAt: iso(c.request.expiresAt) } : null,
      session: c.session ? { technicianId: c.session.viewer.conn.id, approvedAt: iso(c.session.approvedAt), consent: c.session.consent } : null,
    };
  }

  stateView() {
    return {
      config: Object.fromEntries(Object.keys(DEFAULTS).map((k) => [k, k === 'owners' ? [...this.owners] : this.config[k]])),
      heartbeatValid: this.heartbeatValid,
      leaseMode: this.leaseMode,
      lastCode: this.codeView(this.lastCode),
      codes: [...this.codes.values()].map((c) => this.codeView(c)),
      devices: [...this.devices.values()].map((d) => ({
        uniqueId: d.uniqueId,
        machineName: d.machineName,
        osVersion: d.osVersion,
        hostVersion: d.hostVersion,
        online: !!(d.conn && d.conn.open),
        connection: d.conn?.id ?? null,
        lastHeartbeat: d.lastHeartbeat ? iso(d.lastHeartbeat) : null,
      })),
      viewers: [...this.viewers.values()].map((v) => ({
        technicianId: v.conn.id,
        email: v.email,
        link: v.link ? { kind: v.link.kind, peer: v.link.peer, state: v.link.state, hostConnection: v.link.host.id } : null,
      })),
      connections: this.hub ? [...this.hub.connections.values()].map((c) => ({ id: c.id, role: c.role, deviceId: c.data.deviceId ?? null })) : [],
    };
  }
}
