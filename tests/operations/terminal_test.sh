#!/usr/bin/env bash
# The terminal of ./run as a user operates it, in a home and a folder of
# named objects of its own (never build/terminal or /run/lock/tavoly):
#  - a second start leaves the first running and its files untouched, and so
#    does a start in another home while that terminal's host runs;
#  - a killed host: the start goes on, the pty pair stays and the POS port
#    works again once the watchdog has started the host again;
#  - Ctrl-C, or /shutdown from another shell, stops everything;
#  - a start keeps the settings, image and printer output it finds;
#  - what an unwritable printer has not taken survives a stop (right after
#    the POS wrote it) and prints first at the next start;
#  - the host does not inherit the ignored SIGINT and SIGQUIT of the start
#    step's background jobs: kill -INT of the host stops the terminal in order.
#   terminal_test.sh SOURCE_DIR BIN_DIR
set -uo pipefail
set -m  # starts get a process group of their own, which Ctrl-C is sent to
src=$1
bin=$2

tmp=$(mktemp -d /tmp/tavoly-terminal-test-XXXXXX)
home=$tmp/home
export TAVOLY_RUNTIME_DIR=$tmp/runtime
export QT_QPA_PLATFORM=offscreen
export TAVOLY_WATCHDOG_TIMING=200,200,400  # a killed host is back within a second
unset DISPLAY WAYLAND_DISPLAY TAVOLY_GROUP

. "$(dirname "$0")/terminal_common.sh"

printed() { grep -q "$1" "$home/data/printer.prn"; }
has_open() { local fd; for fd in /proc/"$1"/fd/*; do [ "$fd" -ef "$2" ] && return 0; done; return 1; }
fingerprint() {
  (cd "$home" && sha256sum data/printer.prn ini/TavolyNb.ini data/data/config.img && readlink pos-port host-port)
}

# Whether the watchdog listens for its stop event. A host that ends in order
# before then cannot tell it, and the watchdog starts it again.
watchdog_listens() { grep -q " $TAVOLY_RUNTIME_DIR/global/TavolyHestrelStop.event\$" /proc/net/unix; }

# /shutdown from another shell.
shut_down() {
  eventually 30 watchdog_listens || fail "the watchdog does not listen for its stop event"
  "$bin/tavolynb" /shutdown >/dev/null 2>&1
  stopped_in_order "$1" "$2" /shutdown
}

# Whether process PID ignores signal number SIGNAL.
ignores() {
  local mask
  mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$1/status")
  (((0x$mask >> ($2 - 1)) & 1))
}

# -- the first terminal writes what is missing and runs
start first "$home"
first=$!
eventually 60 running first || fail "the first start did not run"
[ -s "$home/ini/TavolyNb.ini" ] && [ -s "$home/data/data/config.img" ] && [ -e "$home/data/printer.prn" ] ||
  fail "the settings, image or printer file were not written"
host=$(host_pid)
[ -n "$host" ] || fail "no host runs"
eventually 20 has_open "$host" "$home/host-port" || fail "the host did not open its POS port"
! ignores "$host" 2 && ! ignores "$host" 3 || fail "the host ignores SIGINT or SIGQUIT"
# The pair's ends in the serial device map: the host's end finds the POS's.
grep -qxF "\"\\\\Device\\\\com0com10\"=\"$home/host-port\"" "$home/serialcomm" &&
  grep -qxF "\"\\\\Device\\\\com0com20\"=\"$home/pos-port\"" "$home/serialcomm" ||
  fail "the pty pair is not in the serial device map"
# Read whole first: grep -q stops at its match, and under pipefail the
# writer it leaves would fail the line.
environment=$(tr '\0' '\n' <"/proc/$host/environ")
grep -qx "TAVOLY_SERIAL_MAP=$home/serialcomm" <<<"$environment" ||
  fail "the host was not pointed at the serial device map"
printf 'first receipt\r\n' >"$home/pos-port"
eventually 20 printed 'first receipt' || fail "the first receipt did not reach the printer"

# -- a second start in the same home, and one in another home, change nothing
# (bounded: a start that does not see the first would run on)
before=$(fingerprint)
TAVOLY_RUN_HOME=$home timeout 30 "$src/scripts/terminal" --bin "$bin" start >"$tmp/second.out" 2>&1
[ $? -ne 0 ] || fail "a second start in the same home succeeded"
grep -q "pid $first" "$tmp/second.out" || fail "the second start did not name the first one's pid"
grep -q "$home" "$tmp/second.out" || fail "the second start did not name the home"
TAVOLY_RUN_HOME=$tmp/other timeout 30 "$src/scripts/terminal" --bin "$bin" start >"$tmp/other.out" 2>&1
[ $? -ne 0 ] || fail "a start in another home succeeded while a host runs"
grep -q "pid $host), data directory $home/data" "$tmp/other.out" || fail "the other start did not name the host"
[ ! -e "$tmp/other" ] || fail "the refused start made its home"
TAVOLY_RUN_HOME=$home timeout 30 "$src/scripts/terminal" --bin "$bin" check 2>/dev/null
[ $? -eq 1 ] || fail "check did not find the running terminal"
[ "$before" = "$(fingerprint)" ] || fail "a refused start changed the terminal's files"
kill -0 "$first" 2>/dev/null || fail "the first start ended"
[ "$(host_pid)" = "$host" ] || fail "the first host was replaced"
rm -f "$tmp/second.out" "$tmp/other.out"

# -- a killed host comes back on the same pty pair
ports=$(readlink "$home/pos-port" "$home/host-port")
kill -KILL "$host"
restarted() { local now; now=$(host_pid); [ -n "$now" ] && [ "$now" != "$host" ]; }
eventually 20 restarted || fail "the watchdog did not start the host again"
kill -0 "$first" 2>/dev/null || fail "the start ended when its host was killed"
[ "$ports" = "$(readlink "$home/pos-port" "$home/host-port")" ] || fail "the pty pair changed"
host=$(host_pid)
eventually 20 has_open "$host" "$home/host-port" || fail "the restarted host did not open its POS port"
grep -q 'lib/tavoly/libslave.so' "/proc/$host/maps" || fail "the restarted host runs without its engine"
printf 'after the restart\r\n' >"$home/pos-port"
eventually 20 printed 'after the restart' || fail "the POS port did not work after the restart"

# -- Ctrl-C stops everything in order
kill -INT -- "-$first"
ended_within "$first" 45
status=$?
[ "$status" -eq 0 ] || fail "the start ended with status $status after Ctrl-C"
# A process may take a moment to end after the start has returned.
eventually 5 none_left || fail "processes left after Ctrl-C: $(home_processes)"
[ ! -e "$home/pos-port" ] && [ ! -e "$home/host-port" ] || fail "the pty links stayed"
[ ! -e "$home/serialcomm" ] || fail "the serial device map stayed"

# -- a new start keeps what it finds; /shutdown from another shell ends it
printf '[Kept]\nByTheUser=1\n' >>"$home/ini/TavolyNb.ini"
image=$(stat -c '%i %Y' "$home/data/data/config.img")
start again "$home"
again=$!
eventually 60 running again || fail "the start after a stop did not run"
printed 'first receipt' && printed 'after the restart' || fail "a start emptied the printer output"
grep -q '^ByTheUser=1' "$home/ini/TavolyNb.ini" || fail "a start rewrote the settings"
[ "$image" = "$(stat -c '%i %Y' "$home/data/data/config.img")" ] || fail "a start rewrote the image"

# -- a printer that cannot be written: its bytes are kept at the stop
mv "$home/data/printer.prn" "$tmp/printer.prn"
mkdir "$home/data/printer.prn"
printf 'held for the printer\r\n' >"$home/pos-port"
shut_down again "$again"
grep -q 'held for the printer' "$home/data/unprinted.prn" 2>/dev/null || fail "the held receipt was not kept at the stop"
rmdir "$home/data/printer.prn"
mv "$tmp/printer.prn" "$home/data/printer.prn"
start last "$home"
last=$!
eventually 60 running last || fail "the start after the held receipt did not run"
eventually 20 printed 'held for the printer' || fail "the kept receipt did not print at the next start"
# (removed once the printer has taken them, a moment after they print)
eventually 20 test ! -e "$home/data/unprinted.prn" || fail "the kept bytes stayed after they printed"

# -- SIGINT to the host stops the terminal in order, as /shutdown does
eventually 30 watchdog_listens || fail "the watchdog does not listen for its stop event"
kill -INT "$(host_pid)"
stopped_in_order last "$last" "SIGINT to the host"
echo "terminal operations: passed"
