// The X server failing the host, seen from outside with the real program (this script runs under
// tests/support/with-xvfb.sh --wm): shared memory that the server cannot attach (the host in an
// IPC namespace of its own, as in a container or over ssh -X) still gives the viewer the screen,
// and an X server that goes away mid-session ends the session and the program cleanly.
//
//   node x_faults_e2e.test.mjs   with OV_PROGRAM, OV_X_PROBE, OV_SOURCE_DIR, OV_ARTIFACTS
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  Children, XScreen, startX, startServer, startHost, waitNewCode, connectViewer, startBrowser, waitPage,
  compareCanvas, keepArtefacts, requestState, until, run, LONG, MEDIUM, TECHNICIAN,
} from './harness.mjs';
import { skipOrFail } from '../support/no_skips.mjs';

// The bound for the server to hear that the session ended once the X server is gone.
const X_GONE_MS = 2000;

// A way to run a command in an IPC namespace of its own: directly when privileged, else inside a
// user namespace; null when neither is allowed here.
async function ipcNamespace() {
  for (const wrap of [['unshare', '--ipc'], ['unshare', '--user', '--map-root-user', '--ipc']]) {
    try {
      await run(wrap[0], [...wrap.slice(1), 'true']);
      return wrap;
    } catch { /* try the next */ }
  }
  return null;
}

// Lines of the host's log about giving up shared memory for plain image reads.
const FALLBACK_LINE = /XGetImage|shared memory|MIT-SHM|XShm/i;

test('without shared memory the viewer still sees the screen, and the log says so once', { timeout: 300000 }, async (t) => {
  const wrap = await ipcNamespace();
  if (!wrap) {
    skipOrFail(t, 'no IPC namespace can be made here (unshare --ipc refused)');
    return;
  }
  t.diagnostic(`host runs under: ${wrap.join(' ')}`);
  const children = new Children();
  const x = new XScreen();
  let server;
  let host;
  let browser;
  try {
    await run('xsetroot', ['-solid', '#203040']);
    server = await startServer(children);
    host = await startHost(children, x, server.url, { wrap });
    const code = await waitNewCode(server, host, null);

    // Something with colour and edges on the screen.
    const picture = path.join(host.work, 'picture.png');
    await run('convert', ['-size', '400x300', 'gradient:#d02040-#2060f0', '-fill', '#30c050',
      '-draw', 'rectangle 40,40 200,140', '-fill', 'white', '-draw', 'circle 300,200 300,260', picture]);
    children.start('display', ['-geometry', '+760+500', '-title', 'ov-picture', picture], { env: x.env });
    await x.windowAt('^ov-picture$');

    browser = await startBrowser();
    await browser.page.goto(`${server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
    await waitPage(browser, (s) => s.phase === 'waiting-approval', MEDIUM, 'waiting for approval');
    await host.waitState(requestState, 'the request with Allow enabled');
    await host.click('btnAllow');
    await waitPage(browser, (s) => s.channelsOpen.length === 4 && s.framesPainted >= 1, LONG, 'a first frame');

    let match;
    await until(async () => {
      match = await compareCanvas(x, browser.page);
      return match.mean < 4 && match.bad <= match.points * 0.01;
    }, LONG, 'the canvas to match the X screen', 250).catch((err) => {
      throw new Error(`${err.message}; last comparison ${JSON.stringify(match)}`);
    });
    t.diagnostic(`canvas vs screen: ${JSON.stringify(match)}`);

    // Still streaming: a change on the screen reaches the canvas.
    await run('xsetroot', ['-solid', '#20e060']);
    await until(async () => {
      const p = await browser.page.evaluate(() => window.velloqViewer.readPixel(100, 900));
      return Math.abs(p[0] - 0x20) < 24 && Math.abs(p[1] - 0xe0) < 24 && Math.abs(p[2] - 0x60) < 24;
    }, MEDIUM, 'the new background on the canvas');

    const lines = host.log().split(/\r?\n/).filter((l) => FALLBACK_LINE.test(l));
    t.diagnostic(`fallback lines: ${JSON.stringify(lines)}`);
    assert.equal(lines.length, 1, `one log line names the fallback: ${JSON.stringify(lines)}`);
  } catch (err) {
    await keepArtefacts('x-faults-no-shm', { x, host, server, browser });
    throw err;
  } finally {
    await browser?.close();
    await children.stopAll();
    await run('xsetroot', ['-solid', '#203040']).catch(() => {});
  }
});

test('an X server that goes away ends the session within 2 s and the program with an error', { timeout: 300000 }, async (t) => {
  const children = new Children();
  let x;
  let server;
  let host;
  let viewer;
  try {
    const screen = await startX(children);
    x = screen.x;
    server = await startServer(children);
    host = await startHost(children, x, server.url);
    const code = await waitNewCode(server, host, null);
    viewer = await connectViewer(children, server, host, code);
    viewer.send({ cmd: 'input', x: 0.8, y: 0.8 });

    const since = await server.lastEvent();
    const logBefore = host.log().length;
    const killedAt = Date.now();
    screen.xvfb.kill('SIGKILL');
    const ended = await server.waitEvent(since, 'kind=invoke', (e) => e.method === 'CloseSession' || e.method === 'EndVelloq',
      MEDIUM, 'the host ending the session');
    const took = Date.parse(ended.at) - killedAt;
    t.diagnostic(`the server heard ${ended.method} ${took} ms after the X server went away`);
    const exit = await Promise.race([host.process.exited, new Promise((r) => setTimeout(() => r(null), MEDIUM))]);
    t.diagnostic(`the host ended with ${JSON.stringify(exit)}`);
    t.diagnostic(`host log: ${JSON.stringify(host.log().split(/\r?\n/).slice(-8))}`);
    assert.ok(took <= X_GONE_MS, `the session ended ${took} ms after the X server went away`);
    assert.ok(exit, 'the host ends without its X server');
    assert.equal(exit.signal, null, `the host ended on its own, not by a signal (${exit.signal})`);
    assert.notEqual(exit.code, 0, 'the exit status tells of the failure');
    assert.match(host.log().slice(logBefore), /display|X server/i, 'the log says why the program ended');
    const cores = fs.readdirSync(host.work).filter((f) => /^core/.test(f));
    assert.deepEqual(cores, [], 'no core dump');
  } catch (err) {
    // The X server is gone: no pictures of it.
    await keepArtefacts('x-faults-x-gone', { x: false, host, server, viewer });
    throw err;
  } finally {
    await children.stopAll();
  }
});
