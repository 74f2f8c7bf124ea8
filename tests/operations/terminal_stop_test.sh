#!/usr/bin/env bash
# The stop of ./run's terminal right after the POS has written a receipt,
# in homes and a folder of named objects of the test's own. Whichever way
# the stop comes, the receipt reaches the printer whole, with the lines the
# engine holds back until a pause:
#  - tavolynb /shutdown from another shell;
#  - Ctrl-C in ./run (SIGINT to the start step's process group), which
#    reaches the host as SIGINT and is logged so;
#  - Ctrl-C in ./run whose output goes through tee, which the same Ctrl-C
#    ends: the start still stops everything and leaves no pty pair;
#  - the host killed (kill -9) a moment before the POS writes, and the stop
#    (/shutdown, or Ctrl-C) before the watchdog starts it again: every line
#    prints once, in order, through a host the stop starts for them;
#  - the host killed while it starts, before it has opened the POS port or
#    started the watchdog, with the POS writing meanwhile: the start says
#    that the terminal did not start and fails, keeps what the POS wrote,
#    and the next start prints it first, once.
# (The end of the X display: display_loss_test; a printer that is away:
# terminal_test.sh.)
#   terminal_stop_test.sh SOURCE_DIR BIN_DIR
set -uo pipefail
set -m  # starts get a process group of their own, which Ctrl-C is sent to
src=$1
bin=$2

tmp=$(mktemp -d /tmp/tavoly-terminal-stop-test-XXXXXX)
export TAVOLY_RUNTIME_DIR=$tmp/runtime
# The watchdog looks for its host only a minute after its start: a killed
# host stays away until the stop.
export TAVOLY_WATCHDOG_TIMING=60000,60000,60000
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY TAVOLY_GROUP
home=

. "$(dirname "$0")/terminal_common.sh"

receipt=$'LOSS A\nLOSS B\nLOSS C\n'

# The start NAME's host takes the POS's data through its engine.
engine_in_use() { grep -q 'POS data goes through the engine' "$tmp/$1.out" && grep -q 'POS port Ok' "$tmp/$1.out"; }
# The watchdog listens for its stop event: a host stopped before then
# cannot tell it.
watchdog_listens() { grep -q " $TAVOLY_RUNTIME_DIR/global/TavolyHestrelStop.event\$" /proc/net/unix; }
start_ended() { ! kill -0 -- "-$group" 2>/dev/null; }

# way: how the terminal is stopped right after the POS has written.
for way in shutdown ctrl-c piped-ctrl-c; do
  home=$tmp/$way
  if [ "$way" = piped-ctrl-c ]; then
    TAVOLY_RUN_HOME=$home "$src/scripts/terminal" --bin "$bin" start 2>&1 | tee "$tmp/$way.out" >/dev/null &
  else
    start "$way" "$home"
  fi
  group=$(ps -o pgid= -p "$!" | tr -d ' ')
  eventually 60 running "$way" || fail "$way: the start did not run"
  eventually 30 engine_in_use "$way" || fail "$way: the POS's data does not go through the engine"
  eventually 30 watchdog_listens || fail "$way: the watchdog does not listen for its stop event"

  printf '%s' "$receipt" >"$home/pos-port"
  case $way in
    shutdown) "$bin/tavolynb" /shutdown >/dev/null 2>&1 ;;
    *) kill -INT -- "-$group" ;;
  esac
  eventually 45 none_left || fail "$way: processes left after the stop: $(home_processes)"
  eventually 5 start_ended || fail "$way: the start did not end"
  [ ! -e "$home/pos-port" ] && [ ! -e "$home/host-port" ] || fail "$way: the pty links stayed"

  cmp -s "$home/data/printer.prn" <(printf '%s' "$receipt") ||
    fail "$way: the printer got $(od -c "$home/data/printer.prn"), not the whole receipt"
  [ ! -e "$home/data/unprinted.prn" ] || fail "$way: bytes were kept for a printer that is there"
  # (Through tee the host's log ends with tee.)
  if [ "$way" = ctrl-c ]; then
    grep -q 'Info: Stop requested: SIGINT$' "$tmp/$way.out" || fail "$way: the host did not log the SIGINT"
  fi
done
# Forty numbered lines: more than the engine's smallest document, so that
# it may cut and feed among them; each must come out once and in order.
receipt_lines() { local n; for n in $(seq -w 1 40); do printf 'KILLED %s\r\n' "$n"; done; }
printed_lines() { grep -ao 'KILLED [0-9][0-9]' "$1" 2>/dev/null; }
all_lines_once_in_order() {
  [ "$(printed_lines "$1")" = "$(receipt_lines | tr -d '\r')" ] ||
    fail "$2: the printer got $(printed_lines "$1" | wc -l) lines, not the 40 once each in order: $(printed_lines "$1" | tr '\n' ' ')"
}
host_gone() { [ -z "$(host_pid)" ]; }
host_holds_lock() { [ -n "$(host_pid)" ]; }

# way: how the terminal is stopped after its host was killed.
for way in shutdown ctrl-c; do
  name=killed-$way
  home=$tmp/$name
  start "$name" "$home"
  group=$(ps -o pgid= -p "$!" | tr -d ' ')
  eventually 60 running "$name" || fail "$name: the start did not run"
  eventually 30 engine_in_use "$name" || fail "$name: the POS's data does not go through the engine"
  eventually 30 watchdog_listens || fail "$name: the watchdog does not listen for its stop event"
  kill -KILL "$(host_pid)"
  eventually 10 host_gone || fail "$name: the killed host still holds its lock"
  receipt_lines >"$home/pos-port"
  case $way in
    shutdown)
      "$bin/tavolynb" /shutdown >"$tmp/$name.said" 2>&1 || fail "$name: /shutdown failed: $(cat "$tmp/$name.said")"
      grep -q 'no host ran, so its watchdog started one' "$tmp/$name.said" ||
        fail "$name: /shutdown did not say what it did: $(cat "$tmp/$name.said")"
      ;;
    *) kill -INT -- "-$group" ;;
  esac
  eventually 90 none_left || fail "$name: processes left after the stop: $(home_processes)"
  eventually 5 start_ended || fail "$name: the start did not end"
  all_lines_once_in_order "$home/data/printer.prn" "$name"
  [ ! -e "$home/data/unprinted.prn" ] || fail "$name: bytes were kept for a printer that is there"
  [ ! -e "$home/data/pos-unread.prn" ] || fail "$name: POS bytes were kept though a host took them"
done

# A host killed while it starts (held still once it has its lock, the POS
# writes, then it is killed): nothing starts a host again. The host opens
# the POS port moments after it takes its lock: a start where it did so
# before it was held is ended, and the case taken again in a fresh home.
for attempt in 1 2 3 4 5; do
  name=killed-at-start-$attempt
  home=$tmp/$name
  start "$name" "$home"
  first=$!
  end=$((SECONDS + 60))
  until host_holds_lock; do
    [ "$SECONDS" -lt "$end" ] || fail "$name: the host did not take its lock"
    sleep 0.01
  done
  host=$(host_pid)
  kill -STOP "$host"
  ! grep -q 'POS port Ok' "$tmp/$name.out" && break
  echo "$name: the host opened the POS port before it was held; taken again"
  kill -KILL "$host"
  ended_within "$first" 60
  eventually 10 none_left || fail "$name: processes left: $(home_processes)"
  [ "$attempt" -lt 5 ] || fail "$name: the host opened the POS port before it was held, five times"
done
receipt_lines >"$home/pos-port"
kill -KILL "$host"
ended_within "$first" 60
status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 137 ] || fail "$name: the start ended with status $status"
! grep -q '^Running' "$tmp/$name.out" || fail "$name: the start said that the terminal runs"
grep -q 'the terminal did not start' "$tmp/$name.out" || fail "$name: the start did not say that the terminal did not start"
grep -q 'kept in .*pos-unread.prn' "$tmp/$name.out" || fail "$name: the start did not say where it kept the POS's bytes"
eventually 10 none_left || fail "$name: processes left: $(home_processes)"
[ ! -e "$home/data/printer.prn" ] || [ -z "$(printed_lines "$home/data/printer.prn")" ] ||
  fail "$name: lines printed though no host ran"
start "$name-next" "$home"
next=$!
eventually 60 running "$name-next" || fail "$name: the next start did not run"
grep -q 'Passing on first' "$tmp/$name-next.out" || fail "$name: the next start did not pass on the kept bytes"
eventually 30 watchdog_listens || fail "$name: the watchdog does not listen for its stop event"
"$bin/tavolynb" /shutdown >/dev/null 2>&1
stopped_in_order "$name-next" "$next" "/shutdown after the kept bytes"
all_lines_once_in_order "$home/data/printer.prn" "$name"
[ ! -e "$home/data/pos-unread.prn" ] || fail "$name: the kept POS bytes stayed after they printed"
echo "terminal stops: passed"
