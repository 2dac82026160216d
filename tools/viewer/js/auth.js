// Password proof for installed hosts. The key is the Argon2id hash of the
// password (fixed shared salt; 3 passes, 64 MiB, 2 lanes, 32 bytes); the
// answer to a challenge is HMAC-SHA256 with that key over the challenge text
// exactly as received (its Base64 form), in standard Base64.
// `hw` is the hash-wasm module (served at /vendor/hash-wasm.js).

export const ARGON2 = Object.freeze({ iterations: 3, memorySize: 65536, parallelism: 2, hashLength: 32 });

export async function passwordKey(hw, password, salt) {
  if (typeof salt !== 'string' || salt.length !== 24) throw new Error('the password salt must be 24 characters');
  return hw.argon2id({
    password: new TextEncoder().encode(password.trim()),
    salt: new TextEncoder().encode(salt),
    ...ARGON2,
    outputType: 'binary',
  });
}

export async function challengeResponse(hw, key, challenge) {
  const mac = await hw.createHMAC(hw.createSHA256(), key);
  mac.init();
  mac.update(new TextEncoder().encode(challenge));
  return toBase64(mac.digest('binary'));
}

export function toBase64(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}
