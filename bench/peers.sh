#!/usr/bin/env bash
# The host against Debian's x11vnc and x0vncserver (viewed through noVNC in headless Chromium) on
# a 1920 x 1080 Xvfb: idle, typing and an animation, two runs; % of one core, CPU per frame sent,
# Rss and Pss before and with a session, bytes per second, the goals, and the host's memory
# breakdown.
# Installs the packages of bench/deps.txt when missing and builds the program when there is none
# (OV_PROGRAM names another). Options go to bench/peers.mjs, e.g.
#   bench/peers.sh --runs 1 --out /tmp/peers.json
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/bench-common.sh"
bench_install_deps
bench_npm
bench_program
exec node "$root/bench/peers.mjs" "$@"
