# shellcheck shell=bash disable=SC2154  # src, bin, tmp and home come from the test
# What the shell tests of ./run's start step share. The test sets src
# (the source tree), bin (the built programs), tmp (its own folder, removed
# at the end) and home (the run home) before it sources this.

# Processes of the home's terminal: all of them carry its data directory.
home_processes() {
  local file
  for file in $(grep -lszxF "TAVOLY_DATA_DIR=$home/data" /proc/[0-9]*/environ); do
    file=${file#/proc/}
    echo "${file%/environ}"
  done
}
# The host that runs: the holder of the host's lock. (A host the watchdog
# starts while another is still coming up ends at once, finding it there.)
host_pid() {
  local inode
  inode=$(stat -L -c %i "$TAVOLY_RUNTIME_DIR/global/TavolyNb.lock" 2>/dev/null) || return 0
  awk -v inode="$inode" '$2 == "FLOCK" && $6 ~ (":" inode "$") { print $5; exit }' /proc/locks
}

none_left() { [ -z "$(home_processes)" ]; }

cleanup() {
  local pid
  for pid in $(home_processes); do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  for log in "$tmp"/*.out; do
    [ -f "$log" ] && { echo "== $log"; cat "$log"; } >&2
  done
  exit 1
}

# Polls a command every 0.1 s until it succeeds; status 1 after the seconds given.
eventually() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# Waits for a background start to end: its status, or 137 when it was
# still running after the seconds given.
ended_within() {
  local pid=$1 seconds=$2 guard status
  (sleep "$seconds"; kill -KILL "$pid" 2>/dev/null) &
  guard=$!
  wait "$pid"
  status=$?
  kill -- "-$guard" 2>/dev/null
  wait "$guard" 2>/dev/null
  return "$status"
}

start() {  # start NAME HOME: a start step in the background, its output in NAME.out
  TAVOLY_RUN_HOME=$2 "$src/scripts/terminal" --bin "$bin" start >"$tmp/$1.out" 2>&1 &
}
running() { grep -q '^Running' "$tmp/$1.out"; }
# The start NAME (pid PID) ends in order after HOW and leaves nothing.
stopped_in_order() {
  local status
  ended_within "$2" 45
  status=$?
  [ "$status" -eq 0 ] || fail "the start ended with status $status after $3"
  grep -q 'has stopped' "$tmp/$1.out" || fail "the start did not say that the terminal stopped after $3"
  eventually 5 none_left || fail "processes left after $3: $(home_processes)"
}

