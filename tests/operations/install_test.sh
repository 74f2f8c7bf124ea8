#!/usr/bin/env bash
# cmake --install of a built tree into a fresh prefix lays out the programs,
# the engine in its private folder beside them, the engine's header and the
# autostart entry, and nothing else (no test, tool or benchmark).
#   install_test.sh CMAKE BUILD_DIR
set -uo pipefail
cmake=$1
tree=$2
prefix=$(mktemp -d /tmp/tavoly-install-test-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

"$cmake" --install "$tree" --prefix "$prefix" >"$prefix/.log" 2>&1 || { cat "$prefix/.log" >&2; fail "cmake --install failed"; }
rm -f "$prefix/.log"

expected='bin/tavolyhestrel
bin/tavolynb
etc/xdg/autostart/tavolynb.desktop
include/tavoly/slave_if.h
lib/tavoly/libslave.so'
laid_out=$(cd "$prefix" && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort)
[ "$laid_out" = "$expected" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$laid_out"))"

for program in bin/tavolynb bin/tavolyhestrel; do
  [ -x "$prefix/$program" ] || fail "$program is not executable"
done
# The host finds its engine at <its folder>/../lib/tavoly.
[ "$prefix/bin/../lib/tavoly/libslave.so" -ef "$prefix/lib/tavoly/libslave.so" ] || fail "engine not beside bin"
# Read whole first: grep -q stops reading at its match, and under pipefail
# the nm it leaves writing would fail the line.
exports=$(nm -D --defined-only "$prefix/lib/tavoly/libslave.so") || fail "nm cannot read libslave.so"
grep -qw slave_activate <<<"$exports" || fail "libslave.so lacks its exports"
# The public header stands alone, for C as for C++.
echo '#include <tavoly/slave_if.h>' | cc -fsyntax-only -I"$prefix/include" -x c - || fail "header does not compile as C"
echo '#include <tavoly/slave_if.h>' | c++ -fsyntax-only -I"$prefix/include" -x c++ - || fail "header does not compile as C++"
# The entry names the installed host, which need not be on PATH.
grep -qxF "Exec=$prefix/bin/tavolynb" "$prefix/etc/xdg/autostart/tavolynb.desktop" ||
  fail "autostart entry does not start $prefix/bin/tavolynb: $(grep '^Exec=' "$prefix/etc/xdg/autostart/tavolynb.desktop")"
grep -qx 'Type=Application' "$prefix/etc/xdg/autostart/tavolynb.desktop" || fail "autostart entry is no application"
# A prefix with a blank and a $ is quoted and escaped as desktop entries
# want it (a \ doubled again by the entry's own escape rule).
spaced="$prefix/with blank \$HOME"
"$cmake" --install "$tree" --prefix "$spaced" >"$prefix/.log" 2>&1 || { cat "$prefix/.log" >&2; fail "cmake --install into '$spaced' failed"; }
grep -qxF "Exec=\"$prefix/with blank \\\\\$HOME/bin/tavolynb\"" "$spaced/etc/xdg/autostart/tavolynb.desktop" ||
  fail "autostart entry does not quote its path: $(grep '^Exec=' "$spaced/etc/xdg/autostart/tavolynb.desktop")"
echo "install layout: passed"
