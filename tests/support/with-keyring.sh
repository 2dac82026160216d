#!/bin/bash
# Runs a command on a private D-Bus session bus where a Secret Service answers: a
# gnome-keyring-daemon whose login keyring is made and unlocked without a desktop (password on
# stdin). The keyring lives in $XDG_DATA_HOME/keyrings (a fresh folder when XDG_DATA_HOME is not
# set). Nothing on the bus is started on demand.
#
#   with-keyring.sh [--no-keyring] [--] command [args...]
#   with-keyring.sh --daemon-only
#
#   --no-keyring   the same private bus, but nothing answers for the Secret Service
#   --daemon-only  start the keyring on the current session bus, print "ready" and keep it
#                  running until this script is terminated
#
# The command's exit status becomes the script's. The bus and the keyring are stopped on every
# way out, also when the script is interrupted or terminated.

set -u

readonly password="ostrane-velloq-test-keyring"
keyring=1
daemon_only=0
inner=0

usage() {
  echo "usage: with-keyring.sh [--no-keyring] [--] command [args...] | --daemon-only" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --no-keyring) keyring=0; shift ;;
    --daemon-only) daemon_only=1; shift ;;
    --inner) inner=1; shift ;;
    --) shift; break ;;
    -*) echo "with-keyring.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done

for tool in dbus-run-session gdbus gnome-keyring-daemon; do
  command -v "$tool" >/dev/null 2>&1 || { echo "with-keyring.sh: $tool is missing" >&2; exit 1; }
done

daemon_pid=""
scratch=""
cleanup() {
  if [ -n "$daemon_pid" ]; then
    kill "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
  fi
  [ -n "$scratch" ] && rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

secrets_owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null |
    grep -q true
}

# Starts the keyring daemon on the current session bus and waits until it answers.
start_keyring() {
  if [ -z "${XDG_DATA_HOME:-}" ]; then
    export XDG_DATA_HOME="$scratch/data"
  fi
  mkdir -p "$XDG_DATA_HOME" "$scratch/control"
  chmod 700 "$scratch/control"
  printf '%s' "$password" |
    gnome-keyring-daemon --foreground --unlock --components=secrets \
      --control-directory="$scratch/control" >"$scratch/daemon.log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 1 200); do
    secrets_owned && return 0
    if ! kill -0 "$daemon_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "with-keyring.sh: the keyring daemon did not come up" >&2
  cat "$scratch/daemon.log" >&2
  return 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/with-keyring.XXXXXX") || exit 1

if [ "$daemon_only" = 1 ]; then
  start_keyring || exit 1
  echo ready
  while kill -0 "$daemon_pid" 2>/dev/null; do sleep 0.2; done
  exit 1
fi

[ $# -gt 0 ] || usage

if [ "$inner" = 0 ]; then
  # A session bus of our own: no service folders, so nothing starts on demand.
  cat >"$scratch/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  flags=(--inner)
  [ "$keyring" = 0 ] && flags+=(--no-keyring)
  dbus-run-session --config-file="$scratch/bus.conf" -- "$0" "${flags[@]}" -- "$@"
  exit $?
fi

if [ "$keyring" = 1 ]; then
  start_keyring || exit 1
fi
"$@"
