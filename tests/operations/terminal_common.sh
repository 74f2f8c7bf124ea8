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
# The host holds its lock exclusively; the watchdog's look at it is a shared
# lock of an instant, which must not be taken for a host.
host_pid() {
  local inode
  inode=$(stat -L -c %i "$TAVOLY_RUNTIME_DIR/global/TavolyNb.lock" 2>/dev/null) || return 0
  awk -v inode="$inode" '$2 == "FLOCK" && $4 == "WRITE" && $6 ~ (":" inode "$") { print $5; exit }' /proc/locks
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
running() { grep -qs '^Running' "$tmp/$1.out"; }
# The start NAME (pid PID) ends in order after HOW and leaves nothing.
stopped_in_order() {
  local status
  ended_within "$2" 45
  status=$?
  [ "$status" -eq 0 ] || fail "the start ended with status $status after $3"
  grep -q 'has stopped' "$tmp/$1.out" || fail "the start did not say that the terminal stopped after $3"
  eventually 5 none_left || fail "processes left after $3: $(home_processes)"
}


# Stand-in programs in DIR for starts that need no real terminal: tavolynb
# and tavolyhestrel only hold the host's or the watchdog's lock until
# "tavolynb /shutdown" (the watchdog's: until killed), the host listening
# for its stop request as a host that is up does; "tavolynb
# --settings" is answered by the real host HOST when given, else prints
# none; tavoly-config-image writes an empty image.
#   make_stand_in DIR [HOST]
make_stand_in() {
  mkdir -p "$1"
  { printf '#!/usr/bin/perl\nmy $real_host = q{%s};\n' "${2:-}"; cat <<'PERL'; } >"$1/tavolynb"
use strict;
use Fcntl qw(:flock);
use Socket;
my $objects = "$ENV{TAVOLY_RUNTIME_DIR}/global";
my $name = $0 =~ /tavolyhestrel$/ ? 'TavolyHestrel' : 'TavolyNb';
my $pid_file = "$objects/$name.stand-in.pid";
if (@ARGV == 1 && $ARGV[0] eq '--settings') {
  exec($real_host, '--settings') if $real_host ne '';
  exit 0;
}
if (@ARGV == 1 && $ARGV[0] eq '/shutdown') {
  open(my $pid, '<', $pid_file) or exit 1;
  kill 'TERM', 0 + <$pid>;
  exit 0;
}
mkdir $ENV{TAVOLY_RUNTIME_DIR}, 0700;
mkdir $objects, 0700;
open(my $lock, '>', "$objects/$name.lock") or die "lock: $!";
flock($lock, LOCK_EX) or die "flock: $!";
open(my $pid, '>', $pid_file) or die "pid: $!";
print $pid $$;
close $pid;
if ($name eq 'TavolyNb') {
  my $event = "$objects/TavolyNBTerminate.event";
  unlink $event;
  socket(my $listener, AF_UNIX, SOCK_DGRAM, 0) or die "socket: $!";
  bind($listener, pack_sockaddr_un($event)) or die "bind: $!";
  our $keep = $listener;
}
$SIG{TERM} = sub { exit 0 };
sleep 300;
PERL
  cp "$1/tavolynb" "$1/tavolyhestrel"
  printf '#!/bin/sh\n: >"$1"\n' >"$1/tavoly-config-image"
  chmod +x "$1/tavolynb" "$1/tavolyhestrel" "$1/tavoly-config-image"
}
