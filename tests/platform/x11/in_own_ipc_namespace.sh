#!/bin/sh
# Runs a command in an IPC namespace of its own, so that the X server cannot see its shared
# memory. Exits 77 (test skipped) where a new namespace is not permitted.
unshare --ipc true 2>/dev/null || { echo "unshare --ipc is not permitted here"; exit 77; }
exec unshare --ipc "$@"
