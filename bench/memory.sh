#!/usr/bin/env bash
# The host's RSS, peak RSS, Pss, libraries and memory breakdown before a session and with one
# 1920 × 1080 session on a private Xvfb with the acknowledging viewer. Installs the packages of
# bench/deps.txt when missing and builds the program when there is none (OV_PROGRAM names
# another). Options go to bench/memory.mjs, e.g.
#   bench/memory.sh --flips 20 --out /tmp/memory.json
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/bench-common.sh"
bench_install_deps
bench_npm
bench_program
exec node "$root/bench/memory.mjs" "$@"
