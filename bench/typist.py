#!/usr/bin/env python3
"""Types a line and Return into the focused window every 50 ms, through the XTEST extension.

A line is "line NNNN the quick brown fox jumps over the lazy dog": lower-case letters, digits and
spaces, which need no modifier on any common layout. The pace is kept against the start (a late
line is typed at once, the next ones keep the schedule), and every line's key events go out
together, so the window sees a whole line at a time. xdotool waits for the server after every key
and cannot keep this pace on a busy machine.

    python3 bench/typist.py [--interval-ms 50] [--seconds N]
"""

import argparse
import ctypes
import os
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--interval-ms', type=float, default=50.0)
    ap.add_argument('--seconds', type=float, default=0.0, help='0: until stopped')
    opts = ap.parse_args()

    xlib = ctypes.CDLL('libX11.so.6')
    xtst = ctypes.CDLL('libXtst.so.6')
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XStringToKeysym.restype = ctypes.c_ulong
    xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
    xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
    xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

    dpy = xlib.XOpenDisplay(os.environ.get('DISPLAY', '').encode())
    if not dpy:
        sys.exit('typist: cannot open the display')

    names = {' ': 'space', '\n': 'Return'}
    codes = {}

    def code(ch):
        if ch not in codes:
            kc = xlib.XKeysymToKeycode(dpy, xlib.XStringToKeysym(names.get(ch, ch).encode()))
            if not kc:
                sys.exit(f'typist: no key for {ch!r}')
            codes[ch] = kc
        return codes[ch]

    period = opts.interval_ms / 1000.0
    start = time.monotonic()
    n = 0
    while opts.seconds <= 0 or time.monotonic() - start < opts.seconds:
        for ch in f'line {n % 10000:04d} the quick brown fox jumps over the lazy dog\n':
            kc = code(ch)
            xtst.XTestFakeKeyEvent(dpy, kc, 1, 0)
            xtst.XTestFakeKeyEvent(dpy, kc, 0, 0)
        xlib.XSync(dpy, 0)
        n += 1
        delay = start + n * period - time.monotonic()
        if delay > 0:
            time.sleep(delay)


if __name__ == '__main__':
    main()
