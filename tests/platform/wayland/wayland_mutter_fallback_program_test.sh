#!/bin/bash
# The real program on a Wayland session whose bus names mutter's remote desktop, but one it cannot
# use (tests/support/mutter_refuses.py): it logs the way it takes to the desktop and why.
#   wayland_mutter_fallback_program_test.sh <ostrane-velloq> <mutter_refuses.py>
# Runs on a private session bus that starts nothing on demand (dbus-run-session with
# tests/support/private-bus.conf), under tests/support/with-xvfb.sh for the program's window.
set -u
prog=$1
fixture=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../support/no_skips.sh"
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -n "${DISPLAY:-}" ] ||
  skip_or_fail "needs a private session bus and an X display"
work=$(mktemp -d "${TMPDIR:-/tmp}/ov-mutter-fallback.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null && wait "$p" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0

# wait_line <file> <fixed text> <seconds>
wait_line() {
  local i
  for i in $(seq 1 $(($3 * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# one_case <name> <fixture mode or -> <the route line the log must show>
one_case() {
  local name=$1 mode=$2 want=$3 dir=$work/$1 fixture_pid= prog_pid
  mkdir -p "$dir/run" "$dir/tmp" "$dir/home" "$dir/data" "$dir/config"
  chmod 700 "$dir/run"
  if [ "$mode" != - ]; then
    /usr/bin/python3 "$fixture" "$mode" >"$dir/fixture.out" 2>&1 &
    fixture_pid=$!
    pids+=("$fixture_pid")
    if ! wait_line "$dir/fixture.out" ready 20; then
      echo "FAIL - $name: the fixture did not come up: $(cat "$dir/fixture.out")"
      failures=$((failures + 1))
      return
    fi
  fi
  env -u OV_DESKTOP XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-0 \
    XDG_RUNTIME_DIR="$dir/run" TMPDIR="$dir/tmp" HOME="$dir/home" XDG_DATA_HOME="$dir/data" \
    XDG_CONFIG_HOME="$dir/config" RC_SERVER=http://127.0.0.1:9 "$prog" >"$dir/out" 2>&1 &
  prog_pid=$!
  pids+=("$prog_pid")
  local log
  for log in "$dir/run/ostrane-velloq.log" "$dir/tmp/ostrane-velloq.log"; do
    wait_line "$log" "desktop: wayland through " 20 && break
  done
  if grep -qxF -- "$want" <(sed -e 's/^[0-9-]* [0-9:.]* //' -e 's/\r$//' "$log" 2>/dev/null); then
    echo "ok   - $name: $want"
  else
    echo "FAIL - $name: the log has no line \"$want\"; its desktop lines:"
    grep "desktop" "$log" 2>/dev/null | sed 's/^/       /'
    tail -n 5 "$dir/out" | sed 's/^/       /'
    failures=$((failures + 1))
  fi
  kill "$prog_pid" 2>/dev/null && wait "$prog_pid" 2>/dev/null
  if [ -n "$fixture_pid" ]; then
    # Asked for the version, and never for a session before any technician came.
    if [ "$mode" = version0 ] && ! grep -qx "call Get Version" "$dir/fixture.out"; then
      echo "FAIL - $name: the version was not asked"
      failures=$((failures + 1))
    fi
    if grep -qx "call CreateSession" "$dir/fixture.out"; then
      echo "FAIL - $name: a session was asked for before any technician"
      failures=$((failures + 1))
    fi
    kill "$fixture_pid" 2>/dev/null && wait "$fixture_pid" 2>/dev/null
  fi
}

# The route line ends with the versions found: the fixture serves no screen cast, and no portal
# runs on its bus.
rest="no mutter screen cast, no portal remote desktop, no portal screen cast"
one_case "no remote desktop" - \
  "desktop: wayland through the desktop portal: nobody on the session bus owns org.gnome.Mutter.RemoteDesktop (found: no mutter remote desktop, $rest)"
one_case "version 0" version0 \
  "desktop: wayland through the desktop portal: mutter's remote desktop has version 0; this program needs 1 or later (found: mutter remote desktop version 0, $rest)"
one_case "usable version" refuse \
  "desktop: wayland through mutter's remote desktop: org.gnome.Mutter.RemoteDesktop is on the session bus (found: mutter remote desktop version 1, $rest)"
[ "$failures" = 0 ]
