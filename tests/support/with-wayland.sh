#!/bin/bash
# Runs a command on a private headless GNOME Wayland desktop and stops everything it started
# afterwards.
#
#   with-wayland.sh [--size WxH] [--xwayland] [--shell] [--] command [args...]
#
#   --size WxH   the virtual monitor's size (default 1280x720)
#   --xwayland   mutter runs Xwayland beside its Wayland display, as a GNOME session does: the
#                command also sees OV_XWAYLAND_DISPLAY (e.g. ":0") and OV_XWAYLAND_XAUTHORITY
#                (the cookie file mutter made; Xwayland refuses clients without it). DISPLAY
#                stays unset.
#   --shell      gnome-shell (headless) instead of plain mutter, with its lock screen: the shell
#                serves org.gnome.ScreenSaver's interface (Lock, GetActive, ActiveChanged) under
#                the name org.gnome.Shell.ScreenShield. It enables the lock screen only where a
#                display manager answers on the system bus, so a private system bus
#                (DBUS_SYSTEM_BUS_ADDRESS) carries a stand-in for GDM (display_manager_standin.py).
#                No desktop portal runs then. The command sees OV_WAYLAND_SHELL=1.
#
# The desktop is a private D-Bus session bus, PipeWire and WirePlumber, mutter (headless, Wayland
# only, one virtual monitor) and the desktop portal with its GNOME backend. Every part gets a
# bounded wait until it answers; one that does not ends the script with its log. The command sees
# WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR of that desktop (DISPLAY is
# unset) and OV_WAYLAND_LOGS naming the folder with the parts' logs; its exit status becomes
# the script's. The time the desktop took to come up is printed on stderr.
#
# Settings, portal permissions and caches live in a scratch folder, never in the user's home.
#
# The keyboard layout is US with the international AltGr level (AltGr+y types ü, AltGr+s ß,
# AltGr+5 €), so that text beyond ASCII can be typed while every key keeps its US meaning. Mutter
# on its own always asks for the layout named "us"; a private XKB folder gives that name this
# layout.

set -u

size=1280x720
xwayland=0
shell=0

usage() {
  echo "usage: with-wayland.sh [--size WxH] [--xwayland] [--shell] [--] command [args...]" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --size) [ $# -ge 2 ] || usage; size=$2; shift 2 ;;
    --size=*) size=${1#--size=}; shift ;;
    --xwayland) xwayland=1; shift ;;
    --shell) shell=1; shift ;;
    --) shift; break ;;
    -*) echo "with-wayland.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || usage
case "$size" in
  [0-9]*x[0-9]*) ;;
  *) echo "with-wayland.sh: --size needs WxH" >&2; exit 2 ;;
esac

for tool in dbus-daemon gdbus pipewire wireplumber pw-cli mutter; do
  if ! command -v "$tool" >/dev/null; then
    echo "with-wayland.sh: $tool is not installed (scripts/setup installs it)" >&2
    exit 1
  fi
done
portal=/usr/libexec/xdg-desktop-portal
portal_gnome=/usr/libexec/xdg-desktop-portal-gnome
for tool in "$portal" "$portal_gnome"; do
  if [ ! -x "$tool" ]; then
    echo "with-wayland.sh: $tool is not installed (scripts/setup installs it)" >&2
    exit 1
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/with-wayland.XXXXXX") || exit 1
# Parts in the order they start; they are stopped in the reverse order.
pids=()
cmd_pid=
bus_pid=

desktop_script=with-wayland.sh
# shellcheck source=desktop_parts.sh
. "$(dirname "${BASH_SOURCE[0]}")/desktop_parts.sh"

cleanup() {
  local i pid
  [ -n "$cmd_pid" ] && stop_pid "$cmd_pid"
  cmd_pid=
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${pids[$i]}"
  done
  pids=()
  if [ -n "$bus_pid" ]; then
    # Services the bus started on demand (permission store, document portal) are its children.
    for pid in $(pgrep -P "$bus_pid" 2>/dev/null); do
      kill "$pid" 2>/dev/null
    done
    stop_pid "$bus_pid"
    bus_pid=
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

started_ms=$(now_ms)

use_private_folders
export XDG_CURRENT_DESKTOP=GNOME
export XDG_SESSION_TYPE=wayland
export GSETTINGS_BACKEND=keyfile
export NO_AT_BRIDGE=1
export OV_WAYLAND_LOGS=$tmp/logs
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
logs=$tmp/logs

# The "us" layout with the international AltGr level as its default: the system's file with the
# default moved. XKB looks in $XDG_CONFIG_HOME/xkb before the system's folder.
xkb_us=/usr/share/X11/xkb/symbols/us
if [ -r "$xkb_us" ] && grep -q '^xkb_symbols "altgr-intl"' "$xkb_us"; then
  mkdir -p "$XDG_CONFIG_HOME/xkb/symbols"
  sed -e 's/^default \(partial.*\)$/\1/' \
    -e 's/^xkb_symbols "altgr-intl"/default &/' \
    "$xkb_us" >"$XDG_CONFIG_HOME/xkb/symbols/us"
else
  echo "with-wayland.sh: no US international layout in $xkb_us; the layout stays plain US" >&2
fi

# The session bus.
dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/bus" \
  --print-address=3 3>"$tmp/bus-address" >"$logs/dbus.log" 2>&1 </dev/null &
bus_pid=$!
bus_ready() { alive "$bus_pid" && [ -s "$tmp/bus-address" ]; }
wait_for "the session bus" "$logs/dbus.log" 10 bus_ready
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$tmp/bus-address")
export DBUS_SESSION_BUS_ADDRESS

# PipeWire and its session manager.
start_pipewire

# With the shell: a system bus of our own, and on it the display manager the shell asks before it
# enables its lock screen.
compositor=mutter
if [ "$shell" = 1 ]; then
  if ! command -v gnome-shell >/dev/null; then
    echo "with-wayland.sh: gnome-shell is not installed (scripts/setup installs it)" >&2
    exit 1
  fi
  compositor=gnome-shell
  export OV_WAYLAND_SHELL=1
  # The shell offers its lock screen only where systemd keeps its seats (/run/systemd/seats); a
  # root whose /run is a fresh one of its own (the Debian 13 root) gets the folder.
  if [ ! -e /run/systemd/seats ] && [ -w /run ]; then
    mkdir -p /run/systemd/seats
  fi
  cat >"$tmp/system-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$XDG_RUNTIME_DIR/system-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$tmp/system-bus.conf" --nofork >"$logs/system-bus.log" 2>&1 </dev/null &
  pids+=($!)
  system_bus_pid=$!
  system_bus_ready() { alive "$system_bus_pid" && [ -S "$XDG_RUNTIME_DIR/system-bus" ]; }
  wait_for "the system bus" "$logs/system-bus.log" 10 system_bus_ready
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/system-bus
  /usr/bin/python3 "$(dirname "$0")/display_manager_standin.py" >"$logs/display-manager.log" 2>&1 </dev/null &
  pids+=($!)
  standin_pid=$!
  standin_ready() { alive "$standin_pid" && grep -q '^ready$' "$logs/display-manager.log"; }
  wait_for "the display manager's stand-in" "$logs/display-manager.log" 10 standin_ready
fi

# The compositor with one virtual monitor; it also serves the screen-cast and remote-desktop
# interfaces the portal's GNOME backend uses.
x11_option=--no-x11
[ "$xwayland" = 1 ] && x11_option=
# Mutter 48 refuses to start Xwayland without the X sockets' folder, which it no longer makes
# itself; a fresh /tmp (the Debian 13 root's) has none.
if [ "$xwayland" = 1 ] && [ ! -d /tmp/.X11-unix ] && [ -w /tmp ]; then
  mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix
fi
"$compositor" --headless --wayland $x11_option --wayland-display=wayland-0 --virtual-monitor "$size" \
  >"$logs/mutter.log" 2>&1 </dev/null &
pids+=($!)
mutter_pid=$!
mutter_ready() {
  alive "$mutter_pid" && [ -S "$XDG_RUNTIME_DIR/wayland-0" ] &&
    has_owner org.gnome.Mutter.ScreenCast && has_owner org.gnome.Mutter.RemoteDesktop &&
    { [ "$shell" = 0 ] || has_owner org.gnome.Shell.ScreenShield; }
}
wait_for "mutter" "$logs/mutter.log" 30 mutter_ready
export WAYLAND_DISPLAY=wayland-0

# Xwayland: mutter 43 starts it at once on the first free display number, logs "Using public X11
# display :N, (using :M for managed services)" and gives it a cookie file in XDG_RUNTIME_DIR
# (.mutter-Xwaylandauth.XXXXXX). It tells only gnome-session of the display, so both are read
# here. Xwayland is mutter's child and is stopped after mutter: mutter ending first stops it and
# removes the display's socket and lock file, which mutter left behind when it lost Xwayland.
if [ "$xwayland" = 1 ]; then
  if ! command -v xdotool >/dev/null; then
    echo "with-wayland.sh: xdotool is not installed (scripts/setup installs it)" >&2
    exit 1
  fi
  xwayland_display() {
    sed -n 's/.*Using public X11 display \(:[0-9][0-9]*\),.*/\1/p' "$logs/mutter.log" | head -n 1
  }
  xwayland_auth() {
    local f
    for f in "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.*; do
      [ -s "$f" ] && echo "$f" && return 0
    done
    return 1
  }
  xwayland_ready() {
    local display auth
    display=$(xwayland_display) && [ -n "$display" ] && auth=$(xwayland_auth) &&
      DISPLAY=$display XAUTHORITY=$auth xdotool getdisplaygeometry >/dev/null 2>&1
  }
  wait_for "Xwayland" "$logs/mutter.log" 20 xwayland_ready
  OV_XWAYLAND_DISPLAY=$(xwayland_display)
  OV_XWAYLAND_XAUTHORITY=$(xwayland_auth)
  export OV_XWAYLAND_DISPLAY OV_XWAYLAND_XAUTHORITY
  last=$((${#pids[@]} - 1))
  pids=("${pids[@]:0:last}" $(pgrep -P "$mutter_pid" 2>/dev/null) "$mutter_pid")
fi

# The portal's GNOME backend, then the portal itself; not beside the shell, where the portal did
# not come up here and which the tests on the shell do not need.
if [ "$shell" = 0 ]; then
# Mutter 48 drops Wayland clients that connect while it is still bringing up Xwayland (the
# backend logs "Lost connection to Wayland compositor" and ends): one that ended so is started
# again, a few times at most.
start_portal_gnome() {
  "$portal_gnome" >>"$logs/portal-gnome.log" 2>&1 </dev/null &
  pids+=($!)
  portal_gnome_pid=$!
}
start_portal_gnome
portal_gnome_starts=1
portal_gnome_ready() {
  if ! alive "$portal_gnome_pid" && [ "$portal_gnome_starts" -lt 4 ] &&
    grep -q "Lost connection to Wayland compositor" "$logs/portal-gnome.log"; then
    portal_gnome_starts=$((portal_gnome_starts + 1))
    sleep 0.5
    start_portal_gnome
  fi
  alive "$portal_gnome_pid" && has_owner org.freedesktop.impl.portal.desktop.gnome
}
wait_for "xdg-desktop-portal-gnome" "$logs/portal-gnome.log" 20 portal_gnome_ready

"$portal" >"$logs/portal.log" 2>&1 </dev/null &
pids+=($!)
portal_pid=$!
portal_ready() {
  alive "$portal_pid" && has_owner org.freedesktop.portal.Desktop &&
    gdbus introspect --session --dest org.freedesktop.portal.Desktop \
      --object-path /org/freedesktop/portal/desktop 2>/dev/null |
    grep -q org.freedesktop.portal.RemoteDesktop
}
wait_for "xdg-desktop-portal" "$logs/portal.log" 20 portal_ready
fi

echo "with-wayland.sh: desktop up in $(($(now_ms) - started_ms)) ms" >&2

"$@" &
cmd_pid=$!
wait "$cmd_pid"
rc=$?
cmd_pid=
exit "$rc"
