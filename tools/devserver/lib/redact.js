// What the event log keeps of hub arguments, record texts and request
// bodies: everything but secrets. Refresh tokens, password challenges and
// their responses, and anything under a name that says token, password,
// salt, hash, secret, credential, challenge or response is replaced by
// "[redacted]", and so is the ICE password in an SDP.

export const REDACTED = '[redacted]';

// Hub methods (either direction) whose arguments are secrets, by position.
const SECRET_ARGS = new Map([
  ['hostonline', [1]], // device ID, refresh token
  ['sendauthchallenge', [1]], // technician, challenge
  ['receiveauthchallenge', [0]], // challenge
  ['sendauthresponse', [0]], // response
  ['receiveauthresponse', [1]], // technician, response
]);

const SECRET_KEY = /token|passw|salt|hash|secret|credential|challenge|response/i;
const MAX_DEPTH = 8;

// Long runs of token-like characters in text that is not JSON.
const TOKEN_RUN = /[A-Za-z0-9+/=_-]{16,}/g;

function scrubText(s) {
  return s.includes('a=ice-pwd:') ? s.replace(/a=ice-pwd:[^\r\n]*/g, `a=ice-pwd:${REDACTED}`) : s;
}

// A copy of `v` with secret-named fields replaced. `strings`: 'keep' (but the
// ICE password), 'runs' (token-like runs in each text too) or 'all' (every text).
export function redactValue(v, { strings = 'keep' } = {}, depth = 0) {
  if (typeof v === 'string') {
    if (strings === 'all') return REDACTED;
    return strings === 'runs' ? scrubText(v).replace(TOKEN_RUN, REDACTED) : scrubText(v);
  }
  if (v === null || typeof v !== 'object') return v;
  if (depth >= MAX_DEPTH) return REDACTED;
  if (Array.isArray(v)) return v.map((x) => redactValue(x, { strings }, depth + 1));
  const out = {};
  for (const [k, x] of Object.entries(v)) {
    out[k] = SECRET_KEY.test(k) ? REDACTED : redactValue(x, { strings }, depth + 1);
  }
  return out;
}

// The arguments of hub method `method`. `known` says whether this server
// knows the method; the texts of unknown ones could be anything, so they are
// not kept.
export function redactArgs(method, args, known = true) {
  if (!known || !Array.isArray(args)) return redactValue(args, { strings: 'all' });
  const secret = SECRET_ARGS.get(String(method).toLowerCase()) ?? [];
  return args.map((a, i) => (secret.includes(i) ? REDACTED : redactValue(a)));
}

// The text of a record the hub could not use, at most `max` characters.
export function redactRecordText(text, max = 200) {
  let v;
  try {
    v = JSON.parse(text);
  } catch {
    return text.replace(TOKEN_RUN, REDACTED).slice(0, max);
  }
  const kept = redactValue(v, { strings: 'runs' });
  if (v && typeof v === 'object' && !Array.isArray(v)) {
    if (typeof v.target === 'string' && v.target.length <= 128) kept.target = v.target;
    if ('arguments' in v) kept.arguments = redactArgs(v.target, v.arguments, false);
  }
  return JSON.stringify(kept).slice(0, max);
}
