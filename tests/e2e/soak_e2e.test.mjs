// One host process serves session after session (connect, stream, input, end, by turns of each
// ending the host survives) and gives back what each took: its threads and open descriptors
// return to where they were after the first session, and its resident memory grows by less than
// 20 MB. Runs under tests/support/with-xvfb.sh --wm.
//
//   node soak_e2e.test.mjs   with OV_PROGRAM, OV_X_PROBE, OV_SOURCE_DIR, OV_ARTIFACTS;
//                            OV_SOAK_SESSIONS sessions (default 10)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  Children, XScreen, setUpStage, newSession, endSession, afterEnding, ENDINGS, keepArtefacts,
  until, sleep, run, MEDIUM,
} from './harness.mjs';

const SESSIONS = Number(process.env.OV_SOAK_SESSIONS ?? 10);
// Growth of resident memory that counts as a leak.
const RSS_LIMIT_KIB = 20 * 1024;
// Threads and descriptors may be above the first session's level by this much: a hub connection
// of the last ending may still be closing (its socket and reader thread) when the figures are
// read, and the toolkit starts a worker thread of its own now and then. A leak per session shows
// as one or more per session, far above this.
const SLACK = { threads: 2, fds: 2 };

// The host's figures once they have held still for a second (threads of an ending wind down).
async function steadyFigures(host) {
  let last = host.figures();
  const end = Date.now() + MEDIUM;
  while (Date.now() < end) {
    await sleep(1000);
    const now = host.figures();
    if (now.threads === last.threads && now.fds === last.fds) return now;
    last = now;
  }
  return last;
}

test(`one host serves ${SESSIONS} sessions and gives back threads, descriptors and memory`, { timeout: 1800000 }, async (t) => {
  assert.ok(SESSIONS >= 2, 'OV_SOAK_SESSIONS is at least 2');
  const children = new Children();
  const x = new XScreen();
  let stage;
  const figures = [];
  try {
    stage = await setUpStage(children, x);
    for (let i = 0; i < SESSIONS; i++) {
      const ending = ENDINGS[i % ENDINGS.length];
      const viewer = await newSession(stage);
      // Stream: the screen changes and the frames keep coming; input: a click and a key.
      const framesBefore = await viewer.frames();
      await run('xsetroot', ['-solid', i % 2 ? '#304050' : '#405060'], { env: x.env });
      viewer.send({ cmd: 'input', x: 0.85, y: 0.85 });
      await viewer.wait('sent', MEDIUM, (e) => e.what === 'input' && e.ok);
      await until(async () => (await viewer.frames()) > framesBefore, MEDIUM, 'frames after the change', 200);
      await endSession(stage, ending);
      await afterEnding(stage, ending);
      if (i === 0 || i === SESSIONS - 1) {
        const f = await steadyFigures(stage.host);
        figures.push(f);
        t.diagnostic(`after session ${i + 1} (${ending.name}): ${f.threads} threads, ${f.fds} open descriptors, RSS ${(f.rssKiB / 1024).toFixed(1)} MiB`);
      } else {
        const f = stage.host.figures();
        t.diagnostic(`after session ${i + 1} (${ending.name}): ${f.threads} threads, ${f.fds} fds, RSS ${(f.rssKiB / 1024).toFixed(1)} MiB`);
      }
    }
    const [first, last] = figures;
    const grown = last.rssKiB - first.rssKiB;
    t.diagnostic(`RSS grew by ${(grown / 1024).toFixed(1)} MiB over ${SESSIONS - 1} sessions`);
    assert.ok(last.threads <= first.threads + SLACK.threads, `threads ${first.threads} -> ${last.threads}`);
    assert.ok(last.fds <= first.fds + SLACK.fds, `open descriptors ${first.fds} -> ${last.fds}`);
    assert.ok(grown < RSS_LIMIT_KIB, `RSS grew by ${grown} KiB`);
    assert.ok(stage.host.process.running(), 'the host still runs');
  } catch (err) {
    await keepArtefacts('soak', { ...stage, extra: { 'figures.json': JSON.stringify(figures, null, 2) } });
    throw err;
  } finally {
    await children.stopAll();
  }
});
