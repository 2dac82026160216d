#!/bin/sh
# Runs a command in an IPC namespace of its own, so that the X server cannot see its shared
# memory. Skips (77) where a new namespace is not permitted, or fails there under CI.
. "$(dirname "$0")/../../support/no_skips.sh"
unshare --ipc true 2>/dev/null || skip_or_fail "unshare --ipc is not permitted here"
exec unshare --ipc "$@"
