#!/bin/bash
# Start-up of the real program on a private X server: the RC_SERVER warning, a background start
# without settings, one copy per display (the second asks the first for a code and exits without
# touching the first one's log), and closing the window.
#   program_startup_test.sh <path to ostrane-velloq>
# Runs under tests/support/with-xvfb.sh --wm.
set -u
prog=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/ov-startup.XXXXXX")
export TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data HOME=$work/home
mkdir -p "$TMPDIR" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
log=$XDG_RUNTIME_DIR/ostrane-velloq.log
failures=0
passed=0
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"; }
trap cleanup EXIT

check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok   - $what"; passed=$((passed + 1)); else echo "FAIL - $what"; failures=$((failures + 1)); fi
}

wait_for_window() {  # wait_for_window <pid> <name>: prints the window id
  local i id
  for i in $(seq 1 100); do
    id=$(xdotool search --all --onlyvisible --pid "$1" --name "$2" 2>/dev/null | head -n 1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

wait_exit() {  # wait_exit <pid> <seconds>: sets $status
  local i
  for i in $(seq 1 $(($2 * 10))); do
    if ! kill -0 "$1" 2>/dev/null; then wait "$1"; status=$?; return 0; fi
    sleep 0.1
  done
  return 1
}

# 1. An address that is not https: the warning box, then the end, no main window.
RC_SERVER=http://example.com "$prog" >"$work/out1" 2>"$work/err1" &
pid=$!; pids+=("$pid")
box=$(wait_for_window "$pid" "Ostrane Velloq")
check "the RC_SERVER warning is shown as a box" test -n "$box"
if [ -n "$box" ]; then
  xdotool windowactivate --sync "$box" key --clearmodifiers Return 2>/dev/null \
    || xdotool key --window "$box" Return
fi
check "the program ends once the warning is dismissed" wait_exit "$pid" 10
check "the warning text reaches stderr" grep -qx "RC_SERVER must be an https:// address." "$work/err1"
check "the exit status reports the failure" test "${status:-0}" -ne 0
check "the warning is logged" grep -q "RC_SERVER must be an https:// address." "$log"

# 2. A background start without the settings file ends at once and leaves the log alone.
echo "previous run" >"$log"
RC_SERVER=https://support.example.test "$prog" --background &
pid=$!; pids+=("$pid")
check "a background start without settings ends at once" wait_exit "$pid" 5
check "the log of an earlier run is untouched" grep -qx "previous run" "$log"

# 3. A normal start shows the window and logs its first line.
RC_SERVER=https://support.example.test "$prog" &
first=$!; pids+=("$first")
win=$(wait_for_window "$first" "^Ostrane Velloq$")
check "the main window appears" test -n "$win"
check "the first log line names version, server and mode" \
  grep -Eq "^[0-9-]{10} [0-9:.]{12} starting 1\.0\.214, server support\.example\.test, background false"$'\r'"$" "$log"

# 4. A second start on the same display asks the first for a code and exits at once.
lines_before=$(wc -l <"$log")
RC_SERVER=https://support.example.test "$prog" &
second=$!; pids+=("$second")
check "the second copy exits at once" wait_exit "$second" 5
check "the second copy exits quietly" test "${status:-1}" -eq 0
for i in $(seq 1 50); do grep -q "second instance asked for a code" "$log" && break; sleep 0.1; done
check "the first copy logs the request" grep -q "second instance asked for a code" "$log"
check "the first copy's log was not truncated" test "$(wc -l <"$log")" -ge "$lines_before"
check "the first copy is still running" kill -0 "$first"

# 5. Closing the window by its title bar ends the program (nothing installed, nothing running).
if [ -n "$win" ]; then xdotool windowclose "$win" 2>/dev/null || wmctrl -ic "$win"; fi
check "closing the window ends the program" wait_exit "$first" 10
check "the last log line is exit" grep -q " exit"$'\r'"$" "$log"

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
