# Pieces both private test desktops (with-wayland.sh, with-kwin.sh) are made of; sourced, not
# run. The script sourcing it sets `desktop_script` (its name, for messages), `tmp` (its scratch
# folder), `logs` and the array `pids` (the parts, stopped in the reverse order) before it calls
# them.

# Stops one process: asked first, killed after 2 s.
stop_pid() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 1 40); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

now_ms() { date +%s%3N; }

# Waits up to `seconds` for a condition given as a command; on timeout names the part and shows
# its log.
wait_for() {
  local what=$1 log=$2 seconds=$3 i
  shift 3
  for i in $(seq 1 $((seconds * 20))); do
    "$@" && return 0
    sleep 0.05
  done
  echo "$desktop_script: $what did not come up within ${seconds}s; its log:" >&2
  tail -n 40 "$log" >&2
  exit 1
}

alive() { kill -0 "$1" 2>/dev/null; }

has_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

# The desktop's own runtime, settings, data, cache and state folders, never the user's.
use_private_folders() {
  mkdir -p "$tmp/run" "$tmp/config" "$tmp/data" "$tmp/cache" "$tmp/state" "$tmp/logs"
  chmod 700 "$tmp/run"
  export XDG_RUNTIME_DIR=$tmp/run
  export XDG_CONFIG_HOME=$tmp/config
  export XDG_DATA_HOME=$tmp/data
  export XDG_CACHE_HOME=$tmp/cache
  export XDG_STATE_HOME=$tmp/state
}

# PipeWire and its session manager, each waited for.
start_pipewire() {
  pipewire >"$logs/pipewire.log" 2>&1 </dev/null &
  pids+=($!)
  pipewire_pid=$!
  wait_for "pipewire" "$logs/pipewire.log" 20 pipewire_ready

  wireplumber >"$logs/wireplumber.log" 2>&1 </dev/null &
  pids+=($!)
  wireplumber_pid=$!
  wait_for "wireplumber" "$logs/wireplumber.log" 20 wireplumber_ready
}
pipewire_ready() { alive "$pipewire_pid" && [ -S "$XDG_RUNTIME_DIR/pipewire-0" ]; }
wireplumber_ready() {
  alive "$wireplumber_pid" && pw-cli ls Client 2>/dev/null | grep -qi 'application.name = "WirePlumber"'
}
