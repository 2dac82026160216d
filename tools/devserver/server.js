#!/usr/bin/env node
// Development support server for Ostrane Velloq: signalling hub, host REST
// interface, technician's viewer and (with --control) the control API.
// Prints one line "listening <url>" on stdout once it accepts connections;
// with --control a second one, "control-token <64 hex digits>", the token
// every control request must carry in its X-Control-Token header.

import { startDevServer } from './lib/app.js';

const USAGE = `usage: node tools/devserver/server.js [options]
  --host ADDR             address to listen on (default 127.0.0.1)
  --port N                port, 0 for any free port (default 0)
  --control               enable the control API under /control/ (loopback clients
                          with the X-Control-Token printed at the start only)
  --protocol 1|2          protocol version given with support codes (default 2)
  --tls-cert FILE         serve https with this certificate (PEM) ...
  --tls-key FILE          ... and this private key (PEM)
  --turn-url URL          a TURN server handed to hosts and viewers
  --turn-username NAME    its user name
  --turn-credential PASS  its password
  --ice-policy all|relay  ICE transport policy (default all)
  --owner EMAIL           technicians signed in with EMAIL connect to installed hosts
                          without a password (may be repeated)
  --code-ttl SECONDS      lifetime of a support code (default 600)
  --request-ttl SECONDS   lifetime of a technician's request (default 60)
  --lease-seconds N       lifetime of a session authorization lease (default 10)
  --state FILE            keep registered devices in FILE across restarts
  --help                  show this text`;

function fail(msg) {
  process.stderr.write(`${msg}\n${USAGE}\n`);
  process.exit(2);
}

export function parseArgs(argv) {
  const o = { host: '127.0.0.1', port: 0, control: false, owners: [] };
  const valueOf = (i, name) => {
    if (i + 1 >= argv.length) fail(`${name} needs a value`);
    return argv[i + 1];
  };
  const number = (v, name, min, max) => {
    const n = Number(v);
    if (!Number.isInteger(n) || n < min || n > max) fail(`${name} must be a whole number from ${min} to ${max}`);
    return n;
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    switch (a) {
      case '--help': case '-h':
        process.stdout.write(`${USAGE}\n`);
        process.exit(0);
        break;
      case '--control': o.control = true; break;
      case '--host': o.host = valueOf(i++, a); break;
      case '--port': o.port = number(valueOf(i++, a), a, 0, 65535); break;
      case '--protocol': o.protocol = number(valueOf(i++, a), a, 1, 2); break;
      case '--tls-cert': o.tlsCert = valueOf(i++, a); break;
      case '--tls-key': o.tlsKey = valueOf(i++, a); break;
      case '--turn-url': o.turnUrl = valueOf(i++, a); break;
      case '--turn-username': o.turnUsername = valueOf(i++, a); break;
      case '--turn-credential': o.turnCredential = valueOf(i++, a); break;
      case '--ice-policy': {
        const p = valueOf(i++, a);
        if (p !== 'all' && p !== 'relay') fail('--ice-policy must be all or relay');
        o.icePolicy = p;
        break;
      }
      case '--owner': o.owners.push(valueOf(i++, a)); break;
      case '--code-ttl': o.codeTtlSeconds = number(valueOf(i++, a), a, 1, 86400); break;
      case '--request-ttl': o.requestTtlSeconds = number(valueOf(i++, a), a, 1, 3600); break;
      case '--lease-seconds': o.leaseSeconds = number(valueOf(i++, a), a, 1, 3600); break;
      case '--state': o.stateFile = valueOf(i++, a); break;
      default: fail(`unknown option ${a}`);
    }
  }
  if (!!o.tlsCert !== !!o.tlsKey) fail('--tls-cert and --tls-key go together');
  if (o.icePolicy === 'relay' && !o.turnUrl) fail('--ice-policy relay needs --turn-url');
  return o;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  let srv;
  try {
    srv = await startDevServer(options);
  } catch (err) {
    process.stderr.write(`devserver: cannot start: ${err.message}\n`);
    process.exit(1);
  }
  // One write: a reader that has the first line has the second.
  process.stdout.write(`listening ${srv.url}\n${srv.controlToken ? `control-token ${srv.controlToken}\n` : ''}`);
  if (!/^(127\.|::1$|localhost$)/.test(options.host) && !options.tlsCert) {
    process.stderr.write('devserver: warning: listening beyond this machine without TLS; codes, tokens and SDP travel in clear text\n');
  }
  if (options.control) process.stderr.write(`devserver: control API at ${srv.url}/control/\n`);
  process.stderr.write(`devserver: technician's viewer at ${srv.url}/\n`);
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await srv.close();
    process.exit(0);
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();
