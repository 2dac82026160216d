// The "input" channel ending on its own, seen from outside with the real program on an X server
// with a window manager (this script runs under tests/support/with-xvfb.sh --wm): a viewer that
// sends one message past the host's 4 MiB limit on "input" while it holds Shift and button 1
// leaves nothing held, and the session ends rather than staying shared without picture or
// control.
//
//   node input_overflow_e2e.test.mjs   with OV_PROGRAM, OV_X_PROBE, OV_SOURCE_DIR, OV_ARTIFACTS
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Children, XScreen, setUpStage, newSession, keepArtefacts, until, LONG, MEDIUM } from './harness.mjs';

// Where the viewer presses: on the desktop, away from every window.
const PRESS_AT = { x: 0.85, y: 0.85 };
// Past the host's read limit (4 MiB) and within what its data-channel association takes (8 MiB).
const OVERSIZE = 5 << 20;
// The driven viewer reads this size in the host's offer instead of the one offered, so that it
// sends what the host does not take (as a viewer that ignores the offer would).
process.env.OV_VIEWER_MAX_MESSAGE = String(8 << 20);

const children = new Children();
const x = new XScreen();
let stage;

before(async () => {
  stage = await setUpStage(children, x);
});

after(async () => {
  await children.stopAll();
});

// The first ending the server hears from the host after `since`.
const hostEnding = (since, limit) => stage.server.waitEvent(since, 'kind=invoke',
  (e) => e.method === 'CloseSession' || e.method === 'EndVelloq', limit, 'the host ending the session');

test('a message past the limit on "input" releases what is held and ends the session', { timeout: 300000 }, async (t) => {
  const extra = {};
  try {
    const viewer = await newSession(stage);
    viewer.send({ cmd: 'hold', ...PRESS_AT });
    // Shift (keycode 50) and button 1 are down on the X server: the hold landed.
    await until(async () => {
      const h = await x.held();
      return h.keys.includes(50) && h.buttons.includes(1);
    }, MEDIUM, 'Shift and button 1 held');

    const since = await stage.server.lastEvent();
    const logBefore = stage.host.log().length;
    viewer.send({ cmd: 'oversize', bytes: OVERSIZE });
    const sent = await viewer.wait('sent', MEDIUM, (e) => e.what === 'oversize');
    t.diagnostic(`the viewer sent ${OVERSIZE} bytes on "input": ${JSON.stringify(sent)}`);
    assert.ok(sent.ok, `the viewer could not send the message: ${sent.message}`);

    const ended = await hostEnding(since, LONG);
    t.diagnostic(`the host ended the session (${ended.method})`);
    await stage.host.waitIdle('the input channel ended', LONG);
    const held = await x.held();
    extra['held.json'] = JSON.stringify(held);
    t.diagnostic(`held after the ending: ${JSON.stringify(held)}`);
    const log = stage.host.log().slice(logBefore);
    extra['host-since.log'] = log;
    assert.deepEqual(held, { ...held, keys: [], buttons: [] }, 'keys or buttons left down');
    assert.match(log, /the input channel ended \(message too long\)/);
    assert.ok(stage.host.process.running(), 'the host went on running');
  } catch (err) {
    await keepArtefacts('input-overflow', { ...stage, extra });
    throw err;
  }
});
