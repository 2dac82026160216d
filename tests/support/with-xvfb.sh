#!/bin/bash
# Runs a command against a private Xvfb server and stops everything it started afterwards.
#
#   with-xvfb.sh [--wm] [--dpi N] [--screen WxHxD] [--] command [args...]
#
#   --wm           also run a window manager (openbox) and wait until it manages the screen
#   --dpi N        the screen's resolution and the Xft.dpi resource (default 96)
#   --screen WxHxD size and depth of screen 0 (default 1280x1024x24)
#
# Xvfb picks a free display number itself (-displayfd), so several copies can run at once. The
# command sees DISPLAY; its exit status becomes the script's. The server and the window manager
# are stopped on every way out, also when the script is interrupted or terminated.

set -u

wm=0
dpi=96
screen=1280x1024x24

usage() {
  echo "usage: with-xvfb.sh [--wm] [--dpi N] [--screen WxHxD] [--] command [args...]" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --wm) wm=1; shift ;;
    --dpi) [ $# -ge 2 ] || usage; dpi=$2; shift 2 ;;
    --dpi=*) dpi=${1#--dpi=}; shift ;;
    --screen) [ $# -ge 2 ] || usage; screen=$2; shift 2 ;;
    --screen=*) screen=${1#--screen=}; shift ;;
    --) shift; break ;;
    -*) echo "with-xvfb.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || usage
case "$dpi" in '' | *[!0-9]*) echo "with-xvfb.sh: --dpi needs a number" >&2; exit 2 ;; esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/with-xvfb.XXXXXX") || exit 1
xvfb_pid=
wm_pid=
cmd_pid=

cleanup() {
  local pid
  for pid in $cmd_pid $wm_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null
  done
  for pid in $cmd_pid $wm_pid $xvfb_pid; do
    wait "$pid" 2>/dev/null
  done
  cmd_pid= wm_pid= xvfb_pid=
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to about ten seconds for a condition given as a command.
wait_for() {
  local i
  for i in $(seq 1 200); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

display_ready() {
  kill -0 "$xvfb_pid" 2>/dev/null || return 1
  [ -s "$tmp/display" ] && [ "$(tail -c 1 "$tmp/display")" = "" ]
}

Xvfb -displayfd 3 -screen 0 "$screen" -dpi "$dpi" -nolisten tcp -noreset \
  3>"$tmp/display" 2>"$tmp/xvfb.log" </dev/null &
xvfb_pid=$!
if ! wait_for display_ready; then
  echo "with-xvfb.sh: Xvfb did not start:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
DISPLAY=":$(head -n 1 "$tmp/display")"
export DISPLAY
unset WAYLAND_DISPLAY
# The program picks its desktop backend from the session type.
export XDG_SESSION_TYPE=x11

# GTK and others take the font resolution from this resource.
echo "Xft.dpi: $dpi" | xrdb -nocpp -merge 2>/dev/null

if [ "$wm" = 1 ]; then
  openbox --sm-disable >"$tmp/wm.log" 2>&1 </dev/null &
  wm_pid=$!
  wm_ready() {
    kill -0 "$wm_pid" 2>/dev/null || return 1
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
  }
  if ! wait_for wm_ready; then
    echo "with-xvfb.sh: the window manager did not start:" >&2
    cat "$tmp/wm.log" >&2
    exit 1
  fi
fi

"$@" &
cmd_pid=$!
wait "$cmd_pid"
rc=$?
cmd_pid=
exit "$rc"
