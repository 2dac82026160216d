// Clipboard text between the host's X clipboard and the technician's browser, end to end: the
// real program on a private X server with a window manager (this script runs under
// tests/support/with-xvfb.sh --wm), the development server, and the viewer page in headless
// Chromium with clipboard permissions granted. xclip plays the host's other programs.
//
//   node clipboard_e2e.test.mjs      with OV_PROGRAM, OV_SOURCE_DIR and OV_ARTIFACTS set
//
// First a session with copy and paste denied (nothing moves), then one with it allowed: xclip
// to the browser's clipboard, the browser's clipboard to `xclip -o`, 1 MiB both ways, and the
// next host copy arriving with nothing echoed before it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  LONG, MEDIUM, PROGRAM, TECHNICIAN, clickControl, inkIn, run, sleep, start, startBrowser, startServer,
  stopAll, until, xdo, artefactKeeper, privateHome, waitWindow, idleState, requestState,
} from './e2e_host.mjs';

const ARTIFACTS = process.env.OV_ARTIFACTS ?? path.join(os.tmpdir(), 'ov-artifacts-clipboard-e2e');

// How often the host's clipboard watcher has taken its starting point: once per session that
// allows copy and paste.
const watchersIn = (logText) => (logText.match(/clipboard: watching for copies/g) ?? []).length;

// The host's other programs: xclip copies (and keeps serving in the background) and pastes.
// xclip's serving child keeps running, so only the first process's exit is waited for.
const hostCopy = (text) => new Promise((resolve, reject) => {
  const child = spawn('xclip', ['-selection', 'clipboard', '-i'], { stdio: ['pipe', 'ignore', 'ignore'] });
  child.on('error', reject);
  child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xclip -i ended with ${code}`))));
  child.stdin.end(text);
});
const hostPaste = () => run('timeout', ['20', 'xclip', '-selection', 'clipboard', '-o']).catch(() => '');

test('clipboard text between the host and the browser, denied and allowed', { timeout: 540000 }, async (t) => {
  assert.ok(PROGRAM && fs.existsSync(PROGRAM), `OV_PROGRAM must name the built program (${PROGRAM})`);
  assert.ok(process.env.DISPLAY, 'runs under with-xvfb.sh --wm');

  const { work, dirs: home, log: hostLog } = privateHome('ov-clipboard-e2e-');
  let server;
  let browser;
  let page;
  let pageErrors = [];
  let step = 'start';

  const keepArtefacts = async () => {
    const { keep, report } = artefactKeeper(ARTIFACTS);
    await keep('ostrane-velloq.log', (f) => fs.copyFileSync(hostLog, f));
    await keep('viewer-state.json', async (f) => page && fs.writeFileSync(f, JSON.stringify({
      state: await page.evaluate(() => window.velloqViewer?.state),
      clipboard: await page.evaluate(() => window.velloqViewer?.clipboard?.state),
      pageErrors,
    }, null, 2)));
    await keep('devserver-output.txt', (f) => server && fs.writeFileSync(f, server.process.output));
    console.error(`# failed at: ${step}`);
    report();
  };

  const events = async (query) => (await server.control('GET', `events?${query}`)).json;
  const lastEvent = async () => (await events('since=0&kind=none')).last;
  const waitEvent = (since, query, limit, what) =>
    until(async () => (await events(`since=${since}&${query}`)).events[0], limit, `the server event: ${what}`);
  const viewer = () => page.evaluate(() => ({ ...window.velloqViewer.state, clip: window.velloqViewer.clipboard?.state }));
  const waitViewer = (cond, limit, what) => until(async () => {
    const s = await viewer();
    return cond(s) ? s : false;
  }, limit, `the viewer: ${what}`);
  const browserClipboard = () => page.evaluate(() => navigator.clipboard.readText());
  const browserCopyAndSend = (text) => page.evaluate(async (x) => {
    await navigator.clipboard.writeText(x);
    return window.velloqViewer.clipboard.send(true);
  }, text);

  // One attended session: a code, the viewer's request, Allow with or without copy and paste.
  const session = async (win, previousCode, withClipboard) => {
    const code = await until(async () => {
      const r = await server.control('GET', 'last-code');
      return r.status === 200 && !r.json.ended && r.json.code !== previousCode ? r.json.code : false;
    }, LONG, 'a support code');
    const since = await lastEvent();
    await page.goto(`${server.url}/?${new URLSearchParams({ email: TECHNICIAN, code })}`);
    await waitViewer((s) => s.phase === 'waiting-approval', MEDIUM, 'waiting for approval');
    await waitEvent(since, 'kind=send&method=VelloqRequested', MEDIUM, 'VelloqRequested');
    await waitWindow(hostLog, requestState, MEDIUM, 'the request with Allow enabled');
    if (withClipboard) {
      await clickControl(win, 'chkClipboard');
      await waitWindow(hostLog, (w) => w.checked.chkClipboard === true, MEDIUM, 'the copy-and-paste box checked');
    }
    await clickControl(win, 'btnAllow');
    const approve = await waitEvent(since, 'kind=invoke&method=ApproveVelloqV2', MEDIUM, 'ApproveVelloqV2');
    assert.equal(approve.args[2].clipboard, withClipboard, 'the copy-and-paste choice');
    await waitViewer((s) => s.channelsOpen.length === 4 && s.hostConfig, LONG, 'the session running');
    return code;
  };

  try {
    fs.rmSync(ARTIFACTS, { recursive: true, force: true });
    step = 'the dev server and the host start';
    server = await startServer();
    const host = start(PROGRAM, [], { env: { ...process.env, ...home, RC_SERVER: server.url } });
    const win = await until(async () => {
      const out = await xdo('search', '--all', '--onlyvisible', '--pid', host.pid, '--name', '^Ostrane Velloq$').catch(() => '');
      return out.trim().split('\n').filter(Boolean)[0];
    }, LONG, 'the host window');

    browser = await startBrowser();
    await browser.ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    ({ page, pageErrors } = browser);

    // ---- copy and paste denied: nothing moves either way
    step = 'a session with copy and paste denied';
    const code1 = await session(win, null, false);
    let s = await viewer();
    assert.equal(s.hostConfig.velloq.clipboard, false);
    await hostCopy('host secret');
    await sleep(1500);
    s = await viewer();
    assert.equal(s.clip.received, 0, 'no host text reached the viewer');
    assert.equal(await browserCopyAndSend('viewer text while denied'), false);
    // Even a viewer that sends regardless is not heard.
    await page.evaluate(() => window.velloqViewer.sendEnvelope('clipboard', 12, { Text: 'forced while denied' }));
    await sleep(1500);
    assert.equal(await hostPaste(), 'host secret');

    step = 'the denied session ends';
    await clickControl(win, 'btnEnd');
    await waitViewer((v) => v.phase === 'closed', MEDIUM, 'the session closed');
    await waitWindow(hostLog, idleState, MEDIUM, 'idle after the end');
    const watchersBefore = watchersIn(fs.readFileSync(hostLog, 'utf8'));
    await clickControl(win, 'btnStart');

    // ---- copy and paste allowed
    step = 'a session with copy and paste allowed';
    await session(win, code1, true);
    s = await viewer();
    assert.equal(s.hostConfig.velloq.clipboard, true);
    await until(() => watchersIn(fs.readFileSync(hostLog, 'utf8')) > watchersBefore, MEDIUM,
      'the host\'s clipboard watcher taking its starting point');

    step = 'xclip to the browser clipboard';
    const greeting = 'Grüße 😀 from the host';
    await hostCopy(greeting);
    await waitViewer((v) => v.clip.lastReceived === greeting, MEDIUM, 'the host text received');
    await until(async () => (await browserClipboard()) === greeting, MEDIUM, 'the host text on the browser clipboard');

    step = 'the browser clipboard to xclip -o';
    assert.equal(await browserCopyAndSend('from the browser ✓'), true);
    await until(async () => (await hostPaste()) === 'from the browser ✓', MEDIUM, 'the browser text pasted on the host');

    step = '1 MiB both ways';
    const big = Array.from({ length: 1 << 20 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
    await hostCopy(big);
    await waitViewer((v) => v.clip.received === 2, MEDIUM, 'the 1 MiB host text');
    assert.ok((await browserClipboard()) === big, 'the 1 MiB text on the browser clipboard');
    const bigBack = `${big.slice(0, -1)}!`;
    assert.equal(await browserCopyAndSend(bigBack), true);
    await until(async () => (await hostPaste()) === bigBack, MEDIUM, 'the 1 MiB browser text pasted on the host');

    step = 'the next host copy arrives, nothing echoed before it';
    const before = (await viewer()).clip.received;
    await sleep(1000);
    assert.equal((await viewer()).clip.received, before, 'the browser text came back');
    await hostCopy('the next host copy');
    await waitViewer((v) => v.clip.lastReceived === 'the next host copy', MEDIUM, 'the next host copy');
    assert.equal((await viewer()).clip.received, before + 1);

    step = 'the host closes';
    await clickControl(win, 'btnEnd');
    await waitViewer((v) => v.phase === 'closed', MEDIUM, 'the session closed');
    assert.equal(await hostPaste(), 'the next host copy');
    const log = fs.readFileSync(hostLog, 'utf8');
    assert.doesNotMatch(log, /clipboard (write|send):/);
    assert.deepEqual(pageErrors, []);

    step = 'the two sessions in the history: texts counted each way, never kept';
    const end = await viewer();
    const historyFile = path.join(home.XDG_STATE_HOME, 'ostrane-velloq', 'history.jsonl');
    const historyText = await until(() => {
      const text = fs.existsSync(historyFile) ? fs.readFileSync(historyFile, 'utf8') : '';
      return text.split('\n').filter(Boolean).length >= 2 ? text : null;
    }, MEDIUM, 'two session records');
    const records = historyText.trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(records.length, 2);
    assert.deepEqual(records.map((r) => r.allowed.clipboard), [false, true]);
    assert.deepEqual(records[0].clipboard, { textsToTechnician: 0, textsFromTechnician: 0, fileListsToTechnician: 0, fileListsFromTechnician: 0 });
    assert.deepEqual(records[1].clipboard, { textsToTechnician: end.clip.received, textsFromTechnician: end.clip.sent, fileListsToTechnician: 0, fileListsFromTechnician: 0 });
    assert.equal(end.clip.received, 3);
    for (const text of ['host secret', 'forced while denied', greeting, 'from the browser ✓', 'the next host copy']) {
      assert.ok(!historyText.includes(text), `"${text}" is not in the history`);
    }
  } catch (err) {
    await keepArtefacts();
    throw err;
  } finally {
    await browser?.close();
    await stopAll();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
