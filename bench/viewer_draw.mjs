// The viewer page's drawing path alone, in headless Chromium with the page's own modules: a
// 1920 × 1080 picture in 17 JPEG strips of 64 rows (as a whole repaint arrives) decoded and drawn
// by each way the page can, many times over, without a host or a network. Prints per way the
// time from the strips handed over to all drawn (p50 / p95), and the time from the last strip
// handed over when the others were decoded while they arrived (the page's share of a change).
//
//   node bench/viewer_draw.mjs [--rounds 40]
import http from 'node:http';
import { startBrowser } from '../tests/e2e/harness.mjs';
import { loadavg, machine } from './common.mjs';

const rounds = Number(process.argv[process.argv.indexOf('--rounds') + 1] || 40);

// Runs in the page.
async function measureInPage(rounds) {
  const W = 1920;
  const H = 1080;
  const STRIP = 64;
  // Rounds not counted: the first decodes of a kind start their decoders.
  const WARM = 10;
  // A picture like a desktop: gradients, text-like noise, a photo-like area.
  const src = new OffscreenCanvas(W, H);
  const g = src.getContext('2d');
  const grad = g.createLinearGradient(0, 0, W, H);
  grad.addColorStop(0, '#204060');
  grad.addColorStop(1, '#a0c0e0');
  g.fillStyle = grad;
  g.fillRect(0, 0, W, H);
  g.fillStyle = '#fff';
  g.fillRect(100, 100, 900, 800);
  g.fillStyle = '#222';
  g.font = '13px monospace';
  for (let y = 120; y < 880; y += 15) g.fillText('line 0042 the quick brown fox jumps over the lazy dog 0123456789 abc', 110, y);
  const img = g.getImageData(1100, 100, 700, 700);
  for (let i = 0; i < img.data.length; i += 4) {
    img.data[i] = (i * 7) % 255;
    img.data[i + 1] = (i >> 9) % 255;
    img.data[i + 2] = ((i >> 3) ^ (i >> 11)) % 255;
  }
  g.putImageData(img, 1100, 100);
  const strips = [];
  for (let y = 0; y < H; y += STRIP) {
    const h = Math.min(STRIP, H - y);
    const c = new OffscreenCanvas(W, h);
    c.getContext('2d').drawImage(src, 0, y, W, h, 0, 0, W, h);
    const blob = await c.convertToBlob({ type: 'image/jpeg', quality: 0.7 });
    strips.push({ y, h, bytes: new Uint8Array(await blob.arrayBuffer()) });
  }
  const ways = {
    'createImageBitmap(Blob)': (b) => createImageBitmap(new Blob([b], { type: 'image/jpeg' })),
    'createImageBitmap(Blob), no conversions': (b) => createImageBitmap(new Blob([b], { type: 'image/jpeg' }),
      { premultiplyAlpha: 'none', colorSpaceConversion: 'none' }),
    ImageDecoder: async (b) => {
      const d = new ImageDecoder({ data: b, type: 'image/jpeg' });
      try {
        return (await d.decode()).image;
      } finally {
        d.close();
      }
    },
  };
  const canvases = {
    'opaque canvas': document.createElement('canvas').getContext('2d', { alpha: false }),
    'alpha canvas': document.createElement('canvas').getContext('2d'),
  };
  for (const ctx of Object.values(canvases)) {
    ctx.canvas.width = W;
    ctx.canvas.height = H;
  }
  const pct = (a, q) => [...a].sort((x, y) => x - y)[Math.max(0, Math.ceil(q * a.length) - 1)];
  const out = [];
  for (const [way, decode] of Object.entries(ways)) {
    if (way === 'ImageDecoder' && typeof ImageDecoder !== 'function') continue;
    for (const [cname, ctx] of Object.entries(canvases)) {
      const whole = [];
      const last = [];
      const handover = []; // the page's own thread, handing the 17 strips to the decoder
      for (let r = 0; r < rounds + WARM; r++) {
        // All strips at once, all drawn.
        let t0 = performance.now();
        const pending = strips.map((s) => decode(s.bytes.slice()));
        const handed = performance.now() - t0;
        const pics = await Promise.all(pending);
        pics.forEach((p, i) => {
          ctx.drawImage(p, 0, strips[i].y, W, strips[i].h);
          p.close();
        });
        ctx.getImageData(1800, 900, 1, 1);
        const t1 = performance.now();
        // The others decoded already; the last one handed over, then all drawn.
        const early = await Promise.all(strips.slice(0, -1).map((s) => decode(s.bytes.slice())));
        const t2 = performance.now();
        const final = await decode(strips.at(-1).bytes.slice());
        [...early, final].forEach((p, i) => {
          ctx.drawImage(p, 0, strips[i].y, W, strips[i].h);
          p.close();
        });
        ctx.getImageData(1800, 900, 1, 1);
        const t3 = performance.now();
        if (r >= WARM) {
          handover.push(handed);
          whole.push(t1 - t0);
          last.push(t3 - t2);
        }
      }
      out.push({ way, canvas: cname, whole: [pct(whole, 0.5), pct(whole, 0.95)], last: [pct(last, 0.5), pct(last, 0.95)], handover: [pct(handover, 0.5), pct(handover, 0.95)] });
      if (way !== 'createImageBitmap(Blob)') continue;
      // The parts of the last figure: one strip's decoding, and the drawing of all.
      const one = [];
      const draw = [];
      const blit = [];
      const back = new OffscreenCanvas(W, H);
      back.getContext('2d', { alpha: false }).fillRect(0, 0, W, H);
      for (let r = 0; r < rounds; r++) {
        const pics = await Promise.all(strips.map((s) => decode(s.bytes.slice())));
        let t = performance.now();
        pics.forEach((p, i) => ctx.drawImage(p, 0, strips[i].y, W, strips[i].h));
        ctx.getImageData(1800, 900, 1, 1);
        draw.push(performance.now() - t);
        pics.forEach((p) => p.close());
        t = performance.now();
        (await decode(strips.at(-1).bytes.slice())).close();
        one.push(performance.now() - t);
        t = performance.now();
        ctx.drawImage(back, 0, 0);
        ctx.getImageData(1800, 900, 1, 1);
        blit.push(performance.now() - t);
      }
      out.push({ way: `  one strip decoded | ${pct(one, 0.5).toFixed(1)} / ${pct(one, 0.95).toFixed(1)}; 17 strips drawn | ${pct(draw, 0.5).toFixed(1)} / ${pct(draw, 0.95).toFixed(1)}; one whole-picture copy`, canvas: cname, whole: [pct(blit, 0.5), pct(blit, 0.95)], last: [NaN, NaN] });
    }
  }
  return { bytes: strips.reduce((s, x) => s + x.bytes.length, 0), out };
}

const m = machine();
console.log(`machine: ${m.nproc} CPUs, ${m.cpu}; load average ${loadavg()}`);
// An empty page on 127.0.0.1, a secure context as the viewer's own page is (ImageDecoder is
// offered only there).
const server = http.createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>drawing</title>');
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const browser = await startBrowser();
try {
  await browser.page.goto(`http://127.0.0.1:${server.address().port}/`);
  const r = await browser.page.evaluate(measureInPage, rounds);
  console.log(`17 strips of 1920 × 64, ${(r.bytes / 1024).toFixed(0)} KiB of JPEG, ${rounds} rounds (ms, p50 / p95):`);
  console.log('| decoding | canvas | all strips to drawn | the last strip to all drawn | handing the strips over (page thread) |');
  console.log('|---|---|---|---|---|');
  for (const o of r.out) {
    console.log(`| ${o.way} | ${o.canvas} | ${o.whole.map((v) => v.toFixed(1)).join(' / ')} | ${o.last.map((v) => v.toFixed(1)).join(' / ')} | `
      + `${o.handover ? o.handover.map((v) => v.toFixed(2)).join(' / ') : ''} |`);
  }
  console.log(`load average ${loadavg()}`);
} finally {
  await browser.close();
  server.close();
}
