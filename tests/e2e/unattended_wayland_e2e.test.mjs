// The unattended road on GNOME Wayland with the real program, through mutter's own
// remote-desktop interfaces: the headless GNOME desktop of tests/support/with-wayland.sh carries
// the screen (a full-screen GTK window in a known colour with a text field, OV_PAINT_WINDOW), a
// private keyring answers on that desktop's bus (gnome-keyring-daemon, unlocked at its start),
// and the host's own window runs on the private X server of with-xvfb.sh, as it would on
// Xwayland. The host is installed from its window, started again from its sign-in entry, and
// reached by device ID and password from headless Chromium; nobody at the host clicks anything
// after the install. Last, the screen locks (OV_SCREEN_SAVER_FIXTURE stands in for GNOME's
// screen saver, which plain mutter lacks) and the session ends as when the sharing is stopped on
// the desktop: the viewer is told, and no picture follows. Once the screen is unlocked the host
// is still online and a second technician gets in.
//
//   with-wayland.sh with-xvfb.sh --wm node unattended_wayland_e2e.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  PROGRAM, LONG, MEDIUM, sleep, run, until, start, stopAll, startServer, xdo, clickControl,
  startBrowser, viewerState, waitViewer, CONTROLS, waitWindow,
} from './e2e_host.mjs';
import { hostLogPath } from './harness.mjs';

const ARTIFACTS = process.env.OV_ARTIFACTS ?? path.join(os.tmpdir(), 'ov-artifacts-unattended-wayland-e2e');
const PASSWORD = 'wayland pass 4711';
// The paint window's colour.
const COLOUR = [0x20, 0xc0, 0x60];

CONTROLS.hostPassword = { x: 100, y: 516, width: 160, height: 26 };
CONTROLS.btnInstall = { x: 270, y: 515, width: 120, height: 28 };

const hostWindows = async (pid) => {
  const out = await xdo('search', '--all', '--onlyvisible', '--pid', pid, '--name', '^Ostrane Velloq$').catch(() => '');
  return out.trim().split('\n').filter(Boolean);
};

// The code points of the key presses the paint window reported, in order (modifiers left out).
const typedKeys = (output) => output.split('\n').filter((l) => /^key [0-9a-f]+$/.test(l) && l !== 'key 0')
  .map((l) => l.slice(4));

// A keyring of its own on the desktop's bus, made and unlocked without a desktop. The desktop
// has started the bus's own keyring on demand already (locked, it would ask for a password in a
// prompt nobody answers): this one replaces it.
const startKeyring = async (env) => {
  fs.mkdirSync(path.join(env.XDG_DATA_HOME, 'keyrings'), { recursive: true, mode: 0o700 });
  const daemon = start('gnome-keyring-daemon', ['--replace', '--foreground', '--unlock', '--components=secrets'],
    { env, stdio: ['pipe', 'pipe', 'pipe'] });
  daemon.stdin.end('ostrane-velloq-test-keyring');
  await until(async () => {
    const out = await run('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
      '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetConnectionUnixProcessID', 'org.freedesktop.secrets']);
    return out.includes(`uint32 ${daemon.pid},`) || out.includes(`(uint32 ${daemon.pid})`);
  }, MEDIUM, `the keyring owning the Secret Service (${daemon.output})`);
  return daemon;
};

const screenSaver = (method, ...args) => run('gdbus', ['call', '--session', '--dest', 'org.gnome.ScreenSaver',
  '--object-path', '/org/gnome/ScreenSaver', '--method', `org.gnome.ScreenSaver.${method}`, ...args]);

test('GNOME Wayland unattended: install, sign-in start, wrong and right password, picture and control with no click, the locked screen ends it, the host stays online',
  { timeout: 300000 }, async (t) => {
    const st = { step: 'start', browsers: [] };
    const progress = (name) => {
      st.step = name;
      console.error(`# step: ${name}`);
    };
    const hostLog = () => (st.hostLog && fs.existsSync(st.hostLog) ? fs.readFileSync(st.hostLog, 'utf8') : '');
    try {
      assert.ok(PROGRAM && fs.existsSync(PROGRAM), `OV_PROGRAM must name the built program (${PROGRAM})`);
      assert.ok(process.env.DISPLAY && process.env.XDG_RUNTIME_DIR && process.env.OV_WAYLAND_LOGS,
        'runs under with-wayland.sh and with-xvfb.sh');
      assert.ok(process.env.OV_PAINT_WINDOW && process.env.OV_SCREEN_SAVER_FIXTURE,
        'OV_PAINT_WINDOW and OV_SCREEN_SAVER_FIXTURE name the test window and the screen saver');
      st.work = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-unattended-wayland-e2e-'));
      // The desktop's bus and runtime folder stay: they carry PipeWire, mutter and the keyring.
      const home = { TMPDIR: `${st.work}/tmp`, HOME: `${st.work}/home`, XDG_DATA_HOME: `${st.work}/data`,
        XDG_CONFIG_HOME: `${st.work}/config` };
      for (const d of Object.values(home)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
      st.hostLog = hostLogPath({ ...process.env, ...home });
      const wayland = { ...process.env, WAYLAND_DISPLAY: 'wayland-0', XDG_SESSION_TYPE: 'wayland' };
      delete wayland.OV_DESKTOP;
      delete wayland.RC_SERVER;
      const env = { ...wayland, ...home };
      const installDir = path.join(home.XDG_DATA_HOME, 'Ostrane', 'Velloq');
      const hostDat = path.join(installDir, 'host.dat');
      const copy = path.join(installDir, 'ostrane-velloq');
      const autostartDir = path.join(home.XDG_CONFIG_HOME, 'autostart');
      const entry = () => (fs.existsSync(autostartDir) ? fs.readdirSync(autostartDir).filter((f) => f.endsWith('.desktop')) : []);

      progress('the keyring, the screen saver and the paint window on the Wayland desktop');
      await startKeyring(env);
      st.saver = start('/usr/bin/python3', [process.env.OV_SCREEN_SAVER_FIXTURE], { env: wayland });
      await until(() => st.saver.output.includes('ready\n'), MEDIUM, 'the screen saver');
      st.paint = start(process.env.OV_PAINT_WINDOW, [COLOUR.map((c) => c.toString(16).padStart(2, '0')).join(''), '--entry'],
        { env: { ...wayland, DISPLAY: '' } });
      const { paint } = st;
      await until(() => paint.output.includes('ready\n'), LONG, 'the paint window');

      progress('the host starts and is installed with a typed password');
      st.server = await startServer();
      const { server } = st;
      const device = async () => ((await server.control('GET', 'state')).json.devices ?? [])[0] ?? null;
      const online = async () => {
        const d = await device();
        return d && d.online ? d : false;
      };
      const host = start(PROGRAM, [], { env: { ...env, RC_SERVER: server.url } });
      const win = await until(async () => (await hostWindows(host.pid))[0], LONG, 'the host window');
      await until(() => /desktop: wayland through mutter's remote desktop/.test(hostLog()), MEDIUM,
        'the log naming mutter\'s remote desktop');
      await waitWindow(st.hostLog, (w) => w.filled.hostPassword === true && w.enabled.btnInstall === true, LONG,
        'the suggested password');
      await clickControl(win, 'hostPassword');
      await xdo('key', 'ctrl+a');
      await xdo('key', 'BackSpace');
      await xdo('type', '--delay', '20', PASSWORD);
      await clickControl(win, 'btnInstall');
      await until(() => fs.existsSync(hostDat) && entry().length === 1, LONG, 'host.dat and the sign-in entry');
      const deviceId = (await until(online, LONG, 'the device online on the hub')).uniqueId;
      assert.match(deviceId, /^\d{9}$/);
      t.diagnostic(`device ${deviceId}`);

      progress('the program quits; the sign-in entry starts it in the background');
      await xdo('windowactivate', '--sync', win).catch(() => {});
      await sleep(300);
      await xdo('key', 'alt+F4');
      const box = await until(async () => (await hostWindows(host.pid)).find((w) => w !== win), MEDIUM, 'the keep-running question');
      await xdo('windowactivate', '--sync', box).catch(() => {});
      await sleep(300);
      await xdo('key', 'alt+n');
      await until(async () => (host.exitCode ?? null) !== null || !(await hostWindows(host.pid)).length, LONG, 'the program to quit');
      await until(async () => !(await online()), LONG, 'the device offline');
      const launched = fs.readFileSync(path.join(autostartDir, entry()[0]), 'utf8');
      assert.match(launched, /^Exec=.*--background/m, 'the sign-in entry starts the host in the background');
      await new Promise((resolve, reject) => execFile('sh', ['-c', 'gio launch "$0" </dev/null >/dev/null 2>&1',
        path.join(autostartDir, entry()[0])], { env }, (err) => (err ? reject(err) : resolve())));
      await until(online, LONG, 'the background host online again');
      st.backgroundPid = (await run('pgrep', ['-n', '-f', copy]).catch(() => '')).trim() || null;
      assert.ok(st.backgroundPid, 'the installed copy runs');
      // The log starts anew with each start of the program.
      await until(() => /background true[\s\S]*desktop: wayland through mutter's remote desktop/.test(hostLog()), MEDIUM,
        'the background host choosing mutter\'s remote desktop');

      const viewer = async (password) => {
        const b = await startBrowser();
        st.browsers.push(b);
        await b.page.goto(`${server.url}/`);
        await until(() => b.page.evaluate(() => !!window.velloqViewer), MEDIUM, 'the viewer page');
        await b.page.evaluate((email) => window.velloqViewer.signIn(email), `tech${st.browsers.length}@example.com`);
        await b.page.evaluate(([id, pw]) => window.velloqViewer.connectDevice(id, pw), [deviceId, password]);
        return b;
      };

      progress('a wrong password');
      const wrong = await viewer('not the password');
      const refused = await waitViewer(wrong.page, (s) => s.authResult && !s.authResult.ok, LONG, 'the refusal');
      assert.equal(refused.authResult.reason, 'Invalid credentials.');
      await sleep(1000);
      assert.equal((await viewerState(wrong.page)).framesPainted, 0, 'no frames after a wrong password');
      await wrong.close();
      st.browsers.splice(st.browsers.indexOf(wrong), 1);

      progress('the right password: the paint window on the canvas');
      // Each wrong answer makes this technician's account wait before the next challenge.
      await sleep(1500);
      const right = await viewer(PASSWORD);
      const { page } = right;
      const s = await waitViewer(page, (v) => v.channelsOpen.length === 4 && v.monitors?.length > 0 && v.framesPainted >= 1,
        LONG, 'channels, displays and frames');
      assert.equal(s.authResult?.ok, true);
      assert.deepEqual([s.monitors[0].width, s.monitors[0].height], [1280, 720]);
      await until(async () => {
        const p = await page.evaluate(() => window.velloqViewer.readPixel(640, 360));
        return p.slice(0, 3).every((v, k) => Math.abs(v - COLOUR[k]) < 16);
      }, MEDIUM, 'the paint window\'s colour on the canvas', 100);
      assert.match(hostLog(), /mutter shares 1 display\(s\)/);

      progress('a click arrives in the paint window');
      // The X pointer, which last clicked the installing window, rests where no window of the host's was.
      await xdo('mousemove', '--sync', 1275, 1019);
      await sleep(500);
      const norm = (px, total) => (px + 0.5) / total;
      const at = { NormalizedX: norm(500, 1280), NormalizedY: norm(400, 720) };
      // Clicks until the first one arrives: right after the first picture the input path may not
      // carry anything yet (seen here now and then: nothing of a click sent at once arrived). A
      // move alone is no proof: mutter 48 tells the window of a motion only at its next frame.
      let clicksSent = 0;
      const firstClickAt = Date.now();
      await until(async () => {
        await page.evaluate((p) => {
          window.velloqViewer.sendInput(8, p);
          window.velloqViewer.sendInput(9, { Button: 0, IsDown: true, ...p });
          window.velloqViewer.sendInput(9, { Button: 0, IsDown: false, ...p });
        }, at);
        clicksSent++;
        return paint.output.includes('press 1 500 400\n');
      }, MEDIUM, 'a first click in the paint window', 250);
      t.diagnostic(`the first click arrived after ${clicksSent} sent, ${Date.now() - firstClickAt} ms`);
      await until(() => paint.output.includes('release 1\n'), MEDIUM, 'the click\'s release in the paint window');

      progress('typed text arrives whole');
      const keysBefore = typedKeys(paint.output).length;
      await page.evaluate(() => window.velloqViewer.typeText('Grüße'));
      await until(() => typedKeys(paint.output).length >= keysBefore + 5, MEDIUM, 'five typed keys in the paint window');
      assert.deepEqual(typedKeys(paint.output).slice(keysBefore), ['47', '72', 'fc', 'df', '65']);

      progress('the screen locks: the session ends');
      await screenSaver('Lock');
      const ended = await waitViewer(page, (v) => v.phase === 'closed', MEDIUM, 'the session closed');
      t.diagnostic(`after the lock: phase ${ended.phase}, reason ${JSON.stringify(ended.closedReason)}, ${ended.framesPainted} frames`);
      await until(() => /desktop: the screen was locked; the session ends/.test(hostLog()), MEDIUM,
        'the reason in the log');
      assert.match(hostLog(), /the Wayland screen is no longer shared/);
      const painted = (await viewerState(page)).framesPainted;
      await sleep(1500);
      assert.equal((await viewerState(page)).framesPainted, painted, 'no frames after the session ended');

      progress('the screen is unlocked: the host stays online and a second technician gets in');
      await screenSaver('SetActive', 'false');
      await until(() => st.saver.output.includes('inactive\n'), MEDIUM, 'the screen unlocked');
      // The ended session must leave presence as it was: online now, and still so a moment later
      // (a host that drops its hub connection after the session is offline within that time).
      await until(online, MEDIUM, 'the host online after the session the desktop ended');
      await sleep(2000);
      assert.ok(await online(), 'the host still online two seconds after the ending');
      const second = await viewer(PASSWORD);
      const s2 = await waitViewer(second.page, (v) => v.channelsOpen.length === 4 && v.framesPainted >= 1, LONG,
        'the second technician\'s channels and frames');
      assert.equal(s2.authResult?.ok, true);
      await until(async () => {
        const p = await second.page.evaluate(() => window.velloqViewer.readPixel(640, 360));
        return p.slice(0, 3).every((v, k) => Math.abs(v - COLOUR[k]) < 16);
      }, MEDIUM, 'the paint window\'s colour on the second canvas', 100);

      progress('the log');
      const log = hostLog();
      assert.ok(!log.includes(PASSWORD), 'no password in the log');
      assert.match(log, /unattended: wrong password from viewer/);
      // An unattended ending names no support code: nobody at this host uses one.
      assert.match(log, /unattended: session ended: Screen sharing was stopped on this computer\.\r?\n/);
      assert.doesNotMatch(log, /unattended: session ended: .*code/);
      assert.doesNotMatch(log, /Your desktop asks/, 'the window showed the desktop\'s question');
      assert.doesNotMatch(log, /desktop portal is asked/, 'the portal was asked');
      for (const b of st.browsers) assert.deepEqual(b.pageErrors, []);
    } catch (err) {
      const dir = ARTIFACTS;
      fs.mkdirSync(dir, { recursive: true });
      console.error(`# failed at: ${st.step}`);
      const paintLines = st.paint?.output.split('\n') ?? [];
      console.error(`# paint window: ${paintLines.filter((l) => l.startsWith('motion')).length} moves; ${paintLines.filter((l) => !l.startsWith('motion')).join(' | ')}`);
      for (const w of (await xdo('search', '--onlyvisible', '--name', '.').catch(() => '')).trim().split('\n').filter(Boolean)) {
        const name = await xdo('getwindowname', w).catch(() => '?');
        const geometry = await xdo('getwindowgeometry', w).catch(() => '?');
        console.error(`# X window ${w} ${name.trim()}: ${geometry.replace(/\n/g, ' ')}`);
      }
      console.error(`# X pointer: ${await xdo('getmouselocation').catch(() => '?')}`);
      console.error(`# host log, last lines:\n${hostLog().trimEnd().split('\n').slice(-50).map((l) => `#   ${l}`).join('\n')}`);
      try {
        for (const [i, b] of st.browsers.entries()) {
          fs.writeFileSync(path.join(dir, `viewer-${i}.json`), JSON.stringify(
            { state: await viewerState(b.page), pageErrors: b.pageErrors }, null, 2));
        }
        if (st.hostLog && fs.existsSync(st.hostLog)) fs.copyFileSync(st.hostLog, path.join(dir, 'ostrane-velloq.log'));
        if (st.server) fs.writeFileSync(path.join(dir, 'devserver-events.json'),
          JSON.stringify((await st.server.control('GET', 'events')).json, null, 2));
        console.error(`# artefacts: ${dir}`);
      } catch (e) {
        console.error(`# could not keep artefacts: ${e.message}`);
      }
      throw err;
    } finally {
      for (const b of st.browsers) await b.close();
      if (st.backgroundPid) {
        try {
          process.kill(Number(st.backgroundPid), 'SIGTERM');
        } catch { /* gone */ }
      }
      await stopAll();
      if (st.work) fs.rmSync(st.work, { recursive: true, force: true });
    }
  });
