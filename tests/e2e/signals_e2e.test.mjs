// The program ended by a signal, seen from outside with the real program on an X server with a
// window manager and a private keyring (this script runs under tests/support/with-keyring.sh and
// with-xvfb.sh --wm): while the viewer holds Shift and the left button, SIGTERM, SIGINT or SIGHUP
// ends the program as quitting does — the keys and the button let go of, the server and the
// viewer told, the log saying why — in the attended mode and in an installed host started in
// the background alike; a server that no longer answers, or a second signal, cannot hold the
// ending up past its bound.
//
//   node signals_e2e.test.mjs   with OV_PROGRAM, OV_X_PROBE, OV_SOURCE_DIR, OV_ARTIFACTS
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  Children, XScreen, HostWindow, CONTROLS, PROGRAM, startServer, startHost, waitNewCode, connectViewer,
  privateHome, waitWindow, startBrowser, waitPage, keepArtefacts, run, until, sleep, LONG, MEDIUM,
} from './harness.mjs';

CONTROLS.hostPassword = { x: 100, y: 516, width: 160, height: 26 };
CONTROLS.btnInstall = { x: 270, y: 515, width: 120, height: 28 };
const PASSWORD = 'signals pass 4711';

// Where the viewer presses: on the desktop, away from every window.
const PRESS_AT = { x: 0.85, y: 0.85 };
// The program's own bound for the ending after a signal, and what the test allows on top of it
// for the process to go on a loaded machine.
const ENDING_LIMIT_MS = 4000;
const SLACK_MS = 3000;
// How soon a second signal ends the program whatever the ending is waiting for.
const SECOND_SIGNAL_MS = 2000;
const STATUS = { SIGTERM: 128 + 15, SIGINT: 128 + 2, SIGHUP: 128 + 1 };

const children = new Children();
const x = new XScreen();
let server;
let focusWin;

before(async () => {
  await run('xsetroot', ['-solid', '#203040'], { env: x.env });
  server = await startServer(children);
  // Keys reach the desktop only while the host's window is not the foreground one.
  children.start('xev', ['-geometry', '200x120+700+40', '-name', 'ov-focus', '-event', 'focus'], { env: x.env });
  focusWin = await x.windowAt('^ov-focus$');
});

after(async () => {
  await children.stopAll();
});

// A host of its own with a running session in which the viewer holds Shift and button 1.
async function hostWithHeldInput() {
  const host = await startHost(children, x, server.url);
  const code = await waitNewCode(server, host, null);
  const viewer = await connectViewer(children, server, host, code);
  await x.activate(focusWin);
  viewer.send({ cmd: 'hold', ...PRESS_AT });
  // Shift (keycode 50) and button 1 are down on the X server: the hold landed.
  await until(async () => {
    const h = await x.held();
    return h.keys.includes(50) && h.buttons.includes(1);
  }, MEDIUM, 'Shift and button 1 held');
  return { host, viewer };
}

// The process's end: its exit status (or the signal that killed it) and how long it took.
async function ended(host, from, limit) {
  const end = await Promise.race([host.process.exited, sleep(limit).then(() => null)]);
  return end && { ...end, ms: Date.now() - from };
}

const logLines = (host) => host.log().split(/\r?\n/).filter(Boolean).map((l) => l.replace(/^\S+ \S+ /, ''));

// The host's log and output: its window is gone once it ended, and a grab of a window that is no
// more would wait for ever.
const hostArtefacts = (host) => (host ? { 'host.log': host.log(), 'host-output.txt': host.process.output } : {});

const isClear = (held) => held.keys.length === 0 && held.buttons.length === 0;

test('SIGTERM, SIGINT and SIGHUP end the program as quitting does', { timeout: 600000 }, async (t) => {
  const results = [];
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    let stage = {};
    try {
      stage = await hostWithHeldInput();
      const { host, viewer } = stage;
      const since = await server.lastEvent();
      const sentAt = Date.now();
      host.process.kill(signal);
      const end = await ended(host, sentAt, ENDING_LIMIT_MS + SLACK_MS);
      const held = await x.held();
      const lines = logLines(host);
      results.push({ signal, end, held, last: lines.slice(-3) });
      t.diagnostic(`${signal}: ended ${JSON.stringify(end)}, still held ${JSON.stringify(held)}, log ends ${JSON.stringify(lines.slice(-4))}`);
      if (!isClear(held)) await x.releaseAll();
      assert.ok(end, `${signal}: the program still runs ${ENDING_LIMIT_MS + SLACK_MS} ms after it`);
      assert.deepEqual({ code: end.code, signal: end.signal }, { code: 0, signal: null }, `${signal}: exit status`);
      assert.ok(isClear(held), `${signal}: keys or buttons left down: ${JSON.stringify(held)}`);
      assert.ok(lines.includes(`signal ${signal}: ending`), `${signal}: the log names the signal`);
      assert.equal(lines.at(-1), 'exit', `${signal}: the log's last line`);
      // The server heard the session and the code end, and passed it on to the viewer.
      for (const method of ['CloseSession', 'EndVelloq']) {
        await server.waitEvent(since, 'kind=invoke', (e) => e.method === method, MEDIUM, `${method} after ${signal}`);
      }
      await viewer.wait('closed', MEDIUM);
    } catch (err) {
      await keepArtefacts(`signals-${signal}`, { x, server, extra: { ...hostArtefacts(stage.host), 'results.json': JSON.stringify(results, null, 2) } });
      throw err;
    } finally {
      if (stage.viewer?.process.running()) stage.viewer.process.kill('SIGKILL');
    }
  }
});

// The ending waits for the server at most a few seconds per call; with the server stopped (its
// process frozen, its connections open) only the bound ends the program, or a second signal
// before it.
test('a server that no longer answers or a second signal cannot hold the ending up', { timeout: 600000 }, async (t) => {
  const cases = [
    { name: 'SIGTERM, then the bound', signals: ['SIGTERM'], status: STATUS.SIGTERM,
      line: 'the ending did not finish in time: exit now', within: ENDING_LIMIT_MS + SLACK_MS },
    { name: 'SIGTERM, then SIGINT', signals: ['SIGTERM', 'SIGINT'], status: STATUS.SIGINT,
      line: 'signal SIGINT again: exit now', within: SECOND_SIGNAL_MS },
  ];
  for (const c of cases) {
    let stage = {};
    try {
      stage = await hostWithHeldInput();
      const { host } = stage;
      server.process.kill('SIGSTOP');
      let end;
      try {
        host.process.kill(c.signals[0]);
        // The ending is under way (the log says so) before the second signal comes.
        await until(() => logLines(host).includes(`signal ${c.signals[0]}: ending`), MEDIUM, 'the ending begun');
        const lastAt = Date.now();
        for (const s of c.signals.slice(1)) host.process.kill(s);
        end = await ended(host, lastAt, c.within);
      } finally {
        server.process.kill('SIGCONT');
      }
      const held = await x.held();
      const lines = logLines(host);
      t.diagnostic(`${c.name}: ended ${JSON.stringify(end)}, still held ${JSON.stringify(held)}, log ends ${JSON.stringify(lines.slice(-4))}`);
      if (!isClear(held)) await x.releaseAll();
      assert.ok(end, `${c.name}: the program still runs ${c.within} ms after the last signal`);
      assert.deepEqual({ code: end.code, signal: end.signal }, { code: c.status, signal: null }, `${c.name}: exit status`);
      assert.ok(isClear(held), `${c.name}: keys or buttons left down: ${JSON.stringify(held)}`);
      assert.ok(lines.includes(c.line), `${c.name}: the log says why the ending was cut short`);
      assert.equal(lines.at(-1), 'exit', `${c.name}: the log's last line`);
    } catch (err) {
      await keepArtefacts(`signals-${c.name.replace(/\W+/g, '-')}`, { x, server, extra: hostArtefacts(stage.host) });
      throw err;
    } finally {
      if (stage.viewer?.process.running()) stage.viewer.process.kill('SIGKILL');
    }
  }
});

// The installed host's device on the server, when it is online.
async function onlineDevice() {
  const d = ((await server.control('GET', 'state')).json.devices ?? [])[0];
  return d && d.online ? d : false;
}

test('an installed host ends on SIGTERM in its window and on SIGHUP in the background', { timeout: 600000 }, async (t) => {
  const home = privateHome('ov-e2e-signals-unattended-');
  const env = { ...x.env, ...home.dirs, RC_SERVER: server.url };
  let host;
  let browser;
  try {
    // Installed from its window with a typed password.
    const first = children.start(PROGRAM, [], { env, cwd: home.work });
    const win = await until(() => x.findWindow(['--all', '--onlyvisible', '--pid', first.pid, '--name', '^Ostrane Velloq$']),
      LONG, 'the host window');
    host = new HostWindow(x, win, first, home.log);
    await waitWindow(home.log, (w) => w.filled.hostPassword === true && w.enabled.btnInstall === true, LONG, 'the suggested password');
    await host.click('hostPassword');
    await x.xdo('key', 'ctrl+a');
    await x.xdo('key', 'BackSpace');
    await x.xdo('type', '--delay', '20', PASSWORD);
    await host.click('btnInstall');
    const device = await until(onlineDevice, LONG, 'the device online on the hub');

    // SIGTERM to the window of an installed host: no question asked, the program ends.
    const sentAt = Date.now();
    first.kill('SIGTERM');
    const firstEnd = await ended(host, sentAt, ENDING_LIMIT_MS + SLACK_MS);
    t.diagnostic(`SIGTERM to the window: ended ${JSON.stringify(firstEnd)}, log ends ${JSON.stringify(logLines(host).slice(-3))}`);
    assert.ok(firstEnd, 'the installed host still runs after SIGTERM');
    assert.deepEqual({ code: firstEnd.code, signal: firstEnd.signal }, { code: 0, signal: null }, 'exit status after SIGTERM');
    assert.ok(logLines(host).includes('signal SIGTERM: ending'));
    await until(async () => !(await onlineDevice()), MEDIUM, 'the device offline');

    // Started again as at sign-in; a technician connects by device ID and password and holds
    // Shift and the left button from the viewer page.
    const bg = children.start(PROGRAM, ['--background'], { env, cwd: home.work });
    host = new HostWindow(x, null, bg, home.log);
    await until(onlineDevice, LONG, 'the background host online');
    await x.activate(focusWin);
    browser = await startBrowser();
    await browser.page.goto(`${server.url}/`);
    await until(() => browser.page.evaluate(() => !!window.velloqViewer), MEDIUM, 'the viewer page');
    await browser.page.evaluate((email) => window.velloqViewer.signIn(email), 'signals@example.com');
    await browser.page.evaluate(([id, pw]) => window.velloqViewer.connectDevice(id, pw), [device.uniqueId, PASSWORD]);
    await waitPage(browser, (s) => s.framesPainted > 0, LONG, 'frames painted');
    const canvas = browser.page.locator('#screen');
    await canvas.scrollIntoViewIfNeeded();
    const box = await canvas.boundingBox();
    // The press focuses the canvas, whose key events the page passes on.
    await browser.page.mouse.move(box.x + box.width * PRESS_AT.x, box.y + box.height * PRESS_AT.y);
    await browser.page.mouse.down();
    await browser.page.keyboard.down('Shift');
    let seen;
    await until(async () => {
      seen = await x.held();
      return seen.keys.includes(50) && seen.buttons.includes(1);
    }, MEDIUM, 'Shift and button 1 held from the viewer page').catch(async (e) => {
      const page = await browser.page.evaluate(() => ({ box: document.getElementById('screen').getBoundingClientRect().toJSON(),
        active: document.activeElement?.id, state: window.velloqViewer?.state?.phase }));
      throw new Error(`${e.message}; held ${JSON.stringify(seen)}, canvas ${JSON.stringify(box)}, page ${JSON.stringify(page)}`);
    });

    const since = await server.lastEvent();
    const hupAt = Date.now();
    bg.kill('SIGHUP');
    const bgEnd = await ended(host, hupAt, ENDING_LIMIT_MS + SLACK_MS);
    const held = await x.held();
    const lines = logLines(host);
    t.diagnostic(`SIGHUP in the background: ended ${JSON.stringify(bgEnd)}, still held ${JSON.stringify(held)}, log ends ${JSON.stringify(lines.slice(-4))}`);
    if (!isClear(held)) await x.releaseAll();
    assert.ok(bgEnd, 'the background host still runs after SIGHUP');
    assert.deepEqual({ code: bgEnd.code, signal: bgEnd.signal }, { code: 0, signal: null }, 'exit status after SIGHUP');
    assert.ok(isClear(held), `keys or buttons left down: ${JSON.stringify(held)}`);
    assert.ok(lines.includes('signal SIGHUP: ending'), 'the log names the signal');
    assert.equal(lines.at(-1), 'exit', "the log's last line");
    await server.waitEvent(since, 'kind=invoke', (e) => e.method === 'CloseSession', MEDIUM, 'CloseSession after SIGHUP');
    await until(async () => !(await onlineDevice()), MEDIUM, 'the device offline');
    await waitPage(browser, (s) => s.phase !== 'connected', MEDIUM, 'the session ended on the viewer page');
  } catch (err) {
    await keepArtefacts('signals-unattended', { x, server, browser, extra: hostArtefacts(host) });
    throw err;
  } finally {
    await browser?.close();
  }
});
