#!/usr/bin/env bash
# Builds transfer_bench with the bench preset and runs it: file-transfer throughput against the
# node-datachannel viewer, host memory per transfer, the refusal of a 4 GiB sparse file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target transfer_bench -j"${JOBS:-2}"
exec build/bench/bench/transfer_bench --source "$root" "$@"
