// The X screen changing size during a session, seen from the viewer with the real program: each
// change gives the viewer the new display list and a picture at the new size.
//
// Xvfb's RandR cannot change its screen (`xrandr -s`, `--fb` and new modes are all refused, its
// largest size is the size it started with), so the host runs on a resizable Xephyr nested in the
// Xvfb this script runs under (tests/support/with-xvfb.sh): there `xrandr -s WxH` is a real RandR
// screen change.
//
//   node displays_x11_e2e.test.mjs   with OV_PROGRAM, OV_X_PROBE, OV_SOURCE_DIR, OV_ARTIFACTS
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  Children, XScreen, startServer, startHost, waitNewCode, connectViewer, keepArtefacts, until, run,
  MEDIUM,
} from './harness.mjs';

// The viewer waits this long for a list or a picture after a change (it should take under 2 s).
const CHANGE_LIMIT_MS = 10000;

// A resizable Xephyr inside the current X server, with a window manager; its XScreen.
async function startResizableX(children, size) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-e2e-xephyr-'));
  const displayFile = path.join(dir, 'display');
  const fd = fs.openSync(displayFile, 'w');
  children.start('Xephyr', ['-displayfd', '3', '-screen', size, '-resizeable', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['pipe', 'pipe', 'pipe', fd] });
  fs.closeSync(fd);
  const number = await until(() => {
    const text = fs.readFileSync(displayFile, 'utf8');
    return text.endsWith('\n') ? text.trim() : null;
  }, MEDIUM, 'a nested Xephyr');
  fs.rmSync(dir, { recursive: true, force: true });
  const x = new XScreen(`:${number}`);
  children.start('openbox', ['--sm-disable'], { env: x.env });
  await until(async () => /window id/.test(await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: x.env })),
    MEDIUM, 'openbox on the nested screen');
  return x;
}

// Xephyr's one monitor is not flagged primary: its name is "Display 1" without the suffix.
const listOf = (e) => e.list.Monitors.map((m) => `${m.Name.replace(/ \(primary\)$/, '')} ${m.Width}x${m.Height}`);

test('the X screen resized mid-session gives the viewer the new list and a picture at the new size', { timeout: 300000 }, async (t) => {
  const children = new Children();
  let x;
  let server;
  let host;
  let viewer;
  try {
    x = await startResizableX(children, '1024x768');
    server = await startServer(children);
    host = await startHost(children, x, server.url);
    const code = await waitNewCode(server, host, null);
    viewer = await connectViewer(children, server, host, code);
    const first = await viewer.wait('monitors', MEDIUM);
    assert.deepEqual(listOf(first), ['Display 1 1024x768'], 'the list at the start');
    await viewer.wait('frame', MEDIUM, (e) => e.width === 1024 && e.height === 768);

    // Smaller, then larger than at the start (Xephyr offers these sizes as modes).
    for (const [width, height] of [[800, 600], [1280, 1024]]) {
      const lists = viewer.events.filter((e) => e.event === 'monitors').length;
      const frames = viewer.events.filter((e) => e.event === 'frame').length;
      const changedAt = Date.now();
      await run('xrandr', ['-s', `${width}x${height}`], { env: x.env });
      assert.deepEqual(await x.size(), { width, height }, 'the X screen took the size');
      const list = await viewer.wait('monitors', CHANGE_LIMIT_MS,
        (e) => viewer.events.indexOf(e) >= 0 && viewer.events.filter((m) => m.event === 'monitors').indexOf(e) >= lists);
      const listMs = Date.now() - changedAt;
      assert.deepEqual(listOf(list), [`Display 1 ${width}x${height}`], 'the new list');
      assert.equal(list.list.ActiveIndex, 0);
      const frame = await viewer.wait('frame', CHANGE_LIMIT_MS,
        (e) => e.width === width && e.height === height && viewer.events.filter((f) => f.event === 'frame').indexOf(e) >= frames);
      t.diagnostic(`${width}x${height}: the list after ${listMs} ms, a picture at that size after ${frame.receivedAt - changedAt} ms`);
    }
    assert.match(host.log(), /the displays changed/, 'the host logs the change');
  } catch (err) {
    await keepArtefacts('displays-x11', { x, host, server, viewer });
    throw err;
  } finally {
    await children.stopAll();
  }
});
