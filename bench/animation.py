#!/usr/bin/env python3
"""An 800 x 600 animation at 30 frames a second for the comparison benchmark.

A colourful picture with soft gradients and a grid of lighter squares slides 8 pixels to the left
every frame, so the whole area changes in every frame. The same frames come every run: the picture
is computed, frame n shows it shifted by 8 n pixels (it repeats every 100 frames), and frames are
timed against the start, not the previous frame.

    python3 bench/animation.py [--geometry +X+Y] [--fps N]
"""

import argparse
import math
import time
import tkinter as tk

WIDTH, HEIGHT = 800, 600
STEP = 8


def picture():
    """A P6 image twice as wide as the window whose halves are equal (so the slide repeats)."""
    tw = 2 * WIDTH
    red = [int(90 + 80 * math.sin(2 * math.pi * x / WIDTH)) for x in range(tw)]
    green = [int(90 + 80 * math.sin(2 * math.pi * (y / HEIGHT + 0.3))) for y in range(HEIGHT)]
    blue = [int(100 + 70 * math.cos(4 * math.pi * x / WIDTH)) for x in range(tw)]
    light = [30 if (x // 40) % 2 else 0 for x in range(tw)]
    rows = []
    for y in range(HEIGHT):
        g = green[y]
        band = (y // 40) % 2
        row = bytearray(tw * 3)
        row[0::3] = bytes(min(255, r + (light[x] if band else 30 - light[x])) for x, r in enumerate(red))
        row[1::3] = bytes(min(255, g + (x + 2 * y) % 24) for x in range(tw))
        row[2::3] = bytes(blue)
        rows.append(bytes(row))
    return b'P6\n%d %d\n255\n' % (tw, HEIGHT) + b''.join(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--geometry', default='+1040+440')
    ap.add_argument('--fps', type=float, default=30.0)
    opts = ap.parse_args()

    root = tk.Tk(className='ov-bench-animation')
    root.title('ov-bench-animation')
    root.geometry(f'{WIDTH}x{HEIGHT}{opts.geometry}')
    root.resizable(False, False)
    canvas = tk.Canvas(root, width=WIDTH, height=HEIGHT, highlightthickness=0, borderwidth=0)
    canvas.pack()
    image = tk.PhotoImage(data=picture(), format='ppm')
    item = canvas.create_image(0, 0, image=image, anchor='nw')

    period = 1.0 / opts.fps
    start = time.monotonic()
    frame = 0

    def tick():
        # The frame the clock says is due; a late tick skips frames rather than bunching them.
        nonlocal frame
        frame = max(frame + 1, int((time.monotonic() - start) / period))
        canvas.coords(item, -((frame * STEP) % WIDTH), 0)
        due = start + (frame + 1) * period
        root.after(max(1, round((due - time.monotonic()) * 1000)), tick)

    root.after(int(period * 1000), tick)
    root.mainloop()


if __name__ == '__main__':
    main()
