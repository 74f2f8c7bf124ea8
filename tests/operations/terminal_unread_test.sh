#!/usr/bin/env bash
# What the POS wrote that no host read at a stop, through two runs of
# ./run's start step in a home and a folder of named objects of the test's
# own: the printer away (its folder missing), some 200 KB of numbered lines
# into the POS port, /shutdown; what the host took is kept by it, what it
# did not by the start step in the data directory's pos-unread.prn. The
# next run, the printer back, prints every line the POS wrote exactly once
# and in order, and the file goes.
#   terminal_unread_test.sh SOURCE_DIR BIN_DIR
set -uo pipefail
set -m  # a start and a guard get a process group of their own
src=$1
bin=$2

tmp=$(mktemp -d /tmp/tavoly-terminal-unread-test-XXXXXX)
export TAVOLY_RUNTIME_DIR=$tmp/runtime
export TAVOLY_WATCHDOG_TIMING=60000,60000,60000
export QT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY TAVOLY_GROUP
home=$tmp/home

. "$(dirname "$0")/terminal_common.sh"

engine_in_use() { grep -q 'POS data goes through the engine' "$tmp/$1.out" && grep -q 'POS port Ok' "$tmp/$1.out"; }
watchdog_listens() { grep -q " $TAVOLY_RUNTIME_DIR/global/TavolyHestrelStop.event\$" /proc/net/unix; }

mkdir -p "$home/ini"
cat >"$home/ini/TavolyNb.ini" <<INI
[Network]
PosID=1
Binding=127.0.0.1
Netmask=255.255.255.0
[Misc]
OutputPrn=FILE
OutputUnidirectional=1
SlaveLocal=1
Enabled=1
[Printer]
File=$home/away/printer.prn
InputDev=$home/host-port
InputEnabled=1
INI

for n in $(seq -w 1 14000); do printf 'UNREAD %05d\r\n' "$n"; done >"$tmp/lines"

start first "$home"
first=$!
eventually 60 running first || fail "the first start did not run"
eventually 30 engine_in_use first || fail "the POS's data does not go through the engine"
eventually 30 watchdog_listens || fail "the watchdog does not listen for its stop event"

# The POS writes until the port takes no more for 3 s (the printer is
# away); how much it wrote is what must print.
perl -e '
  use Fcntl;
  sysopen(my $port, $ARGV[0], O_WRONLY | O_NONBLOCK) or die "open: $!";
  open(my $in, "<", $ARGV[1]) or die; local $/; my $data = <$in>;
  my ($at, $still) = (0, 0);
  while ($at < length($data) && $still < 60) {
    my $n = syswrite($port, $data, 65536, $at);
    if (defined $n && $n > 0) { $at += $n; $still = 0 } else { $still++; select(undef, undef, undef, 0.05) }
  }
  print $at;' "$home/pos-port" "$tmp/lines" >"$tmp/written" || fail "the POS could not write"
written=$(cat "$tmp/written")
[ "$written" -gt 20000 ] || fail "the POS port took only $written bytes"
head -c "$written" "$tmp/lines" | grep -ao 'UNREAD [0-9]*' >"$tmp/expected"

"$bin/tavolynb" /shutdown >/dev/null 2>&1
ended_within "$first" 90
eventually 10 none_left || fail "processes left after the first stop: $(home_processes)"

mkdir -p "$home/away"
start second "$home"
second=$!
eventually 60 running second || fail "the second start did not run"
complete() { [ "$(grep -ao 'UNREAD [0-9]*' "$home/away/printer.prn" 2>/dev/null | wc -l)" -ge "$(wc -l <"$tmp/expected")" ]; }
eventually 120 complete || fail "the printer got $(grep -ao 'UNREAD [0-9]*' "$home/away/printer.prn" | wc -l) of $(wc -l <"$tmp/expected") lines"
eventually 30 watchdog_listens || fail "the watchdog does not listen for its stop event"
"$bin/tavolynb" /shutdown >/dev/null 2>&1
stopped_in_order second "$second" "/shutdown after the kept bytes"

grep -ao 'UNREAD [0-9]*' "$home/away/printer.prn" >"$tmp/printed"
cmp -s "$tmp/printed" "$tmp/expected" ||
  fail "the printer got $(wc -l <"$tmp/printed") lines, not the $(wc -l <"$tmp/expected") written once each in order: $(diff "$tmp/expected" "$tmp/printed" | head -5)"
[ ! -e "$home/data/pos-unread.prn" ] || fail "the kept POS bytes stayed after they printed"
echo "terminal unread bytes: passed ($written bytes, $(grep -c . "$tmp/expected") lines)"
