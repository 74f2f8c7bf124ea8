#!/usr/bin/env bash
# Tools that write a file named by their argument: --help shows the usage
# and writes nothing, a wrong argument count or an option-like file name
# gives the usage on stderr and status 2, and no stray file appears.
# engine-replay takes its file names as option values: an option in place
# of a value is refused.
#   tool_arguments_test.sh ENGINE_REPLAY TOOL...   (paths of the built tools)
set -uo pipefail
work=$(mktemp -d /tmp/tavoly-tool-arguments-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0

check() {  # check TOOL WANTED_STATUS STREAM ARGUMENT...: STREAM (out/err) begins with the usage
  local tool=$1 wanted=$2 stream=$3
  shift 3
  "$tool" "$@" >out 2>err
  local status=$?
  local name
  name=$(basename "$tool")
  if [ "$status" -ne "$wanted" ] || ! grep -q '^usage: ' "$stream"; then
    echo "FAILED: $name $* gave status $status (wanted $wanted, usage on std$stream)" >&2
    failures=$((failures + 1))
  fi
  local written
  written=$(find . -mindepth 1 ! -name out ! -name err -printf '%P ')
  if [ -n "$written" ]; then
    echo "FAILED: $name $* wrote: $written" >&2
    failures=$((failures + 1))
    find . -mindepth 1 ! -name out ! -name err -delete
  fi
}

replay=$1
shift
check "$replay" 0 out --help
check "$replay" 2 err --out --view </dev/null
check "$replay" 2 err --in /dev/null --out

for tool in "$@"; do
  check "$tool" 0 out --help
  check "$tool" 0 out -h
  check "$tool" 2 err
  check "$tool" 2 err --bogus
  check "$tool" 2 err -x
  check "$tool" 2 err one two three
done
[ "$failures" -eq 0 ] || exit 1
echo "tool arguments: passed"
