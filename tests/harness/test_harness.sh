#!/usr/bin/env bash
# Runs kvo-harness against the virtual arm: a session for each example trace and for traces
# with unusual but valid content (the sink calls, the session records, the summary and the
# drawing are checked by check_session.py; the sink calls of the example traces and of
# traces/digits.csv also against their golden files by compare_golden.py), then every failure
# a user can meet: bad usage, outputs that would overwrite an input, missing or unusable
# plug-ins and arm libraries, broken traces. Each failure is checked for its exit code and
# message, and for leaving every file of the folder as it was (the outputs of an earlier run
# included).
#   tests/harness/test_harness.sh BUILD_DIR native   the Linux build
#   tests/harness/test_harness.sh BUILD_DIR wine     the win32 build; run it inside
#                                                     scripts/wine-env.sh (wine on PATH)
#   tests/harness/test_harness.sh BUILD_DIR wine64   the win64 build: the x64 harness and
#       plug-in, with the i686 virtual arms behind the plug-in's bridge (both from the i686
#       build: KVO_I686_BUILD, default BUILD_DIR/../win32); run it inside
#       KVO_WINEARCH=win64 scripts/wine-env.sh
#   tests/harness/test_harness.sh BUILD_DIR native --write-golden
#       runs only the sessions that have a golden file and writes those files anew from them
#       (after a deliberate change of the plug-in's behaviour or of a trace)
set -uo pipefail

write_golden=
[ $# -eq 3 ] && [ "$3" = --write-golden ] && write_golden=1 && set -- "$1" "$2"
[ $# -eq 2 ] && [ -d "$1" ] && { [ "$2" = native ] || [ "$2" = wine ] || [ "$2" = wine64 ]; } || {
  echo "usage: $0 BUILD_DIR native|wine|wine64 [--write-golden]" >&2
  exit 2
}
build=$(cd "$1" && pwd)
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
python=/usr/bin/python3

# One folder laid out as an integrator would: plug-in and harness side by side, arm libraries
# in folders of their own, traces beside them. The harness's own output goes to $logs.
work=$(mktemp -d /tmp/kvo-harness-test.XXXXXX)
logs=$(mktemp -d /tmp/kvo-harness-logs.XXXXXX)
trap 'rm -rf "$work" "$logs"' EXIT
# The arm libraries come from the build under test, except for the x64 plug-in: its bridge
# loads the i686 build's.
arms=$build
if [ "$mode" = wine ]; then
  ext=dll
  run=(wine kvo-harness.exe)
  cp "$build/KvoScannerCimcore.dll" "$build/kvo-harness.exe" "$work/"
elif [ "$mode" = wine64 ]; then
  ext=dll
  run=(wine kvo-harness.exe)
  arms=$(cd "${KVO_I686_BUILD:-$build/../win32}" && pwd) || exit 2
  cp "$build/KvoScannerCimcore.dll" "$build/kvo-harness.exe" "$work/"
  # The bridge beside the plug-in, as shipped: the one beside the build's plug-in, else the
  # i686 build's own.
  bridge=$build/kvo-arm-bridge.exe
  [ -f "$bridge" ] || bridge=$arms/kvo-arm-bridge.exe
  cp "$bridge" "$work/" || exit 2
else
  ext=so
  run=(./kvo-harness)
  cp "$build/KvoScannerCimcore.so" "$build/libkvo_platform.so" "$build/kvo-harness" "$work/"
fi
mkdir -p "$work/arm" "$work/arm-traced" "$work/arm-dirtrace/winrds-trace.csv" "$work/old-arm" \
  "$work/empty" "$work/Folder.$ext" "$work/no-control"
cp "$arms/arms/full/winrds.$ext" "$work/arm/"
cp "$arms/arms/full/winrds.$ext" "$work/arm-traced/"
cp "$arms/arms/full/winrds.$ext" "$work/arm-dirtrace/"
cp "$root/examples/circle.csv" "$work/arm-traced/winrds-trace.csv"
cp "$arms/arms/no-setprobenumber/winrds.$ext" "$work/old-arm/"
cp "$build/KvoScannerCimcore.$ext" "$work/Renamed.$ext"
# A library that loads but has no control API, as a real arm library: a copy of the plug-in
# (of the arm libraries' word size).
cp "$arms/KvoScannerCimcore.$ext" "$work/no-control/winrds.$ext"
cp "$root"/examples/*.csv "$root"/tests/harness/traces/*.csv "$work/"
# The recording arm library in front of the virtual arm with the circle trace beside it, set up
# by its settings file; its recordings go to a folder of their own. The session "recorded" runs
# through it and must stop at the end of the trace, as directly: on x64 the virtual arm behind
# it is in the bridge, from a folder other than the one the plug-in loads from. Always the
# i686 build's recorder: the x64 plug-in's bridge loads it.
mkdir -p "$work/rec" "$work/recordings"
cp "$arms/recorder/winrds.$ext" "$work/rec/"
printf 'real=../arm-traced/winrds.%s\nout=../recordings\n' "$ext" >"$work/rec/winrds-recorder.txt"
# FIFOs where a trace or the recorder's settings are read (a reader would wait for a writer).
# Under Wine a FIFO is no file a Windows program meets.
if [ "$mode" = native ]; then
  mkdir -p "$work/arm-fifo" "$work/rec-fifo"
  cp "$build/arms/full/winrds.$ext" "$work/arm-fifo/"
  mkfifo "$work/arm-fifo/winrds-trace.csv"
  cp "$build/recorder/winrds.$ext" "$work/rec-fifo/"
  mkfifo "$work/rec-fifo/winrds-recorder.txt"
fi
# A folder with a long name, for its 8.3 short name under Wine.
mkdir -p "$work/long-folder-name"
short_folder=long-folder-name
if [ "$mode" != native ]; then
  short_folder=$(winepath -s "$work/long-folder-name" 2>/dev/null | tr -d '\r')
  short_folder=${short_folder##*[\\/]}
  work_win=$(winepath -w "$work" 2>/dev/null | tr -d '\r')
fi
# Recordings of a recorder that cannot read its settings go outside the work folder.
rec_out=$logs/recordings
mkdir -p "$rec_out"

# Traces: valid ones with unusual content, and broken ones.
t=$work/traces
mkdir -p "$t"
sample=0,1,2,3,0,0,1,0,0
# A byte-order mark, CR LF line ends, a header, tabs, '+', '.5', '1.' and numbers too small for
# a double (read as 0); three points apart from each other.
printf '\xEF\xBB\xBFt_ms,x,y,z,i,j,k,button1,button2\r\n0,\t+1,.5,1e-400,0,0,1,0,0\r\n5,2.,0,-1e-400,0,0,1,0,0\r\n10,3e0,0,0,0,0,1,0,0\r\n' >"$t/unusual.csv"
# Points spanning nearly the whole range of a double, in a stroke and tracked.
printf '0,-1e308,-1e308,0,0,0,1,0,0\n1,1e308,1e308,0,0,0,1,0,0\n2,1.7976931348623157e308,0,0,0,0,1,1,0\n3,-1.7976931348623157e308,5,0,0,0,1,1,0\n4,0,0,0,0,0,1,0,0\n' >"$t/extreme.csv"
printf '# a broken trace\nt_ms,x,y,z,i,j,k,button1,button2\n0,1,2,3,0,0,1,0,0\n10,1,2,zz,0,0,1,0,0\n' >"$t/bad.csv"
printf '0,1,2,3,0,0,1,0,0\n1e13,1,2,3,0,0,1,0,0\n' >"$t/far-time.csv"
printf '+-5,1,2,3,0,0,1,0,0\n' >"$t/double-sign.csv"
printf '0,1e400,2,3,0,0,1,0,0\n' >"$t/too-large.csv"
printf '0,inf,2,3,0,0,1,0,0\n' >"$t/infinite.csv"
printf '0,1,2,3\0,0,0,1,0,0\n' >"$t/zero-byte.csv"
printf '0,1,2,\xC3\xA9,0,0,1,0,0\n' >"$t/utf8.csv"
printf '5,1,2,3,0,0,1,0,0\n4,1,2,3,0,0,1,0,0\n' >"$t/backwards.csv"
printf '0,1,2,3,0,0,1,70000,0\n' >"$t/button.csv"
printf '0,1,2,3,0,0,1\n' >"$t/short.csv"
printf '# nothing but a comment\n\nt_ms,x,y,z,i,j,k,button1,button2\n' >"$t/no-samples.csv"
head -c 70000 /dev/zero | tr '\0' '#' >"$t/long-line.csv"
: >"$t/empty.csv"
# Event rows (t_ms,event,button1,button2) that are malformed; the marker is the exact word.
printf '0,1,2,3,0,0,1,0,0\n10,event,1\n' >"$t/event-short.csv"
printf '0,event,1,0,0\n' >"$t/event-long.csv"
printf 'soon,event,1,0\n' >"$t/event-time.csv"
printf '10,1,2,3,0,0,1,0,0\n5,event,1,0\n' >"$t/event-back.csv"
printf '0,event,0,-1\n' >"$t/event-button.csv"
printf '0,Event,1,0\n' >"$t/event-word.csv"
printf '0.2,1,2,3,0,0,1,0,0\n0.1,1,2,3,0,0,1,0,0\n' >"$t/backwards-fraction.csv"
printf 't_ms,x,y,z,i,j,k,button1,button2\r0,1,2,3,0,0,1,0,0\r1,1,2,3,0,0,1,0,0\r' >"$t/cr-only.csv"
[ "$mode" = native ] && mkfifo "$t/fifo.csv"
printf '%s\n' "$sample" >"$t/locked.csv"
chmod 000 "$t/locked.csv"

# A local time far from UTC, so that a local time given as UTC shows.
export TZ=Pacific/Chatham

. "$here/wine_errors.sh"
passed=0
failed=0
# harness NAME ENV ARGS...: runs it in the work folder (ENV: "-" or VAR=VALUE,VAR=VALUE);
# stdout to $logs/NAME.out, stderr to $logs/NAME.err (carriage returns removed), exit code
# in $status.
harness() {
  local name=$1 envs=$2
  shift 2
  local vars=()
  [ "$envs" = - ] || IFS=, read -ra vars <<<"$envs"
  (cd "$work" && env "${vars[@]}" timeout 60 "${run[@]}" "$@" >"$logs/$name.out" 2>"$logs/$name.err")
  status=$?
  sed -i 's/\r$//' "$logs/$name.out" "$logs/$name.err"
  keep_wine_errors "$name"
}
result() {  # result NAME OK [DETAILS...]
  if [ "$2" = 0 ]; then
    passed=$((passed + 1))
    echo "PASS $1"
  else
    failed=$((failed + 1))
    echo "FAIL $1"
    shift 2
    printf '%s\n' "$@" ${wine_errors:+"Wine's errors:" "$wine_errors"} | sed 's/^/    /'
  fi
  wine_errors=
}
# Every file and folder of the work folder: kind, mode, and for all but folders (whose time
# changes as the harness's temporary files come and go) size, modification time and checksum.
snapshot() {
  (cd "$work" && find . \( -type d -printf '%p %y %m\n' \) -o -printf '%p %y %m %s %T@\n' | sort &&
    find . -type f -readable -print0 | sort -z | xargs -0 -r sha256sum)
}
leftovers() {  # temporary files of the harness left in the work folder
  (cd "$work" && find . -name '.*.kvo-*.tmp' -o -name 'kvo*.tmp')
}

# --- sessions -----------------------------------------------------------------------------
# name | env | harness options | plane | collapsed kinds ('-': not checked) | exact counts |
# stop reason | golden file of the sink calls ('-': none), from the repository's root. Fast
# replay where only the order matters; the button trace is replayed at its own pace, since
# the plug-in tells a click from a long press by its duration.
fast=KVO_ARM_TRACE_FAST=1
# A trace whose name is no valid UTF-8 (a Latin-1 byte) and holds characters that JSON and
# XML must escape: the session record and the drawing must still be valid and name it.
# Windows file names cannot hold some of these. (No spaces: the table's fields are words.)
odd_name=$(printf 'traces/caf\xE9&<"\\>.csv')
[ "$mode" != native ] && odd_name='traces/caf&co.csv'
cp "$root/examples/circle.csv" "$work/$odd_name"
# A unit with characters XML cannot hold (U+FFFE, U+FFFF, a control character): the drawing
# must stay well-formed. Wine hands a program its arguments in the Windows code page.
odd_unit=$(printf 'in\xEF\xBF\xBE\x01ch\xEF\xBF\xBF')
[ "$mode" != native ] && odd_unit='in&ch'
session_cases="
circle   | KVO_ARM_TRACE=circle.csv,$fast  | --arm-dir arm --button-mode 1 | xy | AcquisitionBegin TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint | TrackPoint=31 StrokePoint=121 | end of the trace | examples/golden/circle.jsonl
recorded | $fast                           | --arm-dir rec --button-mode 1 | xy | AcquisitionBegin TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint | TrackPoint=31 StrokePoint=121 | end of the trace | examples/golden/circle.jsonl
beside   | $fast                           | --arm-dir arm-traced --button-mode 1 | xy | AcquisitionBegin TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint | TrackPoint=31 StrokePoint=121 | end of the trace | examples/golden/circle.jsonl
points   | KVO_ARM_TRACE=points.csv,$fast  | --arm-dir arm --button-mode 0 | xz | AcquisitionBegin TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint | StrokePoint=3 | end of the trace | examples/golden/points.jsonl
buttons  | KVO_ARM_TRACE=buttons.csv       | --arm-dir arm --button-mode 1 --detect 1 | xy | AcquisitionBegin TrackPoint ButtonDown ButtonClick TrackPoint ButtonDown ButtonPress TrackPoint | ButtonDown=2 | end of the trace | examples/golden/buttons.jsonl
digits   | KVO_ARM_TRACE=digits.csv,$fast  | --arm-dir arm --button-mode 0 --unit inch | xy | AcquisitionBegin StrokeBegin StrokePoint StrokeEnd StrokeBegin StrokePoint StrokeEnd StrokeBegin StrokePoint StrokeEnd StrokeBegin StrokePoint StrokeEnd StrokeBegin StrokePoint StrokeEnd | StrokePoint=5 | end of the trace | tests/harness/golden/digits.jsonl
count    | KVO_ARM_TRACE=circle.csv        | --arm-dir arm --button-mode 1 --points 5 | xy | - | - | point count reached | -
old-name | KVO_ARM_TRACE=circle.csv        | --arm-dir arm --button-mode 1 --samples 5 | xy | - | - | point count reached | -
duration | -                               | --arm-dir arm --duration-ms 200 --points 99999999999 | xy | - | - | duration reached | -
unusual  | KVO_ARM_TRACE=traces/unusual.csv,$fast | --arm-dir arm --button-mode 1 | xy | AcquisitionBegin TrackPoint | TrackPoint=3 | end of the trace | -
extreme  | KVO_ARM_TRACE=traces/extreme.csv,$fast | --arm-dir arm --button-mode 1 | xy | AcquisitionBegin TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint | TrackPoint=3 StrokePoint=2 | end of the trace | -
odd-name | KVO_ARM_TRACE=$odd_name,$fast | --arm-dir arm --button-mode 1 --unit <in> | yz | AcquisitionBegin TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint | TrackPoint=31 StrokePoint=121 | end of the trace | examples/golden/circle.jsonl
odd-unit | KVO_ARM_TRACE=points.csv,$fast | --arm-dir arm --button-mode 0 --unit $odd_unit | xy | - | StrokePoint=3 | end of the trace | -
stop-after | KVO_ARM_TRACE=circle.csv,$fast | --arm-dir arm --button-mode 1 --duration-ms 2000 --fault stop-after=40 | xy | AcquisitionBegin TrackPoint StrokeBegin StrokePoint | TrackPoint=20 StrokePoint=20 | duration reached | -
hang-waits | KVO_ARM_TRACE=circle.csv,$fast | --arm-dir arm --button-mode 1 --duration-ms 100 --fault hang-waits | xy | AcquisitionBegin | TrackPoint=0 StrokePoint=0 | duration reached | -
"
# What the session record must name: the virtual arm's version, and the plug-in's version
# from its version block (a Linux shared object has none).
arm_version=5.1.3
plugin_version=null
[ "$mode" != native ] && plugin_version=1.2.0.0
written=
while IFS='|' read -r name envs options plane kinds counts stopped golden; do
  name=$(echo $name)
  [ -n "$name" ] || continue
  kinds=$(echo $kinds)
  counts=$(echo $counts)
  golden=$(echo $golden)
  [ "$kinds" = - ] && kinds=
  [ "$counts" = - ] && counts=
  [ "$golden" = - ] && golden=
  [ -z "$write_golden" ] || [ -n "$golden" ] || continue
  # The arm folder's name and the unit, as the session record must give them.
  arm_dir=$(echo " $options " | sed -n 's/.* --arm-dir \([^ ]*\) .*/\1/p')
  unit=$(echo " $options " | sed -n 's/.* --unit \([^ ]*\) .*/\1/p')
  # shellcheck disable=SC2086 # options are words
  harness "$name" $envs $options --quiet --jsonl "$name.jsonl" --svg "$name.svg" \
    --plane $plane KvoScannerCimcore.dll
  if [ "$status" != 0 ]; then
    result "session $name" 1 "exit code $status" "$(cat "$logs/$name.err")"
    continue
  fi
  if [ -n "$write_golden" ]; then
    # A golden file that two sessions share is written by the first and checked by the rest.
    if [[ " $written " = *" $golden "* ]]; then
      difference=$("$python" "$here/compare_golden.py" "$root/$golden" "$work/$name.jsonl" 2>&1)
      result "golden $golden also matches session $name" $? "$difference"
    else
      "$python" "$here/compare_golden.py" --write "$root/$golden" "$work/$name.jsonl"
      result "golden $golden written from session $name" $?
      written="$written $golden"
    fi
    continue
  fi
  details=$("$python" "$here/check_session.py" --jsonl "$work/$name.jsonl" \
    --summary "$logs/$name.out" --svg "$work/$name.svg" --stopped "$(echo $stopped)" \
    --kinds "$kinds" --counts "$counts" --plane $plane --unit "${unit:-mm}" \
    --arm-dir "$arm_dir" --arm-version $arm_version --plugin-version $plugin_version)
  ok=$?
  if [ -n "$golden" ]; then
    difference=$("$python" "$here/compare_golden.py" "$root/$golden" "$work/$name.jsonl" 2>&1) || {
      ok=1
      details="$details
against $golden: $difference"
    }
  fi
  left=$(leftovers)
  [ -z "$left" ] || { ok=1; details="$details
temporary files left: $left"; }
  result "session $name" $ok "$details"
done <<<"$session_cases"
if [ -n "$write_golden" ]; then
  echo "$passed written, $failed failed"
  [ "$failed" = 0 ]
  exit
fi

# --- failures -----------------------------------------------------------------------------
# name | where (all, native, wine: both Wine modes, user: native and not root) | env | harness arguments (as
# shell words) | exit code | text expected on stderr. Every case also names the outputs of the
# circle session above (--jsonl circle.jsonl --svg circle.svg, before its own arguments, which
# may override them): they, like every other file, must stay as they were.
failure_cases="
no plug-in          | all    | -  | missing/KvoScannerCimcore.dll | 3 | no such file
plug-in a folder    | all    | -  | --arm-dir arm Folder.dll | 3 | Folder.$ext: it is a directory
inactive            | all    | -  | --arm-dir arm Renamed.dll | 3 | is inactive: its file must be named KvoScannerCimcore.$ext, not Renamed.$ext
no arm library      | all    | -  | --arm-dir empty KvoScannerCimcore.dll | 4 | WinRDS is not installed or is an older version
incomplete arm      | all    | -  | --arm-dir old-arm KvoScannerCimcore.dll | 4 | WinRDS version too low
refused             | all    | -  | --arm-dir arm --button-mode 3 KvoScannerCimcore.dll | 1 | MeasureStart returned 2
bad plane           | all    | -  | --plane ab KvoScannerCimcore.dll | 2 | --plane takes xy, xz or yz, not 'ab'
unknown option last | all    | -  | KvoScannerCimcore.dll --verbos | 2 | unknown option '--verbos'
value missing       | all    | -  | KvoScannerCimcore.dll --jsonl | 2 | --jsonl needs a value
value an option     | all    | -  | --jsonl --svg x.svg KvoScannerCimcore.dll | 2 | --jsonl needs a file name, not the option '--svg'
empty file name     | all    | -  | --svg '' KvoScannerCimcore.dll | 2 | --svg needs a file name
empty unit          | all    | -  | --unit '' KvoScannerCimcore.dll | 2 | --unit needs a unit name
space before number | all    | -  | --button-mode ' 5' KvoScannerCimcore.dll | 2 | --button-mode needs an integer from -2147483648 to 2147483647, not ' 5'
space after number  | all    | -  | --button-mode '5 ' KvoScannerCimcore.dll | 2 | not '5 '
count too large     | all    | -  | --points 99999999999999999999 KvoScannerCimcore.dll | 2 | --points needs a count from 1 to 9223372036854775807
count zero          | all    | -  | --samples 0 KvoScannerCimcore.dll | 2 | --samples needs a count from 1
negative duration   | all    | -  | --duration-ms -1 KvoScannerCimcore.dll | 2 | --duration-ms needs a whole number of milliseconds
two plug-ins        | all    | -  | KvoScannerCimcore.dll Renamed.dll | 2 | one plug-in only
output is trace     | all    | KVO_ARM_TRACE=circle.csv | --arm-dir arm --jsonl circle.csv KvoScannerCimcore.dll | 2 | would overwrite the trace named by KVO_ARM_TRACE
output is trace too | all    | -  | --arm-dir arm-traced --svg arm-traced/winrds-trace.csv KvoScannerCimcore.dll | 2 | would overwrite the trace beside the arm library
output is plug-in   | all    | -  | --arm-dir arm --svg KvoScannerCimcore.$ext KvoScannerCimcore.dll | 2 | would overwrite the plug-in
output is arm       | all    | -  | --arm-dir arm --jsonl arm/winrds.$ext KvoScannerCimcore.dll | 2 | would overwrite the arm library
output is arm again | all    | -  | --arm-dir arm --jsonl ./arm/../arm/winrds.$ext KvoScannerCimcore.dll | 2 | would overwrite the arm library
outputs the same    | all    | -  | --arm-dir arm --jsonl same.out --svg ./same.out KvoScannerCimcore.dll | 2 | --jsonl and --svg name the same file
outputs the same 2  | all    | -  | --arm-dir arm --jsonl circle.svg KvoScannerCimcore.dll | 2 | --jsonl and --svg name the same file
output is platform  | native | -  | --arm-dir arm --jsonl libkvo_platform.so KvoScannerCimcore.dll | 2 | would overwrite a library of the plug-in
output links plug-in| native | -  | --arm-dir arm --jsonl link.jsonl KvoScannerCimcore.dll | 2 | would overwrite the plug-in
output is real trace| all    | -  | --arm-dir rec --jsonl arm-traced/winrds-trace.csv KvoScannerCimcore.dll | 2 | would overwrite the trace of the real arm library behind the recorder
output is settings  | all    | -  | --arm-dir rec --svg rec/winrds-recorder.txt KvoScannerCimcore.dll | 2 | would overwrite the recording arm library's settings
output is real arm  | all    | -  | --arm-dir rec --jsonl arm-traced/winrds.$ext KvoScannerCimcore.dll | 2 | would overwrite the real arm library behind the recorder
output is recording | all    | -  | --arm-dir rec --jsonl recordings/recording-20250314-092653-2.csv KvoScannerCimcore.dll | 2 | may overwrite the recording that the recording arm library makes
output is trace, registry | native | KVO_HARNESS_REGISTRY=REG_SZ:$work/arm-traced | --svg arm-traced/winrds-trace.csv KvoScannerCimcore.dll | 2 | would overwrite the trace beside the arm library
registry binary     | native | KVO_HARNESS_REGISTRY=REG_BINARY:$(printf '%s' "$work/arm-traced" | od -An -tx1 | tr -d ' \n')00 | --svg arm-traced/winrds-trace.csv KvoScannerCimcore.dll | 4 | WinRDS is not installed
outputs 8.3 and long| wine   | -  | --arm-dir arm --jsonl '$short_folder\new.jsonl' --svg long-folder-name/new.jsonl KvoScannerCimcore.dll | 2 | --jsonl and --svg name the same file
outputs \\?\ and plain | wine | - | --arm-dir arm --jsonl '\\\\?\\${work_win:-}\new.jsonl' --svg new.jsonl KvoScannerCimcore.dll | 2 | --jsonl and --svg name the same file
output a folder     | all    | -  | --arm-dir arm --jsonl empty KvoScannerCimcore.dll | 5 | cannot write empty: it is a directory
output nowhere      | all    | -  | --arm-dir arm --svg nowhere/x.svg KvoScannerCimcore.dll | 5 | cannot write nowhere/x.svg
output disk full    | native | -  | --arm-dir arm --jsonl /dev/full KvoScannerCimcore.dll | 5 | cannot write /dev/full: No space left on device
bad trace           | all    | KVO_ARM_TRACE=traces/bad.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 4: z is not a decimal number: 'zz'
time beyond range   | all    | KVO_ARM_TRACE=traces/far-time.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 2: t_ms lies outside -1e12..1e12 ms and cannot be paced: '1e13'
two signs           | all    | KVO_ARM_TRACE=traces/double-sign.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1: t_ms is not a decimal number: '+-5'
number too large    | all    | KVO_ARM_TRACE=traces/too-large.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1: x is too large for a double: '1e400'
infinite number     | all    | KVO_ARM_TRACE=traces/infinite.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1: x is not a decimal number: 'inf'
NUL byte            | all    | KVO_ARM_TRACE=traces/zero-byte.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1: z is not a decimal number: '3\x00'
non-ASCII byte      | all    | KVO_ARM_TRACE=traces/utf8.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1: z is not a decimal number: '\xC3\xA9'
time going back     | all    | KVO_ARM_TRACE=traces/backwards.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 2: t_ms goes back in time: 4 after 5
button too large    | all    | KVO_ARM_TRACE=traces/button.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1: button1 is not an integer 0..65535: '70000'
too few fields      | all    | KVO_ARM_TRACE=traces/short.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1: expected 9 fields
no samples          | all    | KVO_ARM_TRACE=traces/no-samples.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | no sample or event lines in it
empty trace         | all    | KVO_ARM_TRACE=traces/empty.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | no sample or event lines in it
event too short     | all    | KVO_ARM_TRACE=traces/event-short.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 2: an event line has 4 fields (t_ms,event,button1,button2), found 3
event too long      | all    | KVO_ARM_TRACE=traces/event-long.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1: an event line has 4 fields (t_ms,event,button1,button2), found 5
event bad time      | all    | KVO_ARM_TRACE=traces/event-time.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1: t_ms is not a decimal number: 'soon'
event going back    | all    | KVO_ARM_TRACE=traces/event-back.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 2: t_ms goes back in time: 5 after 10
event bad button    | all    | KVO_ARM_TRACE=traces/event-button.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1: event button2 is not an integer 0..65535: '-1'
event word wrong    | all    | KVO_ARM_TRACE=traces/event-word.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1: expected 9 fields
line too long       | all    | KVO_ARM_TRACE=traces/long-line.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1 is longer than 65536 bytes
trace a folder      | all    | KVO_ARM_TRACE=empty | --arm-dir arm KvoScannerCimcore.dll | 6 | cannot read trace empty: it is a directory
trace folder beside | all    | -  | --arm-dir arm-dirtrace KvoScannerCimcore.dll | 6 | winrds-trace.csv: it is a directory
trace a FIFO        | native | KVO_ARM_TRACE=traces/fifo.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | cannot read trace traces/fifo.csv: it is not a regular file
trace FIFO beside   | native | -  | --arm-dir arm-fifo KvoScannerCimcore.dll | 6 | winrds-trace.csv: it is not a regular file
settings a FIFO     | native | KVO_RECORDER_OUT=$rec_out | --arm-dir rec-fifo KvoScannerCimcore.dll | 4 | winrds-recorder.txt: it is not a regular file
time back, fraction | all    | KVO_ARM_TRACE=traces/backwards-fraction.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 2: t_ms goes back in time: 0.1 after 0.2
CR-only line ends   | all    | KVO_ARM_TRACE=traces/cr-only.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | line 1: a carriage return (CR) inside the line: the file's lines end with CR alone
trace missing       | all    | KVO_ARM_TRACE=traces/none.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | cannot open trace traces/none.csv: No such file or directory
trace unreadable    | user   | KVO_ARM_TRACE=traces/locked.csv | --arm-dir arm KvoScannerCimcore.dll | 6 | cannot open trace traces/locked.csv: Permission denied
refused connection  | all    | -  | --arm-dir arm --fault refuse-connect --arm-error-text 'Cable unplugged' KvoScannerCimcore.dll | 4 | the plug-in said: Cable unplugged
refused reset       | all    | -  | --arm-dir arm --fault refuse-reset KvoScannerCimcore.dll | 4 | the plug-in said: Arm not responding
faults, no arm      | all    | -  | --arm-dir empty --fault hang-waits KvoScannerCimcore.dll | 4 | cannot set the arm's faults: the arm library
faults, no control  | all    | -  | --arm-dir no-control --fault refuse-connect KvoScannerCimcore.dll | 2 | need the virtual arm: the arm library
unknown fault       | all    | -  | --fault explode KvoScannerCimcore.dll | 2 | --fault takes refuse-connect, refuse-reset, hang-waits or stop-after=N, not 'explode'
bad stop-after      | all    | -  | --fault stop-after=-1 KvoScannerCimcore.dll | 2 | --fault stop-after needs a count of samples from 0 to 2147483647, not '-1'
fault forging lines | all    | -  | --fault \$'explode\\nkvo-harness: forged' KvoScannerCimcore.dll | 2 | not 'explode\x0Akvo-harness: forged'
file hint escaped   | all    | -  | --jsonl \$'--x\\e[2J' KvoScannerCimcore.dll | 2 | (write ./--x\x1B[2J for a file of that name)
error text escaped  | all    | -  | --arm-dir arm --fault refuse-connect --arm-error-text \$'Cable\\nunplugged' KvoScannerCimcore.dll | 4 | the plug-in said: Cable\x0Aunplugged
error text lost     | all    | -  | --arm-error-text --quiet KvoScannerCimcore.dll | 2 | --arm-error-text needs a text, not the option '--quiet'
"
[ "$mode" = native ] && ln -s KvoScannerCimcore.so "$work/link.jsonl"
while IFS='|' read -r name where envs args code text; do
  name=$(echo $name)
  [ -n "$name" ] || continue
  where=$(echo $where)
  case "$where" in
    native) [ "$mode" = native ] || continue ;;
    wine) [ "$mode" != native ] || continue ;;
    user) [ "$mode" = native ] && [ "$(id -u)" != 0 ] || continue ;;
  esac
  text=$(echo $text)
  eval "argv=($args)"
  before=$(snapshot)
  # shellcheck disable=SC2086,SC2154 # envs are words; argv is set by eval
  harness failure $envs --jsonl circle.jsonl --svg circle.svg --quiet --duration-ms 100 "${argv[@]}"
  after=$(snapshot)
  ok=0
  [ "$status" = "$(echo $code)" ] || ok=1
  grep -qF -- "$text" "$logs/failure.err" || ok=1
  changes=$(diff <(echo "$before") <(echo "$after"))
  [ -z "$changes" ] || ok=1
  result "failure $name" $ok "exit code $status, expected $(echo $code)" \
    "stderr: $(cat "$logs/failure.err")" "expected text: $text" ${changes:+"files changed: $changes"}
done <<<"$failure_cases"

# --check with the recorder's settings a FIFO: the check ends, and says the arm library fails.
if [ "$mode" = native ]; then
  harness check-fifo KVO_RECORDER_OUT="$rec_out" --check --arm-dir rec-fifo
  result "check: recorder settings a FIFO" "$([ "$status" = 4 ] && echo 0 || echo 1)" \
    "exit code $status, expected 4" "$(cat "$logs/check-fifo.out" "$logs/check-fifo.err")"
fi

# --check --json stays valid UTF-8 JSON whatever bytes a folder name holds: an overlong form,
# a surrogate, a sequence cut short. (Wine hands a program its arguments in the code page.)
if [ "$mode" = native ]; then
  for bytes in '\xC0\xAF' '\xED\xA0\x80' '\xE2\x82'; do
    harness check-utf8 - --check --json --arm-dir "$(printf "arm-$bytes")"
    details=$("$python" -c 'import json, sys
record = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
assert "\ufffd" in record["steps"][1]["detail"], record["steps"][1]' "$logs/check-utf8.out" 2>&1)
    result "check --json with $bytes in a folder name" $? "$details" "$(cat "$logs/check-utf8.out")"
  done
fi

echo "$passed passed, $failed failed"
# --check, the diagnosis of the arm library's lookup, in a folder of its own (the x64 harness's
# asks the plug-in's bridge).
"$here/test_check.sh" "$1" "$mode" || failed=$((failed + 1))
# --machine-check, on the build's own files (signed copies too, under Wine).
"$here/test_machine_check.sh" "$1" "$mode" || failed=$((failed + 1))
[ "$failed" = 0 ]
