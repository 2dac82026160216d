#!/usr/bin/env bash
# How often each thread of the host wakes with one idle session open, and its % of one core.
# Installs the packages of bench/deps.txt when missing and builds the program when there is none
# (OV_PROGRAM names another). Options go to bench/wakeups.mjs, e.g.
#   bench/wakeups.sh --seconds 10 --samples 30
#   bench/wakeups.sh --wayland --samples 30     # on the headless GNOME desktop of with-wayland.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/bench-common.sh"
bench_install_deps
bench_npm
bench_program
if [[ "${1:-}" == --wayland ]]; then
  shift
  exec "$root/tests/support/with-wayland.sh" --size 1920x1080 -- \
    node "$root/bench/wakeups.mjs" --desktop wayland "$@"
fi
exec node "$root/bench/wakeups.mjs" "$@"
