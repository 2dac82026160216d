// REST interface of installed hosts: register, heartbeat, TURN credentials.

import { readJson, sendJson, BodyError } from './http-util.js';

const PREFIX = '/api/hosts/';

function field(body, key, { required = false, max = 512 } = {}) {
  const v = body[key];
  if (v === undefined || v === null) {
    if (required) throw new BodyError(400, `"${key}" is required`);
    return '';
  }
  if (typeof v !== 'string') throw new BodyError(400, `"${key}" must be a text`);
  if (v.length > max) throw new BodyError(400, `"${key}" is too long`);
  if (required && v === '') throw new BodyError(400, `"${key}" must not be empty`);
  return v;
}

export async function handleRest(service, req, res, url) {
  if (!url.pathname.startsWith(PREFIX)) return false;
  const name = url.pathname.slice(PREFIX.length);
  if (!['register', 'heartbeat', 'turn-credentials'].includes(name)) {
    sendJson(res, 404, { error: 'not found' });
    return true;
  }
  if (req.method !== 'POST') {
    res.setHeader('allow', 'POST');
    sendJson(res, 405, { error: 'use POST' });
    return true;
  }
  let body;
  try {
    body = await readJson(req);
    const result = route(service, name, body);
    service.record('rest', { method: name, status: result.status, uniqueId: body.uniqueId ?? result.body?.uniqueId ?? null });
    sendJson(res, result.status, result.body);
  } catch (err) {
    const status = err instanceof BodyError ? err.status : 500;
    service.record('rest', { method: name, status, error: err.message });
    sendJson(res, status, { error: err instanceof BodyError ? err.message : 'internal error' });
  }
  return true;
}

function route(service, name, body) {
  const fault = service.takeRestFault(name);
  if (fault && !fault.emptyToken) return { status: fault.status, body: fault.body };
  if (name === 'register') {
    const reg = {
      fingerprint: field(body, 'machineFingerprint', { required: true, max: 256 }),
      refreshToken: field(body, 'refreshToken'),
      machineName: field(body, 'machineName', { max: 256 }),
      osVersion: field(body, 'osVersion', { max: 256 }),
      hostVersion: field(body, 'hostVersion', { max: 64 }),
    };
    const answer = service.registerDevice(reg);
    if (fault?.emptyToken) return { status: 200, body: { ...answer, refreshToken: '' } };
    return { status: 200, body: answer };
  }
  const uniqueId = field(body, 'uniqueId', { required: true, max: 64 });
  const refreshToken = field(body, 'refreshToken', { required: true });
  const { status, dev } = service.deviceAuth(uniqueId, refreshToken);
  if (status === 404) return { status, body: { error: 'unknown device' } };
  if (status === 401) return { status, body: { error: 'invalid refresh token' } };
  if (name === 'heartbeat') {
    dev.lastHeartbeat = service.now();
    for (const k of ['machineName', 'osVersion', 'hostVersion']) {
      if (typeof body[k] === 'string' && body[k].length <= 256) dev[k] = body[k];
    }
    return { status: 200, body: { ok: true } };
  }
  return { status: 200, body: service.iceConfig() };
}
