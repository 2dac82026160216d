// Who may talk to this server at all: the names it answers to (a web page
// that points its own domain name at 127.0.0.1 still sends that name as
// Host, so a request under any other name is refused before it reaches the
// hub, the REST interface, the control API or the viewer's files), and the
// control API's token.

import { createHash, randomBytes, timingSafeEqual } from 'node:crypto';
import { networkInterfaces } from 'node:os';

export const LOOPBACK_NAMES = ['127.0.0.1', 'localhost', '[::1]'];
const WILDCARDS = new Set(['', '0.0.0.0', '::', '[::]']);

// A Host header's name part for an address: IPv6 literals in brackets, names in lower case.
function hostName(addr) {
  const a = String(addr).toLowerCase();
  if (a.startsWith('[')) return a;
  return a.includes(':') ? `[${a}]` : a;
}

// Every Host value the server answers to: the loopback names and the address
// it was told to listen on (each of this machine's addresses when that is a
// wildcard), with its port, or without one where the port is the scheme's own.
export function acceptedHosts(listenHost, port, tls) {
  const names = new Set(LOOPBACK_NAMES);
  const wanted = String(listenHost ?? '').toLowerCase();
  if (WILDCARDS.has(wanted)) {
    for (const list of Object.values(networkInterfaces())) {
      for (const i of list ?? []) {
        if (!i.scopeid) names.add(hostName(i.address));
      }
    }
  } else {
    names.add(hostName(wanted));
  }
  const hosts = new Set();
  for (const n of names) {
    hosts.add(`${n}:${port}`);
    if (port === (tls ? 443 : 80)) hosts.add(n);
  }
  return hosts;
}

export function hostAccepted(req, accepted) {
  const host = req.headers.host;
  return typeof host === 'string' && accepted.has(host.toLowerCase());
}

export const HOST_REFUSAL = 'This server answers only under its own address (127.0.0.1, localhost or [::1] and its port).\n';

// 256 random bits as 64 hex digits.
export function newControlToken() {
  return randomBytes(32).toString('hex');
}

// Compares a presented token with the real one in constant time (both are
// hashed first, so that not even the length shows).
export function tokenMatches(presented, token) {
  if (typeof presented !== 'string' || typeof token !== 'string' || token === '') return false;
  const a = createHash('sha256').update(presented).digest();
  const b = createHash('sha256').update(token).digest();
  return timingSafeEqual(a, b);
}
