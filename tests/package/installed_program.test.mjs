// The installed package as a user meets it, on a private X server with a window manager (this
// script runs under tests/support/with-xvfb.sh --wm): the menu entry, started as a desktop's menu
// starts it (gio launch runs the entry's Exec line), opens the installed program's window with
// the entry's window class, shows a support code from the development server and logs the
// packaged version; the entry's icon is in the hicolor theme at every size. Then the start-up
// time to the first window over a few starts of /usr/bin/ostrane-velloq, printed (a figure,
// never asserted).
//
//   node installed_program.test.mjs     with OV_SOURCE_DIR and OV_ARTIFACTS set
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { LONG, MEDIUM, sleep, run, until, start, stopAll, startServer, xdo } from '../e2e/e2e_host.mjs';
import { hostLogPath } from '../e2e/harness.mjs';

const NAME = 'ostrane-velloq';
const PROGRAM = `/usr/bin/${NAME}`;
const ENTRY = `/usr/share/applications/${NAME}.desktop`;
const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256];
const STARTS = 5;
const ARTIFACTS = process.env.OV_ARTIFACTS ?? path.join(os.tmpdir(), 'ov-artifacts-package');

// The keys of the [Desktop Entry] group.
function readEntry(file) {
  const keys = {};
  let group = '';
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const g = /^\[(.*)\]$/.exec(line);
    if (g) group = g[1];
    const kv = /^([A-Za-z0-9-]+)=(.*)$/.exec(line);
    if (kv && group === 'Desktop Entry') keys[kv[1]] = kv[2];
  }
  return keys;
}

// Private folders, so the test's starts share nothing with each other or the machine's user.
function privateHome(work, name) {
  const base = path.join(work, name);
  const dirs = { TMPDIR: `${base}/tmp`, XDG_RUNTIME_DIR: `${base}/run`, HOME: `${base}/home`,
    XDG_DATA_HOME: `${base}/data`, XDG_CONFIG_HOME: `${base}/config` };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  return dirs;
}

const visibleWindows = async (...filter) =>
  (await xdo('search', '--all', '--onlyvisible', ...filter, '--name', '^Ostrane Velloq$').catch(() => ''))
    .trim().split('\n').filter(Boolean);

const alive = (pid) => fs.existsSync(`/proc/${pid}`);

async function closeAndWait(win, pid) {
  await xdo('windowclose', win);
  await until(() => !alive(pid), MEDIUM, `process ${pid} to end after its window closed`);
}

function figure(text) {
  console.log(`FIGURE: ${text}`);
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.appendFileSync(path.join(ARTIFACTS, 'figures.txt'), `${text}\n`);
}

test('the menu entry starts the installed program: its window, class, icon and a code', { timeout: 240000 }, async () => {
  assert.ok(process.env.DISPLAY, 'runs under with-xvfb.sh --wm');
  assert.ok(fs.existsSync(ENTRY), `${ENTRY} is installed`);
  const entry = readEntry(ENTRY);
  assert.equal(entry.Exec, NAME, 'the entry starts the program found on PATH');
  assert.equal(entry.Icon, NAME);

  // The icon the menu shows, at each size in the theme (identify reads the real pixel size).
  for (const size of ICON_SIZES) {
    const file = `/usr/share/icons/hicolor/${size}x${size}/apps/${entry.Icon}.png`;
    assert.equal((await run('identify', ['-format', '%wx%h', file])).trim(), `${size}x${size}`, file);
  }
  assert.ok(fs.existsSync(`/usr/share/icons/hicolor/scalable/apps/${entry.Icon}.svg`));

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-package-menu-'));
  let pid;
  try {
    const server = await startServer();
    const home = privateHome(work, 'menu');
    const env = { ...process.env, ...home, RC_SERVER: server.url };
    const launcher = start('gio', ['launch', ENTRY], { env });
    const win = await until(async () => (await visibleWindows())[0], LONG, 'the window of the program the entry started');
    pid = Number(/= (\d+)/.exec(await run('xprop', ['-id', win, '_NET_WM_PID']))?.[1]);
    assert.equal(fs.readlinkSync(`/proc/${pid}/exe`), PROGRAM, 'the entry started the installed program');
    // The class a desktop matches the running window to its menu entry by.
    const wmClass = await run('xprop', ['-id', win, 'WM_CLASS']);
    assert.match(wmClass, new RegExp(`"${entry.StartupWMClass}"`), wmClass);
    const code = await until(async () => {
      const r = await server.control('GET', 'last-code');
      return r.status === 200 && r.json.code;
    }, LONG, 'a support code from the server');
    assert.match(code, /^\d{9}$/);
    assert.equal((await launcher.exited).code, 0, `gio launch: ${launcher.output}`);
    await closeAndWait(win, pid);
    // The program reports the version the package carries (both come from the project's).
    const packaged = (await run('dpkg-query', ['-W', '--showformat=${Version}', NAME])).trim();
    const log = fs.readFileSync(hostLogPath(home), 'utf8');
    assert.equal(/starting (\S+), server/.exec(log)?.[1], packaged, log);
  } finally {
    if (pid && alive(pid)) process.kill(pid, 'SIGKILL');
    await stopAll();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

test('start-up time to the first window (printed)', { timeout: 240000 }, async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ov-package-start-'));
  try {
    const server = await startServer();
    const times = [];
    for (let i = 0; i < STARTS; i++) {
      const env = { ...process.env, ...privateHome(work, `start-${i}`), RC_SERVER: server.url };
      const began = performance.now();
      const host = start(PROGRAM, [], { env });
      const win = await until(async () => (await visibleWindows('--pid', host.pid))[0], LONG, 'the first window', 5);
      times.push(performance.now() - began);
      await closeAndWait(win, host.pid);
      await sleep(200);
    }
    const sorted = [...times].sort((a, b) => a - b);
    figure(`start-up to the first window: median ${sorted[Math.floor(STARTS / 2)].toFixed(0)} ms over ${STARTS} starts `
      + `(${times.map((t) => t.toFixed(0)).join(', ')} ms)`);
  } finally {
    await stopAll();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
