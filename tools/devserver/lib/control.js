// Control API for tests and demos, under /control/. Only present when the
// server was started with --control, only answers loopback clients, and only
// those that send the token the server printed at its start in the
// X-Control-Token header.

import { readJson, sendJson, isLoopback, BodyError } from './http-util.js';
import { tokenMatches } from './guard.js';
import { redactValue } from './redact.js';

const PREFIX = '/control/';
export const TOKEN_HEADER = 'x-control-token';

export async function handleControl(service, hub, req, res, url, token) {
  if (!url.pathname.startsWith(PREFIX)) return false;
  if (!isLoopback(req.socket.remoteAddress)) {
    sendJson(res, 403, { error: 'control API is for loopback clients only' });
    return true;
  }
  if (!tokenMatches(req.headers[TOKEN_HEADER], token)) {
    req.resume();
    sendJson(res, 403, { error: 'control API needs the X-Control-Token the server printed at its start' });
    return true;
  }
  const name = url.pathname.slice(PREFIX.length);
  const route = ROUTES[name];
  if (!route) {
    sendJson(res, 404, { error: 'unknown control endpoint' });
    return true;
  }
  if (req.method !== route.method) {
    res.setHeader('allow', route.method);
    sendJson(res, 405, { error: `use ${route.method}` });
    return true;
  }
  try {
    const body = route.method === 'POST' ? await readJson(req) : {};
    const out = route.fn({ service, hub, body, query: url.searchParams });
    if (route.method === 'POST') service.record('control', { method: name, body: redactValue(body) });
    sendJson(res, out.status ?? 200, out.body ?? out);
  } catch (err) {
    const status = err instanceof BodyError ? err.status : 500;
    sendJson(res, status, { error: err instanceof BodyError ? err.message : 'internal error' });
    if (!(err instanceof BodyError)) console.error('devserver: control', name, err);
  }
  return true;
}

const bad = (msg) => {
  throw new BodyError(400, msg);
};

// Finds hub connections by one of: connectionId, code, deviceId, technicianId.
function connectionsFor(service, hub, body) {
  if (typeof body.connectionId === 'string') return [hub.connections.get(body.connectionId)].filter(Boolean);
  if (typeof body.technicianId === 'string') return [hub.connections.get(body.technicianId)].filter(Boolean);
  if (typeof body.deviceId === 'string') {
    const dev = service.devices.get(body.deviceId);
    return dev?.conn ? [dev.conn] : [];
  }
  if (typeof body.code === 'string') {
    const c = service.codes.get(body.code) ?? (service.lastCode?.code === body.code ? service.lastCode : null);
    return c ? [c.host] : [];
  }
  if (body.role === 'attended' || body.role === 'presence' || body.role === 'viewer') {
    return [...hub.connections.values()].filter((c) => c.role === body.role);
  }
  bad('name the connection: connectionId, technicianId, deviceId, code or role');
}

const ROUTES = {
  state: { method: 'GET', fn: ({ service }) => service.stateView() },

  'last-code': {
    method: 'GET',
    fn: ({ service }) => {
      const c = service.codeView(service.lastCode);
      return c ? c : { status: 404, body: { error: 'no code yet' } };
    },
  },

  events: {
    method: 'GET',
    fn: ({ service, query }) => {
      const since = Number.parseInt(query.get('since') ?? '0', 10) || 0;
      const kind = query.get('kind');
      const method = query.get('method')?.toLowerCase();
      const events = service.events.filter((e) => e.seq > since
        && (!kind || e.kind === kind)
        && (!method || (typeof e.method === 'string' && e.method.toLowerCase() === method)));
      return { events, last: service.eventSeq };
    },
  },

  // {"valid": false} makes every VelloqHeartbeat answer false; true restores.
  heartbeat: {
    method: 'POST',
    fn: ({ service, body }) => {
      if (typeof body.valid !== 'boolean') bad('"valid" must be true or false');
      service.heartbeatValid = body.valid;
      return { heartbeatValid: service.heartbeatValid };
    },
  },

  // {"mode": "grant" | "refuse" | "unsupported"} for GetPeerAuthorization.
  leases: {
    method: 'POST',
    fn: ({ service, body }) => {
      if (!['grant', 'refuse', 'unsupported'].includes(body.mode)) bad('"mode" must be grant, refuse or unsupported');
      service.leaseMode = body.mode;
      return { leaseMode: service.leaseMode };
    },
  },

  // {"code"?: text, "reason"?: text}: ends the code (the last one by default)
  // and tells its host with VelloqEnded.
  'end-code': {
    method: 'POST',
    fn: ({ service, body }) => {
      const c = typeof body.code === 'string' ? service.codes.get(body.code) : service.lastCode;
      if (!c || c.ended) return { status: 404, body: { error: 'no such active code' } };
      const reason = typeof body.reason === 'string' ? body.reason : '';
      service.endCode(c, reason || 'The support server ended the code.');
      c.host.send('VelloqEnded', [reason || null]);
      return { ended: c.code };
    },
  },

  // Drops hub connections: abruptly by default, {"graceful": true} sends a close record.
  drop: {
    method: 'POST',
    fn: ({ service, hub, body }) => {
      const conns = connectionsFor(service, hub, body);
      for (const c of conns) {
        if (body.graceful) c.close(typeof body.error === 'string' ? body.error : undefined);
        else c.abort();
      }
      return { dropped: conns.map((c) => c.id) };
    },
  },

  // {"endpoint": "register" | "heartbeat" | "turn-credentials", "status"?, "body"?,
  // "emptyToken"?, "times"?}: the next answers of that REST endpoint. A status with a body
  // answers so (e.g. 201 or 403 with text, or 5xx); "emptyToken" makes register answer 200 with
  // an empty refresh token. "times" (default: until cleared) counts the answers; {"endpoint",
  // "clear": true} removes the fault.
  'rest-fault': {
    method: 'POST',
    fn: ({ service, body }) => {
      if (!['register', 'heartbeat', 'turn-credentials'].includes(body.endpoint)) {
        bad('"endpoint" must be register, heartbeat or turn-credentials');
      }
      if (body.clear) {
        service.restFaults.delete(body.endpoint);
        return { cleared: body.endpoint };
      }
      const status = body.status ?? 200;
      if (!Number.isInteger(status) || status < 200 || status > 599) bad('"status" must be 200 to 599');
      if (body.times !== undefined && (!Number.isInteger(body.times) || body.times < 1)) bad('"times" must be a whole number from 1');
      const fault = { status, body: body.body ?? null, emptyToken: !!body.emptyToken, times: body.times ?? null };
      service.restFaults.set(body.endpoint, fault);
      return { endpoint: body.endpoint, fault };
    },
  },

  // {"deviceId", "message"?}: sends "Error" to an online installed host.
  'host-error': {
    method: 'POST',
    fn: ({ service, hub, body }) => {
      const conns = connectionsFor(service, hub, body);
      const msg = typeof body.message === 'string' ? body.message : 'Device rejected.';
      for (const c of conns) c.send('Error', [msg]);
      return { sent: conns.map((c) => c.id) };
    },
  },

  // {"deviceId", "forget"?: bool}: sends "RegistrationRevoked"; the device is
  // forgotten too unless forget is false.
  revoke: {
    method: 'POST',
    fn: ({ service, hub, body }) => {
      const conns = connectionsFor(service, hub, body);
      for (const c of conns) c.send('RegistrationRevoked', []);
      const forgotten = body.forget !== false && typeof body.deviceId === 'string' ? service.forgetDevice(body.deviceId) : false;
      return { sent: conns.map((c) => c.id), forgotten };
    },
  },

  // {"deviceId"}: forgets a registration, so its REST heartbeat answers 404.
  'forget-device': {
    method: 'POST',
    fn: ({ service, body }) => {
      if (typeof body.deviceId !== 'string') bad('"deviceId" is required');
      return { forgotten: service.forgetDevice(body.deviceId) };
    },
  },

  // {"email", "owner": bool}: owners' connections arrive authorized (no password).
  owners: {
    method: 'POST',
    fn: ({ service, body }) => {
      if (typeof body.email !== 'string' || body.email === '') bad('"email" is required');
      if (body.owner === false) service.owners.delete(body.email.toLowerCase());
      else service.owners.add(body.email.toLowerCase());
      return { owners: [...service.owners] };
    },
  },

  // {"protocol"?: 1|2, "codeTtlSeconds"?, "requestTtlSeconds"?, "leaseSeconds"?}
  config: {
    method: 'POST',
    fn: ({ service, body }) => {
      const c = service.config;
      if (body.protocol !== undefined) {
        if (body.protocol !== 1 && body.protocol !== 2) bad('"protocol" must be 1 or 2');
        c.protocol = body.protocol;
      }
      for (const [k, max] of [['codeTtlSeconds', 86400], ['requestTtlSeconds', 3600]]) {
        if (body[k] === undefined) continue;
        if (!(typeof body[k] === 'number' && body[k] > 0 && body[k] <= max)) bad(`"${k}" must be a number above 0 and at most ${max}`);
        c[k] = body[k];
      }
      // Any whole number, so that tests can also hand out leases a host must refuse.
      if (body.leaseSeconds !== undefined) {
        if (!Number.isInteger(body.leaseSeconds) || body.leaseSeconds < 0 || body.leaseSeconds > 3600) bad('"leaseSeconds" must be a whole number from 0 to 3600');
        c.leaseSeconds = body.leaseSeconds;
      }
      return { protocol: c.protocol, codeTtlSeconds: c.codeTtlSeconds, requestTtlSeconds: c.requestTtlSeconds, leaseSeconds: c.leaseSeconds };
    },
  },
};
