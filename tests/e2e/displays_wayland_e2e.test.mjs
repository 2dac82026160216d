// A monitor that changes mid-session on GNOME Wayland, seen from the technician's viewer with the
// real program through mutter's remote desktop: the headless monitor of
// tests/support/with-wayland.sh is turned by DisplayConfig.ApplyMonitorsConfig (mutter 43 offers
// the headless monitor one mode only, so a turn is the change of size it can make) and turned
// back; each time the viewer gets the new display list and a picture at the new size, and the
// session goes on. The host's own window runs on the private X server of with-xvfb.sh.
//
//   with-wayland.sh with-xvfb.sh --wm node displays_wayland_e2e.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  PROGRAM, LONG, MEDIUM, until, start, stopAll, startServer, xdo, clickControl, startBrowser,
  viewerState, waitViewer, waitWindow, requestState,
} from './e2e_host.mjs';
import * as harness from './harness.mjs';

const ARTIFACTS = process.env.OV_ARTIFACTS ?? path.join(os.tmpdir(), 'ov-artifacts-displays-wayland-e2e');
const TECHNICIAN = 'technician@example.com';
// The viewer waits this long for the list and the picture after a change (they should take 2 s).
const CHANGE_LIMIT_MS = 10000;

const hostLog = (st) => (fs.existsSync(st.hostLog) ? fs.readFileSync(st.hostLog, 'utf8') : '');

// Turns the first monitor to `transform` (0 normal, 1 by 90 degrees) through DisplayConfig.
const TURN = `
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def call(method, args):
    return bus.call_sync('org.gnome.Mutter.DisplayConfig', '/org/gnome/Mutter/DisplayConfig',
                         'org.gnome.Mutter.DisplayConfig', method, args, None, 0, 10000, None)
serial, monitors, logical, props = call('GetCurrentState', None).unpack()
(connector, _, _, _), modes, _ = monitors[0]
mode = [m[0] for m in modes if m[6].get('is-current')][0]
config = [(0, 0, 1.0, int(sys.argv[1]), True, [(connector, mode, {})])]
call('ApplyMonitorsConfig', GLib.Variant('(uua(iiduba(ssa{sv}))a{sv})', (serial, 1, config, {})))
`;
const turn = (transform) => harness.run('/usr/bin/python3', ['-c', TURN, String(transform)]);

test('GNOME Wayland: a monitor turned mid-session gives the viewer the new list and a picture at the new size', { timeout: 300000 }, async (t) => {
  const st = { step: 'start' };
  try {
    assert.ok(PROGRAM && fs.existsSync(PROGRAM), `OV_PROGRAM must name the built program (${PROGRAM})`);
    assert.ok(process.env.DISPLAY && process.env.XDG_RUNTIME_DIR && process.env.OV_WAYLAND_LOGS,
      'runs under with-wayland.sh and with-xvfb.sh');
    st.work = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-displays-wayland-e2e-'));
    const home = { TMPDIR: `${st.work}/tmp`, HOME: `${st.work}/home`, XDG_DATA_HOME: `${st.work}/data`,
      XDG_CONFIG_HOME: `${st.work}/config` };
    for (const d of Object.values(home)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    st.hostLog = harness.hostLogPath({ ...process.env, ...home });
    const wayland = { ...process.env, WAYLAND_DISPLAY: 'wayland-0', XDG_SESSION_TYPE: 'wayland' };
    delete wayland.OV_DESKTOP;

    st.step = 'the host on mutter\'s remote desktop';
    st.server = await startServer();
    st.host = start(PROGRAM, [], { env: { ...wayland, ...home, RC_SERVER: st.server.url } });
    st.win = await until(async () => {
      const out = await xdo('search', '--all', '--onlyvisible', '--pid', st.host.pid, '--name', '^Ostrane Velloq$').catch(() => '');
      return out.trim().split('\n').filter(Boolean)[0];
    }, LONG, 'the host window');
    await until(() => /desktop: wayland through mutter's remote desktop/.test(hostLog(st)), MEDIUM,
      'the log naming mutter\'s remote desktop');

    st.step = 'the session';
    const code = await until(async () => {
      const r = await st.server.control('GET', 'last-code');
      return r.status === 200 && !r.json.ended ? r.json.code : false;
    }, LONG, 'a support code');
    st.browser = await startBrowser();
    const { page } = st.browser;
    await page.goto(`${st.server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
    await waitViewer(page, (s) => s.phase === 'waiting-approval', MEDIUM, 'waiting for approval');
    await until(async () => (await st.server.control('GET', 'last-code')).json?.request, MEDIUM, 'the request at the host');
    await waitWindow(st.hostLog, requestState, MEDIUM, 'the request with Allow enabled');
    await clickControl(st.win, 'btnAllow');
    const first = await waitViewer(page, (v) => v.channelsOpen.length === 4 && v.monitors?.length === 1 && v.framesPainted >= 1,
      LONG, 'channels, displays and frames');
    const [wide, high] = [first.monitors[0].width, first.monitors[0].height];
    assert.deepEqual([wide, high], [1280, 720], 'the headless monitor at the start');

    for (const [transform, width, height] of [[1, high, wide], [0, wide, high]]) {
      st.step = `turned to ${transform}`;
      const changedAt = Date.now();
      await turn(transform);
      const listed = await waitViewer(page, (v) => v.monitors?.length === 1 && v.monitors[0].width === width
        && v.monitors[0].height === height, CHANGE_LIMIT_MS, `the list with one ${width}x${height} display`);
      const listMs = Date.now() - changedAt;
      assert.equal(listed.channelsOpen.length, 4, 'the session goes on');
      await waitViewer(page, (v) => v.frameSize?.width === width && v.frameSize?.height === height,
        CHANGE_LIMIT_MS, `a picture of ${width}x${height}`);
      t.diagnostic(`turned to ${transform}: the list after ${listMs} ms, a ${width}x${height} picture after ${Date.now() - changedAt} ms`);
    }

    const log = hostLog(st);
    assert.match(log, /sharing them again/, 'the host shared the changed monitors again');
    assert.doesNotMatch(log, /no longer shared/, 'the session was not lost');
    assert.equal((await viewerState(page)).phase === 'ended', false, 'the viewer is still in the session');
    assert.deepEqual(st.browser.pageErrors, []);
  } catch (err) {
    const dir = path.join(ARTIFACTS, 'turned');
    fs.mkdirSync(dir, { recursive: true });
    console.error(`# failed at: ${st.step}`);
    console.error(`# host: exit ${st.host?.exitCode} ${st.host?.signalCode} ${st.host?.output.slice(-3000)}`);
    console.error(`# host log, last lines:\n${hostLog(st).trimEnd().split('\n').slice(-40).map((l) => `#   ${l}`).join('\n')}`);
    try {
      if (st.browser) fs.writeFileSync(path.join(dir, 'viewer-state.json'), JSON.stringify(await viewerState(st.browser.page), null, 2));
      if (st.hostLog && fs.existsSync(st.hostLog)) fs.copyFileSync(st.hostLog, path.join(dir, 'ostrane-velloq.log'));
    } catch (e) {
      console.error(`# could not keep artefacts: ${e.message}`);
    }
    throw err;
  } finally {
    await turn(0).catch(() => {});
    await st.browser?.close();
    await stopAll();
    if (st.work) fs.rmSync(st.work, { recursive: true, force: true });
  }
});
