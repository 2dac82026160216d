#!/bin/bash
# Runs a command on a private headless KDE Plasma (KWin) Wayland desktop and stops everything it
# started afterwards.
#
#   with-kwin.sh [--size WxH] [--] command [args...]
#
#   --size WxH   the virtual output's size (default 1280x720)
#
# The desktop is a private D-Bus session bus, PipeWire and WirePlumber, KWin (kwin_wayland
# --virtual: a virtual framebuffer, no GPU needed, one output), and the desktop portal with
# XDG_CURRENT_DESKTOP=KDE and its KDE backend. The backend's dialogs are readable over the
# accessibility bus (Qt's AT-SPI bridge is on), so that a test robot can answer them. Every part
# gets a bounded wait until it answers; one that does not ends the script with its log. The
# command sees WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR of that desktop
# (DISPLAY is unset), OV_WAYLAND_LOGS naming the folder with the parts' logs and OV_KWIN=1; its
# exit status becomes the script's. The time the desktop took to come up is printed on stderr.
#
# KWin casts screens only while it composites with OpenGL, which its virtual output does only
# with a DRM render node: on a machine without one (no GPU, no DRM in the kernel) it composites
# with QPainter, also with KWIN_COMPOSE=O2, and the portal's KDE backend refuses every screen
# cast ("OpenGL compositing is required for screencasting"). Input and the dialogs work either way.
#
# Settings, portal permissions and caches live in a scratch folder, never in the user's home.
#
# The keyboard layout is US with the international AltGr level (AltGr+y types ü, AltGr+s ß), as
# on the GNOME test desktop: KWin reads it from its kxkbrc.

set -u

size=1280x720

usage() {
  echo "usage: with-kwin.sh [--size WxH] [--] command [args...]" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --size) [ $# -ge 2 ] || usage; size=$2; shift 2 ;;
    --size=*) size=${1#--size=}; shift ;;
    --) shift; break ;;
    -*) echo "with-kwin.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || usage
case "$size" in
  [0-9]*x[0-9]*) ;;
  *) echo "with-kwin.sh: --size needs WxH" >&2; exit 2 ;;
esac
width=${size%x*}
height=${size#*x}

for tool in dbus-daemon gdbus pipewire wireplumber pw-cli kwin_wayland; do
  if ! command -v "$tool" >/dev/null; then
    echo "with-kwin.sh: $tool is not installed (scripts/deps-debian13.txt lists it)" >&2
    exit 1
  fi
done
portal=/usr/libexec/xdg-desktop-portal
# Debian puts the KDE backend below the architecture's libexec folder.
portal_kde=
for candidate in /usr/libexec/xdg-desktop-portal-kde /usr/lib/*/libexec/xdg-desktop-portal-kde; do
  [ -x "$candidate" ] && portal_kde=$candidate && break
done
[ -n "$portal_kde" ] || portal_kde=/usr/libexec/xdg-desktop-portal-kde
for tool in "$portal" "$portal_kde"; do
  if [ ! -x "$tool" ]; then
    echo "with-kwin.sh: $tool is not installed (scripts/deps-debian13.txt lists it)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/with-kwin.XXXXXX") || exit 1
# Parts in the order they start; they are stopped in the reverse order.
pids=()
cmd_pid=
bus_pid=

desktop_script=with-kwin.sh
# shellcheck source=desktop_parts.sh
. "$(dirname "${BASH_SOURCE[0]}")/desktop_parts.sh"

# The processes other than this script whose environment names this desktop's runtime folder
# (read by the shell itself, so that the search never finds its own programs).
desktop_leftovers() {
  local dir pid entry
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    { [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ]; } && continue
    while IFS= read -r -d '' entry; do
      if [ "$entry" = "XDG_RUNTIME_DIR=$tmp/run" ]; then
        echo "$pid"
        break
      fi
    done 2>/dev/null <"$dir/environ"
  done
}

stop_desktop_leftovers() {
  local left i
  left=$(desktop_leftovers)
  [ -n "$left" ] || return 0
  kill $left 2>/dev/null
  for i in $(seq 1 40); do
    left=$(desktop_leftovers)
    [ -n "$left" ] || return 0
    sleep 0.05
  done
  kill -KILL $left 2>/dev/null
}

cleanup() {
  local i pid
  [ -n "$cmd_pid" ] && stop_pid "$cmd_pid"
  cmd_pid=
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${pids[$i]}"
  done
  pids=()
  [ -n "$bus_pid" ] && stop_pid "$bus_pid"
  bus_pid=
  # Services the bus started on demand (the portal's parts, the permission store, the
  # accessibility bus, gvfs) are not its children: the bus leaves them to the first process.
  # They are this desktop's by their runtime folder.
  stop_desktop_leftovers
  # The document portal (started on demand) mounts its file system in the runtime folder.
  if grep -q " $tmp/run/doc " /proc/self/mounts 2>/dev/null; then
    fusermount3 -u -z "$tmp/run/doc" 2>/dev/null || umount -l "$tmp/run/doc" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

started_ms=$(now_ms)

use_private_folders
export XDG_CURRENT_DESKTOP=KDE
export XDG_SESSION_TYPE=wayland
# Not KDE_FULL_SESSION: kwin_wayland 6.3 ends with a segmentation fault at once when it is set
# without the rest of a Plasma session.
# KWin gives its privileged protocols (screen casts, fake input) only to programs whose desktop
# entry names them, and finds the entries through Plasma's menu, as a Plasma session does.
export XDG_MENU_PREFIX=plasma-
export OV_WAYLAND_LOGS=$tmp/logs
export OV_KWIN=1
# Qt's accessibility bridge, always on: the portal's dialogs are read and answered over AT-SPI.
export QT_ACCESSIBILITY=1
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS NO_AT_BRIDGE
logs=$tmp/logs

cat >"$XDG_CONFIG_HOME/kxkbrc" <<CONF
[Layout]
LayoutList=us
VariantList=altgr-intl
Use=true
CONF
# No lock screen after idle time, no session restore, no notifications' sounds.
cat >"$XDG_CONFIG_HOME/kscreenlockerrc" <<CONF
[Daemon]
Autolock=false
LockOnResume=false
CONF

# The session bus.
dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/bus" \
  --print-address=3 3>"$tmp/bus-address" >"$logs/dbus.log" 2>&1 </dev/null &
bus_pid=$!
bus_ready() { alive "$bus_pid" && [ -s "$tmp/bus-address" ]; }
wait_for "the session bus" "$logs/dbus.log" 10 bus_ready
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$tmp/bus-address")
export DBUS_SESSION_BUS_ADDRESS
# KWin asks for the portal (its settings) as it starts, and the bus starts it then, before this
# script would: whatever the bus starts sees the desktop's display, and the KDE backend draws
# its dialogs through Qt Quick's software renderer (no GPU; KWin itself draws through its own
# QPainter backend and crashed with that renderer set for it).
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.UpdateActivationEnvironment \
  "{'WAYLAND_DISPLAY': 'wayland-0', 'QT_QPA_PLATFORM': 'wayland', 'QT_QUICK_BACKEND': 'software'}" \
  >/dev/null || { echo "with-kwin.sh: the session bus refused the activation environment" >&2; exit 1; }

# PipeWire and its session manager.
start_pipewire

# KWin with one virtual output; it serves the screen casts and the remote input the portal's KDE
# backend asks for (over its Wayland protocols and org.kde.KWin's EIS interface).
kwin_wayland --virtual --width "$width" --height "$height" --socket wayland-0 \
  --no-lockscreen >"$logs/kwin.log" 2>&1 </dev/null &
pids+=($!)
kwin_pid=$!
kwin_ready() {
  alive "$kwin_pid" && [ -S "$XDG_RUNTIME_DIR/wayland-0" ] && has_owner org.kde.KWin
}
wait_for "kwin_wayland" "$logs/kwin.log" 30 kwin_ready
export WAYLAND_DISPLAY=wayland-0

# The portal's KDE backend, then the portal itself, each unless the bus started it already.
start_unless_owned() {
  local name=$1 log=$2
  shift 2
  has_owner "$name" && return 0
  QT_QPA_PLATFORM=wayland QT_QUICK_BACKEND=software "$@" >"$log" 2>&1 </dev/null &
  pids+=($!)
}
portal_kde_ready() { has_owner org.freedesktop.impl.portal.desktop.kde; }
start_unless_owned org.freedesktop.impl.portal.desktop.kde "$logs/portal-kde.log" "$portal_kde"
wait_for "xdg-desktop-portal-kde" "$logs/portal-kde.log" 30 portal_kde_ready

portal_ready() {
  has_owner org.freedesktop.portal.Desktop &&
    gdbus introspect --session --dest org.freedesktop.portal.Desktop \
      --object-path /org/freedesktop/portal/desktop 2>/dev/null |
    grep -q org.freedesktop.portal.RemoteDesktop
}
start_unless_owned org.freedesktop.portal.Desktop "$logs/portal.log" "$portal"
wait_for "xdg-desktop-portal" "$logs/portal.log" 20 portal_ready

echo "with-kwin.sh: desktop up in $(($(now_ms) - started_ms)) ms" >&2

"$@" &
cmd_pid=$!
wait "$cmd_pid"
rc=$?
cmd_pid=
exit "$rc"
