// How a live session ends, seen from outside with the real program on an X server with a window
// manager (this script runs under tests/support/with-xvfb.sh --wm): every way a session can end
// lets go of the keys and buttons the technician held, a press racing "End session" never lands
// after the end, and a viewer that goes away ends the session within 2 s.
//
//   node session_endings_e2e.test.mjs   with OV_PROGRAM, OV_X_PROBE, OV_SOURCE_DIR, OV_ARTIFACTS
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  Children, XScreen, setUpStage, newSession, codeForSession, endSession, afterEnding, ENDINGS,
  startBrowser, waitPage, keepArtefacts, requestState, until, sleep, LONG, MEDIUM, TECHNICIAN,
} from './harness.mjs';

// Where the viewer presses: on the desktop, away from every window.
const PRESS_AT = { x: 0.85, y: 0.85 };
// After the end is seen, a press still under way in the host would land within this time.
const SETTLE_MS = 500;
// The bound the host keeps when the viewer goes away.
const VIEWER_GONE_MS = 2000;

const children = new Children();
const x = new XScreen();
let stage;

before(async () => {
  stage = await setUpStage(children, x);
});

after(async () => {
  await children.stopAll();
});

const isClear = (held) => held.keys.length === 0 && held.buttons.length === 0;

test('every ending lets go of the keys and buttons the technician held', { timeout: 600000 }, async (t) => {
  const results = [];
  try {
    for (const ending of ENDINGS) {
      const viewer = await newSession(stage);
      viewer.send({ cmd: 'hold', ...PRESS_AT });
      // Shift (keycode 50) and button 1 are down on the X server: the hold landed.
      await until(async () => {
        const h = await x.held();
        return h.keys.includes(50) && h.buttons.includes(1);
      }, MEDIUM, `Shift and button 1 held before "${ending.name}"`).catch(async (e) => {
        const h = await x.held();
        throw new Error(`${e.message}; held ${JSON.stringify(h)}, foreground ${await x.activeWindow()} `
          + `(the host's ${stage.host.win}, the other ${stage.focusWin})`);
      });
      await endSession(stage, ending);
      await sleep(SETTLE_MS);
      const held = await x.held();
      results.push({ ending: ending.name, held });
      t.diagnostic(`${ending.name}: still held ${JSON.stringify(held)}`);
      if (!isClear(held)) await x.releaseAll();
      await afterEnding(stage, ending);
    }
    assert.deepEqual(results.filter((r) => !isClear(r.held)), [], 'keys or buttons left down after an ending');
    // Each ending left exactly one record in the person's history, with why it ended.
    const historyFile = path.join(stage.host.work, 'state', 'ostrane-velloq', 'history.jsonl');
    const records = fs.readFileSync(historyFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    t.diagnostic(`history: ${JSON.stringify(records.map((r) => r.endReason))}`);
    assert.equal(records.length, ENDINGS.length, 'one record per session');
    assert.equal(records[0].endReason, 'Session ended. Get a new code to start again.');
    for (const r of records) {
      assert.equal(r.mode, 'attended');
      assert.equal(r.technician, records[0].technician);
      assert.ok(r.endReason.length > 0 && Date.parse(r.started) <= Date.parse(r.ended));
    }
  } catch (err) {
    await keepArtefacts('session-endings-held', { ...stage, extra: { 'results.json': JSON.stringify(results, null, 2) } });
    throw err;
  }
});

test('a press racing "End session" never lands after the end', { timeout: 300000 }, async (t) => {
  const rounds = [];
  const endSessionClick = ENDINGS[0];
  try {
    // The click at different points of the stream of presses.
    for (const delay of [150, 700]) {
      const viewer = await newSession(stage);
      const since = await stage.server.lastEvent();
      viewer.send({ cmd: 'storm', ...PRESS_AT, ms: 6000 });
      await sleep(delay);
      await endSession(stage, endSessionClick);
      await stage.server.waitEvent(since, 'kind=invoke&method=EndVelloq', () => true, MEDIUM, 'EndVelloq');
      const storm = await viewer.wait('storm', MEDIUM);
      await sleep(SETTLE_MS);
      const held = await x.held();
      rounds.push({ delay, presses: storm.count, held });
      t.diagnostic(`click after ${delay} ms, ${storm.count} presses sent: still held ${JSON.stringify(held)}`);
      if (!isClear(held)) await x.releaseAll();
      await afterEnding(stage, endSessionClick);
      assert.ok(storm.count > 0, 'the viewer pressed before the end');
    }
    assert.deepEqual(rounds.filter((r) => !isClear(r.held)), [], 'a press landed after the end');
  } catch (err) {
    await keepArtefacts('session-endings-race', { ...stage, extra: { 'rounds.json': JSON.stringify(rounds, null, 2) } });
    throw err;
  }
});

// The first ending event the server hears from the host after `since`.
const hostEnding = (since, limit) => stage.server.waitEvent(since, 'kind=invoke',
  (e) => e.method === 'CloseSession' || e.method === 'EndVelloq', limit, 'the host ending the session');

test('a viewer that closes its page ends the session within 2 s', { timeout: 300000 }, async (t) => {
  const { server, host } = stage;
  let browser;
  try {
    const code = await codeForSession(stage);
    browser = await startBrowser();
    await browser.page.goto(`${server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
    await waitPage(browser, (s) => s.phase === 'waiting-approval', MEDIUM, 'waiting for approval');
    await host.waitState(requestState, 'the request with Allow enabled');
    await host.click('btnAllow');
    await waitPage(browser, (s) => s.channelsOpen.length === 4 && s.framesPainted >= 1, LONG, 'the session running');

    const since = await server.lastEvent();
    const logBefore = host.log().length;
    const closedAt = Date.now();
    await browser.page.close();
    const ended = await hostEnding(since, MEDIUM);
    const took = Date.parse(ended.at) - closedAt;
    t.diagnostic(`the host ended the session ${took} ms after the page closed (${ended.method})`);
    await host.waitIdle('the page closed');
    t.diagnostic(`host log since: ${JSON.stringify(host.log().slice(logBefore))}`);
    assert.ok(took <= VIEWER_GONE_MS, `the session ended ${took} ms after the page closed`);
  } catch (err) {
    await keepArtefacts('session-endings-page-closed', { ...stage, browser });
    throw err;
  } finally {
    await browser?.close();
  }
});

// The page's closing also ends its hub connection, which the server passes on to the host; a
// viewer that only closes its peer connection shows that the channels alone end the session.
test('a viewer that closes every channel but stays signed in ends the session within 2 s', { timeout: 300000 }, async (t) => {
  const ending = ENDINGS.find((e) => e.name === 'the viewer closes every channel');
  try {
    const viewer = await newSession(stage);
    const since = await stage.server.lastEvent();
    const logBefore = stage.host.log().length;
    const closedAt = Date.now();
    await ending.end(stage);
    const ended = await hostEnding(since, LONG);
    const took = Date.parse(ended.at) - closedAt;
    t.diagnostic(`the host ended the session ${took} ms after the viewer closed its channels (${ended.method})`);
    await stage.host.waitIdle('the channels closed');
    t.diagnostic(`host log since: ${JSON.stringify(stage.host.log().slice(logBefore))}`);
    assert.ok(took <= VIEWER_GONE_MS, `the session ended ${took} ms after the viewer closed its channels`);
    assert.ok(viewer.process.running(), 'the viewer stayed on the hub');
  } catch (err) {
    await keepArtefacts('session-endings-channels-closed', { ...stage });
    throw err;
  } finally {
    await afterEnding(stage, ending);
  }
});
