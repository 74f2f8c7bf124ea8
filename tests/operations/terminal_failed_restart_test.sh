#!/usr/bin/env bash
# ./run's terminal whose host is killed and then cannot start again (a
# setting of the wrong type in its key), in a home and a folder of named
# objects of its own. A failed start is no orderly stop:
#  - the watchdog goes on starting the host, less and less often, and the
#    start goes on with its pty pair;
#  - what the POS writes meanwhile is kept at the stop, whichever way it
#    comes (Ctrl-C in ./run, tavolynb /shutdown from another shell);
#  - the start says that the terminal was not running in order, and fails.
#   terminal_failed_restart_test.sh SOURCE_DIR BIN_DIR
set -uo pipefail
set -m  # starts get a process group of their own, which Ctrl-C is sent to
src=$1
bin=$2

tmp=$(mktemp -d /tmp/tavoly-terminal-failed-restart-test-XXXXXX)
home=$tmp/home
export TAVOLY_RUNTIME_DIR=$tmp/runtime
export TAVOLY_WATCHDOG_TIMING=200,400,1600
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY TAVOLY_GROUP

. "$(dirname "$0")/terminal_common.sh"

watchdog_listens() { grep -q " $TAVOLY_RUNTIME_DIR/global/TavolyHestrelStop.event\$" /proc/net/unix; }
watchdog_runs() { lock_taken "$TAVOLY_RUNTIME_DIR/global/TavolyHestrel.lock"; }
lock_taken() {
  local inode
  inode=$(stat -L -c %i "$1" 2>/dev/null) || return 1
  awk -v inode="$inode" '$2 == "FLOCK" && $4 == "WRITE" && $6 ~ (":" inode "$") { found = 1 } END { exit !found }' \
    /proc/locks
}
failed_starts() { grep -c 'did not come up' "$home/data/hestrel.log" 2>/dev/null; }
backed_off() { [ "$(failed_starts)" -ge 2 ] && grep -q 'did not come up); next start in 1.6 s' "$home/data/hestrel.log"; }

for stop in ctrl-c shutdown; do
  # The watchdog's log of the last round would show its back-off at once.
  rm -f "$home/registry" "$home/data/hestrel.log" "$home/data/hestrel.bak"
  start "$stop" "$home"
  pid=$!
  eventually 60 running "$stop" || fail "the start did not run ($stop)"
  eventually 30 watchdog_listens || fail "the watchdog does not listen for its stop event ($stop)"
  host=$(host_pid)
  [ -n "$host" ] || fail "no host runs ($stop)"

  # The key now holds a setting of the wrong type: no start of the host can read it.
  printf '"POSID"="1"\n"SlowKeys"="yes"\n' >"$home/registry"
  kill -KILL "$host"
  eventually 90 backed_off || fail "the watchdog did not go on starting the host ($stop)"
  watchdog_runs || fail "the watchdog ended after a failed start ($stop)"
  kill -0 "$pid" 2>/dev/null || fail "the start ended after a failed start of its host ($stop)"
  lines=
  for n in $(seq 20); do lines+="$stop line $n"$'\r\n'; done
  printf '%s' "$lines" >"$tmp/lines"
  cat "$tmp/lines" >"$home/pos-port"

  if [ "$stop" = ctrl-c ]; then
    kill -INT -- "-$pid"
  else
    "$bin/tavolynb" /shutdown >/dev/null 2>&1
  fi
  ended_within "$pid" 60
  status=$?
  if [ "$status" -eq 0 ] || [ "$status" -eq 137 ]; then fail "the start ended with status $status after $stop"; fi
  grep -q 'The terminal was not running in order when it ended: the stop came while its host was not up' \
    "$tmp/$stop.out" || fail "the start did not say that the terminal was not running in order ($stop)"
  ! grep -q 'The terminal has stopped' "$tmp/$stop.out" || fail "the start said that the terminal stopped ($stop)"
  cmp -s "$tmp/lines" "$home/data/pos-unread.prn" || fail "the POS's lines were not kept ($stop)"
  eventually 5 none_left || fail "processes left after $stop: $(home_processes)"
  rm -f "$home/data/pos-unread.prn" "$tmp/$stop.out"
done
echo "terminal failed restart: passed"
