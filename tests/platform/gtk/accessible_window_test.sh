#!/bin/bash
# Runs one case of accessible_window.py against the real window, on a private session bus (with
# the accessibility bus the case starts on it) and a private X server with a window manager.
#   accessible_window_test.sh WINDOW_PROGRAM CASE
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../support/no_skips.sh"

[ $# -eq 2 ] || { echo "usage: accessible_window_test.sh WINDOW_PROGRAM CASE" >&2; exit 2; }
[ -x /usr/libexec/at-spi-bus-launcher ] || skip_or_fail "at-spi2-core is not installed"
for tool in dbus-run-session xdotool Xvfb openbox; do
  command -v "$tool" >/dev/null || skip_or_fail "$tool is not installed"
done
/usr/bin/python3 -c "import pyatspi" 2>/dev/null || skip_or_fail "python3-pyatspi is not installed"

# A desktop session's bus and accessibility settings stay out of the test.
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS NO_AT_BRIDGE
exec dbus-run-session -- "$here/../../support/with-xvfb.sh" --wm -- \
  /usr/bin/python3 "$here/accessible_window.py" "$1" "$2"
