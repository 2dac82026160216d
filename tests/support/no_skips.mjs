// Skipping a node test: allowed on a developer's machine, a failure where CI=true or
// OV_NO_SKIPS=1, so that a test that never ran cannot pass unseen.
import assert from 'node:assert/strict';

export function skipsFail() {
  const ci = process.env.CI ?? '';
  return (ci !== '' && ci !== 'false' && ci !== '0') || process.env.OV_NO_SKIPS === '1';
}

// Skips the test `t` for `why`, or fails it where skips fail.
export function skipOrFail(t, why) {
  if (skipsFail()) assert.fail(`would skip (${why}), and with CI=true or OV_NO_SKIPS=1 a skip fails`);
  t.skip(why);
}
