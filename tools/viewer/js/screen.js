// Paints the host's screen stream: a frame start, image rectangles and a frame
// end per frame. Frames are painted whole and in order; each painted frame is
// acknowledged (the host holds at most two frames unacknowledged). A frame
// that is cut off by the next frame start is dropped without acknowledgement:
// the host gives its credit back by itself in that case.

import { parseScreenMessage, ENCODING_JPEG } from './protocol.js';

const now = () => performance.now();

export class ScreenPainter {
  // hooks: decode(bytes) -> Promise<image>; draw(image, x, y, w, h);
  // resize(w, h); ack(seq); onFrame(info); onError(text)
  constructor(hooks) {
    this.hooks = hooks;
    this.current = null;
    this.chain = Promise.resolve();
    this.width = 0;
    this.height = 0;
    this.framesPainted = 0;
    this.framesDropped = 0;
    this.lastSeq = 0;
  }

  error(text) {
    this.hooks.onError?.(text);
  }

  handle(data) {
    const m = parseScreenMessage(data);
    switch (m.kind) {
      case 'start':
        if (this.current) this.abandon(this.current);
        if (m.width === 0 || m.height === 0 || m.width > 32768 || m.height > 32768) {
          this.error(`frame ${m.seq}: bad size ${m.width}x${m.height}`);
          this.current = null;
          return;
        }
        this.current = { seq: m.seq, width: m.width, height: m.height, parts: [], rects: 0, bad: false, startedAt: now(), endedAt: 0 };
        return;
      case 'rect': {
        const f = this.current;
        if (!f || f.seq !== m.seq) return; // a rectangle of a frame we are not painting
        if (m.encoding !== ENCODING_JPEG || m.width === 0 || m.height === 0
          || m.x + m.width > f.width || m.y + m.height > f.height) {
          f.bad = true;
          this.error(`frame ${m.seq}: bad rectangle ${m.x},${m.y} ${m.width}x${m.height} encoding ${m.encoding}`);
          return;
        }
        f.rects++;
        const { x, y, width, height } = m;
        // The image bytes are copied: the decoder may outlive the message buffer.
        f.parts.push(this.hooks.decode(m.image.slice()).then(
          (img) => ({ img, x, y, width, height }),
          (err) => ({ err }),
        ));
        return;
      }
      case 'end': {
        const f = this.current;
        if (!f || f.seq !== m.seq) return;
        f.endedAt = now();
        this.current = null;
        this.chain = this.chain.then(() => this.paint(f)).catch((err) => this.error(`paint: ${err?.message ?? err}`));
        return;
      }
      default:
        this.error(`screen message: ${m.reason}`);
    }
  }

  async paint(f) {
    const parts = await Promise.all(f.parts);
    if (f.width !== this.width || f.height !== this.height) {
      this.width = f.width;
      this.height = f.height;
      this.hooks.resize(f.width, f.height);
    }
    let failed = 0;
    for (const p of parts) {
      if (p.err) {
        failed++;
        continue;
      }
      this.hooks.draw(p.img, p.x, p.y, p.width, p.height);
      p.img.close?.();
    }
    if (failed) this.error(`frame ${f.seq}: ${failed} rectangle(s) could not be decoded`);
    this.framesPainted++;
    this.lastSeq = f.seq;
    this.hooks.ack(f.seq);
    // From the frame's end arriving to its last rectangle drawn: the page's own share of a
    // change's way to the screen (decoding, waiting for the frames before it, drawing).
    // From the frame's start arriving, the same with the handling of its rectangles.
    const drawnAt = now();
    this.hooks.onFrame?.({
      seq: f.seq, width: f.width, height: f.height, rects: f.rects, failed, bad: f.bad,
      drawnMs: drawnAt - f.endedAt, drawnFromStartMs: drawnAt - f.startedAt,
    });
  }

  abandon(f) {
    this.framesDropped++;
    Promise.all(f.parts).then((parts) => parts.forEach((p) => p.img?.close?.()));
  }

  // Waits until every frame ended so far has been painted.
  idle() {
    return this.chain;
  }
}
