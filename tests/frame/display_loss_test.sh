#!/bin/bash
# The X server going away under the running program (a crash, a log-out): with a support code
# shown, the X server is killed. The development server hears "EndVelloq" before the program's
# connection goes, the log says why, and the program ends with a non-zero status of its own (not
# a signal, so no core dump).
#   display_loss_test.sh <path to ostrane-velloq> <path to tools/devserver/server.js>
# Starts its own Xvfb (it is killed by the test) and its own development server.
set -u
prog=$1
server_js=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ov-display-loss.XXXXXX")
export TMPDIR=$work/tmp XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data HOME=$work/home
mkdir -p "$TMPDIR" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
log=$XDG_RUNTIME_DIR/ostrane-velloq.log
failures=0
passed=0
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok   - $what"; passed=$((passed + 1)); else echo "FAIL - $what"; failures=$((failures + 1)); fi
}
fail_early() {
  echo "FAIL - $1"
  for f in "$work"/*.log "$work"/*.out "$log"; do [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
  exit 1
}
now_ms() { date +%s%3N; }

# A private X server.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$work/display" 2>"$work/xvfb.log" </dev/null &
xvfb=$!; pids+=("$xvfb")
for i in $(seq 1 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail_early "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"
unset WAYLAND_DISPLAY

# The development server.
node "$server_js" --port 0 --control >"$work/server.out" 2>"$work/server.log" </dev/null &
pids+=("$!")
url=
for i in $(seq 1 200); do
  url=$(sed -n 's/^listening \(http:\/\/[^ ]*\)$/\1/p' "$work/server.out")
  [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || fail_early "the development server did not start"
# The control API's token, printed with the address.
token=$(sed -n 's/^control-token \([0-9a-f]*\)$/\1/p' "$work/server.out")
[ -n "$token" ] || fail_early "the development server printed no control token"
printf 'X-Control-Token: %s\n' "$token" >"$work/control-header"
control() { curl -fsS -H @"$work/control-header" "$url/control/$1"; }

# The program shows a code.
RC_SERVER=$url "$prog" >"$work/program.out" 2>&1 </dev/null &
pid=$!; pids+=("$pid")
code=
for i in $(seq 1 300); do
  code=$(control last-code 2>/dev/null)
  [ -n "$code" ] && break
  sleep 0.1
done
[ -n "$code" ] || fail_early "no support code was made"
# The heartbeat runs, so the code is being shown.
for i in $(seq 1 100); do
  control "events?since=0&method=VelloqHeartbeat" | grep -q '"invoke"' && break
  sleep 0.1
done

# The X server goes away.
killed=$(now_ms)
kill -KILL "$xvfb"
status=
for i in $(seq 1 150); do
  if ! kill -0 "$pid" 2>/dev/null; then wait "$pid"; status=$?; break; fi
  sleep 0.1
done
ended=$(now_ms)
check "the program ends after the X server went away" test -n "$status"
check "its exit status is non-zero" test "${status:-0}" -ne 0
check "it ended on its own, not by a signal (no core dump)" test "${status:-255}" -lt 128
check "the log says why" grep -Eq "the connection to X display :[0-9]+ was lost.*: ending" "$log"
check "the log's last line is the exit" grep -q "exit: the display is gone"$'\r'"$" "$log"

# The server heard the end of the code before the program's connection went.
events=$(control "events?since=0")
verdict=$(printf '%s' "$events" | KILLED=$killed node -e '
  let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => {
    const ev = JSON.parse(s).events;
    const end = ev.find((e) => e.kind === "invoke" && e.role === "attended" && e.method === "EndVelloq")
      ?? ev.find((e) => e.kind === "invoke" && e.method === "EndVelloq");
    if (!end) { console.log("none"); return; }
    const gone = ev.find((e) => e.kind === "disconnect" && e.conn === end.conn);
    const ms = Date.parse(end.at) - Number(process.env.KILLED);
    console.log(`${gone && gone.seq > end.seq ? "before" : "after"} ${ms}`);
  });')
echo "# EndVelloq reached the server ${verdict#* } ms after the X server was killed; the program ended after $((ended - killed)) ms (polled every 100 ms)"
check "the server heard EndVelloq" test "${verdict%% *}" != none
check "EndVelloq came before the program's connection closed" test "${verdict%% *}" = before

if [ "$failures" -ne 0 ]; then
  echo "--- log"; cat "$log" 2>/dev/null
  echo "--- program output"; tail -n 30 "$work/program.out"
fi
echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
