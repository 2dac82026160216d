// The unattended road with the real program: a private X server with a window manager and a
// private keyring (this script runs under with-keyring.sh and with-xvfb.sh --wm), the development
// support server, the host installed from its window, started again from its sign-in entry, and
// technicians' viewers in headless Chromium connecting by device ID and password.
//
//   node unattended_e2e.test.mjs      with OV_PROGRAM, OV_SOURCE_DIR and OV_ARTIFACTS set
//
// On a failure the X screen, the viewer page, the host's log and the server's events are kept
// under OV_ARTIFACTS, and their paths are printed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  PROGRAM, LONG, MEDIUM, sleep, run, until, start, stopAll, startServer, xdo, grabScreen,
  clickControl, startBrowser, viewerState, waitViewer, CONTROLS, waitWindow,
} from './e2e_host.mjs';
import { hostLogPath } from './harness.mjs';

const ARTIFACTS = process.env.OV_ARTIFACTS ?? path.join(os.tmpdir(), 'ov-artifacts-unattended-e2e');
const PASSWORD = 'e2e pass 4711';

CONTROLS.hostPassword = { x: 100, y: 516, width: 160, height: 26 };
CONTROLS.btnInstall = { x: 270, y: 515, width: 120, height: 28 };

const hostWindows = async (pid) => {
  const out = await xdo('search', '--all', '--onlyvisible', '--pid', pid, '--name', '^Ostrane Velloq$').catch(() => '');
  return out.trim().split('\n').filter(Boolean);
};

// The token and the password hash of an installed host: host.dat is AES-256-GCM (12-byte nonce,
// text, 16-byte tag) under the 32-byte key the keyring keeps in Base64.
const storedSecrets = async (hostDat) => {
  const keyText = (await run('secret-tool', ['lookup', 'application', 'ostrane-velloq', 'purpose', 'settings-key'])).trim();
  const key = Buffer.from(keyText, 'base64');
  assert.equal(key.length, 32, 'the settings key is in the keyring');
  const blob = fs.readFileSync(hostDat);
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, blob.subarray(0, 12));
  decipher.setAuthTag(blob.subarray(blob.length - 16));
  const text = Buffer.concat([decipher.update(blob.subarray(12, blob.length - 16)), decipher.final()]);
  const stored = JSON.parse(text.toString('utf8'));
  const hash = Buffer.from(stored.PasswordHash, 'base64');
  assert.equal(hash.length, 32);
  assert.ok(stored.RefreshToken.length > 0);
  return {
    uniqueId: stored.UniqueId,
    refreshToken: stored.RefreshToken,
    hashForms: [stored.PasswordHash, hash.toString('hex'), hash.toString('hex').toUpperCase(),
      hash.toString('base64url').replace(/=+$/, '')],
  };
};

test('the unattended road: install, sign-in start, wrong and right password, one technician, revocation', { timeout: 600000 }, async (t) => {
  assert.ok(PROGRAM && fs.existsSync(PROGRAM), `OV_PROGRAM must name the built program (${PROGRAM})`);
  assert.ok(process.env.DISPLAY, 'runs under with-xvfb.sh --wm');

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-unattended-e2e-'));
  const home = { TMPDIR: `${work}/tmp`, HOME: `${work}/home`, XDG_CONFIG_HOME: `${work}/config` };
  for (const d of Object.values(home)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  // The keyring's own folder (XDG_DATA_HOME) is the data folder the program installs into.
  const dataHome = process.env.XDG_DATA_HOME ?? `${work}/data`;
  const hostLog = hostLogPath({ ...process.env, ...home });
  const installDir = path.join(dataHome, 'Ostrane', 'Velloq');
  const hostDat = path.join(installDir, 'host.dat');
  const copy = path.join(installDir, 'ostrane-velloq');
  const autostartDir = path.join(home.XDG_CONFIG_HOME, 'autostart');
  const entry = () => (fs.existsSync(autostartDir) ? fs.readdirSync(autostartDir).filter((f) => f.endsWith('.desktop')) : []);

  let server;
  const browsers = [];
  let stepName = 'start';
  const progress = (name) => {
    stepName = name;
    console.error(`# step: ${name}`);
  };
  let backgroundPid = null;

  const keepArtefacts = async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const kept = [];
    const keep = async (name, fn) => {
      const file = path.join(ARTIFACTS, name);
      try {
        await fn(file);
        if (fs.existsSync(file)) kept.push(file);
      } catch (err) {
        console.error(`# could not keep ${name}: ${err.message}`);
      }
    };
    await keep('screen.png', (f) => run('import', ['-window', 'root', f]));
    for (const [i, b] of browsers.entries()) {
      await keep(`viewer-${i}.png`, (f) => b.page.screenshot({ path: f, fullPage: true }));
      await keep(`viewer-${i}.json`, async (f) => fs.writeFileSync(f, JSON.stringify(
        { state: await viewerState(b.page), pageErrors: b.pageErrors }, null, 2)));
    }
    await keep('ostrane-velloq.log', (f) => fs.copyFileSync(hostLog, f));
    await keep('devserver-events.json', async (f) => server && fs.writeFileSync(f,
      JSON.stringify((await server.control('GET', 'events')).json, null, 2)));
    console.error(`# failed at: ${stepName}`);
    for (const f of kept) console.error(`# artefact: ${f}`);
  };

  const env = { ...process.env, ...home, XDG_DATA_HOME: dataHome, XDG_STATE_HOME: `${work}/state` };
  delete env.RC_SERVER;
  const device = async () => {
    const s = (await server.control('GET', 'state')).json;
    return (s.devices ?? [])[0] ?? null;
  };
  const online = async () => {
    const d = await device();
    return d && d.online ? d : false;
  };

  try {
    fs.rmSync(ARTIFACTS, { recursive: true, force: true });
    await run('xsetroot', ['-solid', '#305040']);

    progress('the dev server starts');
    server = await startServer();

    // ---- install with a typed password in the real window
    progress('the host starts and shows its window');
    const host = start(PROGRAM, [], { env: { ...env, RC_SERVER: server.url } });
    const win = await until(async () => (await hostWindows(host.pid))[0], LONG, 'the host window');

    progress('install with a typed password');
    // The suggestion is in the box once host mode has set up its area.
    await waitWindow(hostLog, (w) => w.filled.hostPassword === true && w.enabled.btnInstall === true, LONG, 'the suggested password');
    await clickControl(win, 'hostPassword');
    // Typed as a user types, into the focused field: the suggestion goes, the password comes.
    await xdo('key', 'ctrl+a');
    await xdo('key', 'BackSpace');
    await xdo('type', '--delay', '20', PASSWORD);
    await clickControl(win, 'btnInstall');
    await until(() => fs.existsSync(hostDat) && entry().length === 1, LONG, 'host.dat and the sign-in entry');
    const dev = await until(online, LONG, 'the device online on the hub');
    const deviceId = dev.uniqueId;
    assert.match(deviceId, /^\d{9}$/);
    t.diagnostic(`device ${deviceId}`);
    // The secrets the log must never hold, read from host.dat with the key the keyring keeps.
    const secrets = await storedSecrets(hostDat);
    assert.equal(secrets.uniqueId, deviceId);

    // ---- close, answer No: the program quits
    progress('close the window and answer No');
    // The title-bar close, through the window manager (not a destroy of the window).
    await xdo('windowactivate', '--sync', win).catch(() => {});
    await sleep(300);
    await xdo('key', 'alt+F4');
    const box = await until(async () => (await hostWindows(host.pid)).find((w) => w !== win), MEDIUM, 'the keep-running question');
    await xdo('windowactivate', '--sync', box).catch(() => {});
    await sleep(300);
    await xdo('key', 'alt+n');
    await until(async () => (host.exitCode ?? null) !== null || !(await hostWindows(host.pid)).length, LONG, 'the program to quit');
    await until(async () => !(await online()), LONG, 'the device offline');

    // ---- the sign-in entry, as the desktop launches it (no RC_SERVER)
    progress('gio launch the sign-in entry');
    // Detached from this script's pipes: the launched program outlives gio.
    await new Promise((resolve, reject) => execFile('sh', ['-c', 'gio launch "$0" </dev/null >/dev/null 2>&1',
      path.join(autostartDir, entry()[0])], { env }, (err) => (err ? reject(err) : resolve())));
    await until(online, LONG, 'the background host online again');
    backgroundPid = (await run('pgrep', ['-n', '-f', copy]).catch(() => '')).trim() || null;

    const viewer = async (password) => {
      const b = await startBrowser();
      browsers.push(b);
      await b.page.goto(`${server.url}/`);
      await until(() => b.page.evaluate(() => !!window.velloqViewer), MEDIUM, 'the viewer page');
      await b.page.evaluate((email) => window.velloqViewer.signIn(email), `tech${browsers.length}@example.com`);
      await b.page.evaluate(([id, pw]) => window.velloqViewer.connectDevice(id, pw), [deviceId, password]);
      return b;
    };

    // ---- a wrong password: refused, no screen
    progress('a wrong password');
    const wrong = await viewer('not the password');
    const refused = await waitViewer(wrong.page, (s) => s.authResult && !s.authResult.ok, LONG, 'the refusal');
    assert.equal(refused.authResult.reason, 'Invalid credentials.');
    assert.equal(refused.framesPainted, 0);
    await wrong.close();

    // ---- the right one: the canvas shows the X screen
    progress('the right password');
    const right = await viewer(PASSWORD);
    await waitViewer(right.page, (s) => s.framesPainted > 0, LONG, 'frames painted');
    const compare = async () => {
      const shot = await grabScreen();
      let total = 0;
      let n = 0;
      const points = [];
      for (let y = 5; y < shot.height; y += 53) for (let x = 5; x < shot.width; x += 61) points.push([x, y]);
      const painted = await right.page.evaluate((pts) => pts.map(([x, y]) => window.velloqViewer.readPixel(x, y)), points);
      points.forEach(([x, y], i) => {
        total += Math.max(...shot.at(x, y).map((v, k) => Math.abs(v - painted[i][k])));
        n++;
      });
      return total / n;
    };
    let mean = 0;
    await until(async () => (mean = await compare()) < 6, MEDIUM, 'the canvas to match the X screen', 250)
      .catch((err) => { throw new Error(`${err.message}; mean difference ${mean}`); });

    // ---- a second technician: the limit
    progress('a second technician');
    const second = await viewer(PASSWORD);
    const limited = await waitViewer(second.page, (s) => s.authResult && !s.authResult.ok, LONG, 'the limit');
    assert.equal(limited.authResult.reason, 'Host session limit reached.');
    await second.close();
    assert.equal((await viewerState(right.page)).phase, 'connected');

    // ---- revocation ends the session and removes the installation; the copy stays
    progress('revocation');
    await server.control('POST', 'revoke', { deviceId });
    await waitViewer(right.page, (s) => s.phase === 'closed', LONG, 'the session closed');
    await until(() => !fs.existsSync(hostDat) && entry().length === 0, LONG, 'host.dat and the entry removed');
    assert.ok(fs.existsSync(copy), 'the program copy stays');
    await sleep(3000);
    assert.equal(await online(), false, 'the host stays offline');

    // ---- the log holds no password, hash or token
    progress('the log');
    const log = fs.readFileSync(hostLog, 'utf8');
    assert.ok(!log.includes(PASSWORD), 'no password in the log');
    assert.ok(!log.includes(secrets.refreshToken), 'no token in the log');
    for (const form of secrets.hashForms) assert.ok(!log.includes(form), 'no password hash in the log');
    assert.match(log, /unattended: wrong password from viewer/);
    assert.match(log, /unattended: registration revoked by the server/);
    for (const e of (await server.control('GET', 'events?kind=rest')).json.events ?? []) {
      assert.ok(!JSON.stringify(e).includes(PASSWORD));
    }

    // ---- the history: the refused password and the session, by the viewers' identifiers
    progress('the history');
    const historyFile = path.join(env.XDG_STATE_HOME, 'ostrane-velloq', 'history.jsonl');
    const historyText = await until(() => {
      const text = fs.existsSync(historyFile) ? fs.readFileSync(historyFile, 'utf8') : '';
      return text.split('\n').filter(Boolean).length >= 2 ? text : null;
    }, MEDIUM, 'two session records');
    const records = historyText.trim().split('\n').map((l) => JSON.parse(l));
    t.diagnostic(`history records: ${JSON.stringify(records)}`);
    const incoming = ((await server.control('GET', 'events?since=0&kind=send&method=IncomingConnection')).json.events ?? [])
      .map((e) => e.args[0]);
    assert.equal(records.length, 2, 'the wrong password and the session; the one turned away left none');
    assert.deepEqual(records.map((r) => r.mode), ['unattended', 'unattended']);
    assert.deepEqual(records.map((r) => r.technician), incoming.slice(0, 2));
    assert.match(records[0].endReason, /did not start: invalid credentials/);
    assert.deepEqual(records[1].allowed, { control: true, clipboard: true, files: true });
    assert.equal(records[1].endReason, 'This computer was removed from unattended access on the server.');
    assert.ok(!historyText.includes(PASSWORD), 'no password in the history');
    assert.ok(!historyText.includes(secrets.refreshToken), 'no token in the history');
    for (const form of secrets.hashForms) assert.ok(!historyText.includes(form), 'no password hash in the history');
    const printed = (await run(PROGRAM, ['--history'], { env })).toString();
    assert.match(printed, /Session 1 \(unattended\)\n/);
    assert.match(printed, /Session 2 \(unattended\)\n/);
    for (const id of incoming.slice(0, 2)) assert.ok(printed.includes(`  Technician ID: ${id}\n`), printed);
    assert.ok(printed.includes(`  Why it ended: ${records[1].endReason}\n`), printed);
  } catch (err) {
    await keepArtefacts();
    throw err;
  } finally {
    for (const b of browsers) await b.close();
    if (backgroundPid) {
      try {
        process.kill(Number(backgroundPid), 'SIGTERM');
      } catch { /* gone */ }
    }
    await stopAll();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
