#!/usr/bin/env python3
"""Sets the root window's colour on command, for the latency benchmark, without a new process per
change. Reads lines "RRGGBB" on stdin; for each sets the root window's background, clears it and
waits for the X server to have done so, then prints "T0 T1": the wall clock (ms since the epoch,
the clock Date.now() reads) before the request and after the server's answer.

    python3 bench/flipper.py
"""

import ctypes
import os
import sys
import time


def main():
    xlib = ctypes.CDLL('libX11.so.6')
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
    xlib.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

    dpy = xlib.XOpenDisplay(os.environ.get('DISPLAY', '').encode())
    if not dpy:
        sys.exit('flipper: cannot open the display')
    root = xlib.XDefaultRootWindow(dpy)
    # A 24-bit TrueColor screen (Xvfb's -screen WxHx24): the pixel value is 0xRRGGBB.
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        pixel = int(line, 16)
        t0 = time.time() * 1000
        xlib.XSetWindowBackground(dpy, root, pixel)
        xlib.XClearWindow(dpy, root)
        xlib.XSync(dpy, 0)
        t1 = time.time() * 1000
        print(f'{t0:.3f} {t1:.3f}', flush=True)


if __name__ == '__main__':
    main()
