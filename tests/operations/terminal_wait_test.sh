#!/usr/bin/env bash
# How ./run's start step waits while its terminal runs, with stand-in
# programs that only hold the host's and the watchdog's locks:
#  - it sleeps: neither it nor what it runs to wait wakes while the
#    terminal runs;
#  - a signal to it stops the terminal in order, and nothing of the wait
#    is left behind;
#  - it runs on while the watchdog is left without its host, and ends,
#    saying so, once the watchdog ends too.
#   terminal_wait_test.sh SOURCE_DIR
set -uo pipefail
set -m
src=$1

tmp=$(mktemp -d /tmp/tavoly-terminal-wait-test-XXXXXX)
home=$tmp/home
bin=$tmp/stand-in
export TAVOLY_RUNTIME_DIR=$tmp/runtime
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY TAVOLY_GROUP

. "$(dirname "$0")/terminal_common.sh"

make_stand_in "$bin"

# The start's wake-ups so far and the processes it runs, in one line.
snapshot() {
  echo "$(awk '/ctxt_switches/ { n += $2 } END { print n }' "/proc/$1/status") $(pgrep -P "$1" | sort | tr '\n' ' ')"
}
# Whether the start PID stays asleep, and its processes the same, for 2 s.
asleep() {
  local before
  before=$(snapshot "$1")
  sleep 2
  [ "$before" = "$(snapshot "$1")" ]
}
stand_in_pid() { cat "$TAVOLY_RUNTIME_DIR/global/$1.stand-in.pid" 2>/dev/null; }
holds_lock() {
  local inode
  inode=$(stat -L -c %i "$TAVOLY_RUNTIME_DIR/global/$1.lock" 2>/dev/null) || return 1
  awk -v inode="$inode" '$2 == "FLOCK" && $4 == "WRITE" && $6 ~ (":" inode "$") { found = 1 } END { exit !found }' /proc/locks
}

# -- asleep while the terminal runs; a signal to the start stops it in order
start asleep "$home"
pid=$!
eventually 60 running asleep || fail "the start did not run"
eventually 30 asleep "$pid" || fail "the start keeps waking while the terminal runs: $(snapshot "$pid")"
kill -TERM "$pid"
ended_within "$pid" 45
status=$?
[ "$status" -eq 0 ] || fail "the start ended with status $status after SIGTERM"
grep -q '^Stopping the terminal' "$tmp/asleep.out" || fail "the start did not stop the terminal after SIGTERM"
eventually 5 none_left || fail "processes left after SIGTERM to the start: $(home_processes)"

# -- a watchdog without its host keeps the start running; its end ends it
start watched "$home"
pid=$!
eventually 60 running watched || fail "the start did not run"
TAVOLY_DATA_DIR=$home/data setsid "$bin/tavolyhestrel" &
eventually 30 holds_lock TavolyHestrel || fail "the stand-in watchdog did not take its lock"
kill -KILL "$(stand_in_pid TavolyNb)"
eventually 30 asleep "$pid" || fail "the start keeps waking while the watchdog runs: $(snapshot "$pid")"
kill -0 "$pid" 2>/dev/null && ! grep -q 'has stopped' "$tmp/watched.out" ||
  fail "the start ended while the watchdog runs"
kill -TERM "$(stand_in_pid TavolyHestrel)"
stopped_in_order watched "$pid" "the watchdog's end"
echo "terminal wait: passed"
