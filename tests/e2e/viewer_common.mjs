// What both test viewers share: JSON lines to the host test on stdout, its commands on stdin,
// and the envelopes of exact sizes.
import readline from 'node:readline';

export function emit(event, fields = {}) {
  process.stdout.write(JSON.stringify({ event, ...fields }) + '\n');
}

export function onCommand(fn) {
  readline.createInterface({ input: process.stdin }).on('line', (line) => {
    let cmd;
    try {
      cmd = JSON.parse(line);
    } catch {
      emit('error', { message: `bad command ${line}` });
      return;
    }
    Promise.resolve(fn(cmd)).catch((err) => emit('error', { message: String(err?.stack ?? err) }));
  });
}

export function args() {
  const out = {};
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) out[a[i].replace(/^--/, '')] = a[i + 1];
  return out;
}

// A type-48 envelope of exactly `total` bytes: {"Type":48,"Payload":"{\"Text\":\"aaa…\"}"}.
export function textEnvelope(total) {
  const wrap = (text) => JSON.stringify({ Type: 48, Payload: JSON.stringify({ Text: text }) });
  const fill = total - wrap('').length;
  const envelope = wrap('a'.repeat(fill));
  return { envelope, payloadLength: JSON.stringify({ Text: 'a'.repeat(fill) }).length };
}

export const PING_PAYLOAD = '{"n":1,"probe":"e2e \\"quoted\\" \\\\ text"}';
