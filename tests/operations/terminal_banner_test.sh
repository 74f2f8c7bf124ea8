#!/usr/bin/env bash
# The banner of ./run's start step names the printer output that the
# settings configure, read as the host reads them (section and key names in
# any case; the settings key over the settings file once it holds a PosID;
# a key below a broken section line in no section):
#  - with the real programs: a file of lower-case section and key names is
#    named, and a receipt reaches it; under a broken "[Misc" line the
#    output named is the host's default, the one the host then opens;
#  - for each kind of output, with a stand-in host that only holds the
#    host's lock (the banner comes once the host holds it);
#  - a printer file that cannot be made is said in the start's own words.
#   terminal_banner_test.sh SOURCE_DIR BIN_DIR
set -uo pipefail
set -m
src=$1
bin=$2

tmp=$(mktemp -d /tmp/tavoly-terminal-banner-test-XXXXXX)
home=$tmp/home
export TAVOLY_RUNTIME_DIR=$tmp/runtime
export QT_QPA_PLATFORM=offscreen
# No print server of the machine is asked about a queue.
export CUPS_SERVER=$tmp/no-print-server
export TAVOLY_COM_DIR=$tmp/dev TAVOLY_LPT_DIR=$tmp/dev
unset DISPLAY WAYLAND_DISPLAY TAVOLY_GROUP

. "$(dirname "$0")/terminal_common.sh"

label='Printer output (what reaches the printer):   '

# Starts a terminal in a fresh home with the settings file given (and the
# settings key in $key_text when set), checks the banner's line (and a line
# SAID when given) and that the start printed no shell error, runs CHECK
# when given, and stops it.
#   banner_case NAME PROGRAMS EXPECTED SETTINGS [SAID] [CHECK]
banner_case() {
  local name=$1 programs=$2 expected=$3 said=${5:-} check=${6:-} pid
  rm -rf "$home"
  mkdir -p "$home/ini"
  printf '%s\n' "$4" >"$home/ini/TavolyNb.ini"
  [ -z "${key_text:-}" ] || printf '%s\n' "$key_text" >"$home/registry"
  TAVOLY_RUN_HOME=$home "$src/scripts/terminal" --bin "$programs" start >"$tmp/$name.out" 2>&1 &
  pid=$!
  eventually 60 running "$name" || fail "$name: the start did not run"
  grep -qxF "$label$expected" "$tmp/$name.out" ||
    fail "$name: the banner does not say \"$expected\": $(grep '^Printer output' "$tmp/$name.out")"
  [ -z "$said" ] || grep -qxF "$said" "$tmp/$name.out" || fail "$name: the start did not say \"$said\""
  ! grep -q 'terminal: line [0-9]*:' "$tmp/$name.out" || fail "$name: the start printed a shell error"
  [ -z "$check" ] || "$check"
  "$programs/tavolynb" /shutdown >/dev/null 2>&1
  stopped_in_order "$name" "$pid" /shutdown
  rm -f "$tmp/$name.out"
}

# -- the real terminal: the file it names is the one its host prints to
feed_receipt() {
  printf 'named in the banner\r\n' >"$home/pos-port"
  eventually 30 grep -q 'named in the banner' "$tmp/elsewhere.prn" 2>/dev/null ||
    fail "the receipt did not reach the file the banner names"
}
# Its engine's ports on loopback addresses of its own: on every address they
# would keep the tests running beside it from theirs.
block="127.$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1))."
banner_case real "$bin" "$tmp/elsewhere.prn" "[Network]
Binding=${block}1
Netmask=255.255.255.252
[misc]
outputprn=FILE
[PRINTER]
file=$tmp/elsewhere.prn
inputdev=$home/host-port
INPUTENABLED=1" "" feed_receipt

# A key below a broken section line belongs to no section: the host keeps
# its default output, LPT1, and the banner names what the host opens.
host_opens_lpt1() {
  eventually 30 grep -qF "Printer output LPT1 fails: cannot open $tmp/dev/lp0 (" "$tmp/broken-section.out" ||
    fail "the host did not open the LPT1 the banner names"
}
banner_case broken-section "$bin" "the device $tmp/dev/lp0 (LPT1)" "[Network]
Binding=${block}1
Netmask=255.255.255.252
[Misc
OutputPrn=PAPER
[Printer]
inputdev=$home/host-port
INPUTENABLED=1" "" host_opens_lpt1

# -- the stand-in host: holds the host's lock until "tavolynb /shutdown"
stand_in=$tmp/stand-in
make_stand_in "$stand_in" "$bin/tavolynb"

# in_case NAME SETTINGS EXPECTED [SAID]: with the stand-in; SETTINGS as printf takes them.
in_case() { banner_case "$1" "$stand_in" "$3" "$(printf "$2")" "${4:-}"; }

in_case winprn '[Misc]\nOutputPrn=WINPRN\n[Printer]\nWindows=Receipts 2\n' "the CUPS queue Receipts 2 (raw jobs)"
in_case winprn-unnamed '[Misc]\nOutputPrn=WINPRN\n' "nowhere: OutputPrn is WINPRN and [Printer] Windows names no queue"
in_case file-unnamed '[Misc]\nOutputPrn=FILE\n' "nowhere: OutputPrn is FILE and [Printer] File is empty"
in_case lpt '[Misc]\nOutputPrn=LPT\n' "the device $tmp/dev/lp0 (LPT1)"
in_case lpt-mapped '[misc]\noutputprn=LPT\n[printer]\nlpt=02\n[devices]\nlpt2=/dev/usb/lp0\n' "the device /dev/usb/lp0 (LPT2)"
in_case default '' "the device $tmp/dev/lp0 (LPT1)"
in_case serial '[Misc]\nOutputPrn=SERIAL\n[Printer]\nPort=3\n' "the serial device $tmp/dev/ttyS2 (COM3)"
in_case serial-none '[Misc]\nOutputPrn=SERIAL\n[Printer]\nPort=0\n' "nowhere: OutputPrn is SERIAL and [Printer] Port is 0"
in_case log '[Misc]\nOutputPrn=LOG\n' "the print log window (View Print Log in the tray icon's menu)"
in_case nil '[Misc]\r\nOutputPrn = NIL\r\n' "nowhere: OutputPrn is NIL, the printer's bytes are dropped"
# The host takes the output's names in any letter case; another is no output.
in_case lower-case "[Misc]\nOutputPrn=file\n[Printer]\nFile=$tmp/lower.prn\n" "$tmp/lower.prn"
# A printer file that cannot be made is said in the start's own words; the start runs on.
in_case file-folder-missing "[Misc]\nOutputPrn=FILE\n[Printer]\nFile=$tmp/missing/out.prn\n" "$tmp/missing/out.prn" \
  "The printer file $tmp/missing/out.prn cannot be made (its folder $tmp/missing is missing); the host holds the printer's bytes until that file is there and can be written."
in_case unknown '[Misc]\nOutputPrn=BANANA\n' "nowhere: OutputPrn \"BANANA\" is not one of FILE, LPT, SERIAL, WINPRN, LOG, NIL; the printer's bytes are held"

# Once the settings dialog has written the settings key, the host reads it alone.
key_text=$(printf '"PosID"="1"\n"outputprn"="FILE"\n"Prn_File"="%s"\n' "$tmp/key \\\"quoted\\\".prn")
in_case key '[Misc]\nOutputPrn=NIL\n' "$tmp/key \"quoted\".prn"
key_text=$(printf '"PosID"="1"\n"OutputPrn"="SERIAL"\n"Prn_Port"=dword:0000000a\n"COM10"="/dev/ttyUSB1"\n')
in_case key-serial '[Misc]\nOutputPrn=NIL\n' "the serial device /dev/ttyUSB1 (COM10)"
# A key without a PosID is not read.
key_text='"OutputPrn"="LOG"'
in_case key-without-posid '[Misc]\nOutputPrn=NIL\n' "nowhere: OutputPrn is NIL, the printer's bytes are dropped"
echo "terminal banner: passed"
