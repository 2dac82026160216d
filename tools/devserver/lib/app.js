// Builds the development support server: hub, REST, control API and viewer.

import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { Hub } from './hub.js';
import { SupportService } from './service.js';
import { handleRest } from './rest.js';
import { handleControl } from './control.js';
import { createStatic } from './static.js';
import { sendJson, sendText, foreignOrigin } from './http-util.js';
import { acceptedHosts, hostAccepted, newControlToken, HOST_REFUSAL } from './guard.js';

// options: host, port, control, protocol, tlsCert, tlsKey, turnUrl,
// turnUsername, turnCredential, icePolicy, owners, codeTtlSeconds,
// requestTtlSeconds, leaseSeconds, pingIntervalMs, clientTimeoutMs,
// handshakeTimeoutMs
export async function startDevServer(options = {}) {
  const host = options.host ?? '127.0.0.1';
  const port = options.port ?? 0;
  const controlToken = options.control ? newControlToken() : null;
  const service = new SupportService(options);
  const hub = new Hub({
    path: '/hubs/remote',
    pingIntervalMs: options.pingIntervalMs,
    clientTimeoutMs: options.clientTimeoutMs,
    handshakeTimeoutMs: options.handshakeTimeoutMs,
    dispatch: (conn, target, args, hasId) => service.dispatch(conn, target, args, hasId),
    onConnect: (conn) => service.onConnect(conn),
    onDisconnect: (conn, reason) => service.onDisconnect(conn, reason),
    onSent: (conn, target, args, ok) => service.onSent(conn, target, args, ok),
    onBadRecord: (conn, text, why) => service.onBadRecord(conn, text, why),
  });
  service.hub = hub;
  const serveStatic = createStatic();

  // The Host values answered to, known once the port is.
  let accepted = null;
  const hostOk = (req) => {
    accepted ??= acceptedHosts(host, server.address().port, tls);
    return hostAccepted(req, accepted);
  };

  const handler = async (req, res) => {
    try {
      if (!hostOk(req)) {
        sendText(res, 421, HOST_REFUSAL);
        return;
      }
      const url = new URL(req.url, 'http://localhost');
      if (req.method !== 'GET' && req.method !== 'HEAD' && foreignOrigin(req)) {
        sendJson(res, 403, { error: 'cross-site request refused' });
        return;
      }
      if (hub.handleHttp(req, res, url)) return;
      if (await handleRest(service, req, res, url)) return;
      if (options.control && (await handleControl(service, hub, req, res, url, controlToken))) return;
      if (await serveStatic(req, res, url)) return;
      sendJson(res, 404, { error: 'not found' });
    } catch (err) {
      console.error('devserver: request failed:', err);
      if (!res.headersSent) sendJson(res, 500, { error: 'internal error' });
      else res.destroy();
    }
  };

  const tls = options.tlsCert && options.tlsKey;
  // A request without Host reaches the handler, which refuses it like any other unknown name.
  const serverOptions = { requireHostHeader: false };
  const server = tls
    ? https.createServer({ ...serverOptions, cert: readFileSync(options.tlsCert), key: readFileSync(options.tlsKey) }, handler)
    : http.createServer(serverOptions, handler);
  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => socket.destroy());
    if (!hostOk(req)) {
      socket.end(`HTTP/1.1 421 Misdirected Request\r\ncontent-type: text/plain; charset=utf-8\r\nconnection: close\r\n\r\n${HOST_REFUSAL}`);
      return;
    }
    let url;
    try {
      url = new URL(req.url, 'http://localhost');
    } catch {
      socket.destroy();
      return;
    }
    if (foreignOrigin(req)) {
      socket.end('HTTP/1.1 403 Forbidden\r\nconnection: close\r\n\r\n');
      return;
    }
    if (!hub.handleUpgrade(req, socket, head, url)) {
      socket.end('HTTP/1.1 404 Not Found\r\nconnection: close\r\n\r\n');
    }
  });
  server.on('clientError', (err, socket) => {
    if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nconnection: close\r\n\r\n');
    else socket.destroy();
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const addr = server.address();
  const shownHost = addr.family === 'IPv6' ? `[${addr.address}]` : addr.address;
  const url = `${tls ? 'https' : 'http'}://${shownHost}:${addr.port}`;

  return {
    url,
    port: addr.port,
    controlToken,
    server,
    hub,
    service,
    async close() {
      service.stop();
      hub.closeAll();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
