#!/usr/bin/env bash
# From a change on the screen to the change painted in the viewer page in headless Chromium:
# p50, p95 and max over 60 colour flips of the root window on a 1920 x 1080 Xvfb. Installs the
# packages of bench/deps.txt when missing and builds the program when there is none (OV_PROGRAM
# names another). Options go to bench/latency.mjs, e.g.
#   bench/latency.sh --changes 60 --seed 18
#   bench/latency.sh --servers host,x0vncserver,x11vnc    # side by side, the peers through noVNC
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/bench-common.sh"
bench_install_deps
bench_npm
bench_program
exec node "$root/bench/latency.mjs" "$@"
