#!/usr/bin/env bash
# The stop of ./run's terminal right after the POS has written a receipt,
# in homes and a folder of named objects of the test's own. Whichever way
# the stop comes, the receipt reaches the printer whole, with the lines the
# engine holds back until a pause:
#  - tavolynb /shutdown from another shell;
#  - Ctrl-C in ./run (SIGINT to the start step's process group), which
#    reaches the host as SIGINT and is logged so;
#  - Ctrl-C in ./run whose output goes through tee, which the same Ctrl-C
#    ends: the start still stops everything and leaves no pty pair.
# (The end of the X display: display_loss_test; a printer that is away:
# terminal_test.sh.)
#   terminal_stop_test.sh SOURCE_DIR BIN_DIR
set -uo pipefail
set -m  # starts get a process group of their own, which Ctrl-C is sent to
src=$1
bin=$2

tmp=$(mktemp -d /tmp/tavoly-terminal-stop-test-XXXXXX)
export TAVOLY_RUNTIME_DIR=$tmp/runtime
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
echo "terminal stops: passed"
