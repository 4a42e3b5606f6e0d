#!/usr/bin/env bash
# The recording arm library (build/recorder/winrds.dll or .so) in front of the virtual arm,
# driven by kvo-harness:
#   - round trips: each example trace (and one with button events) replayed by the virtual
#     arm directly and through the recorder gives the same sink calls; the recording holds
#     the trace's rows, and replaying the recording gives the same sink calls again;
#   - the recorder is met as the real library would be: one lacking a name, a real library
#     that cannot be loaded, the recorder named as its own real library, bad settings;
#   - the settings file, and recordings never overwriting a file.
# The recorder's test program kvo_recorder_tests (typed wrappers against the virtual arm's
# call log, waits and button events, the uncalled names, the settings reader) runs with the
# other test programs: CTest natively, scripts/run-wine-tests.sh under Wine.
#   tests/recorder/test_recorder.sh BUILD_DIR native   the Linux build
#   tests/recorder/test_recorder.sh BUILD_DIR wine     the win32 build, inside scripts/wine-env.sh
set -uo pipefail

[ $# -eq 2 ] && [ -d "$1" ] && { [ "$2" = native ] || [ "$2" = wine ]; } || {
  echo "usage: $0 BUILD_DIR native|wine" >&2
  exit 2
}
build=$(cd "$1" && pwd)
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
python=/usr/bin/python3

work=$(mktemp -d /tmp/kvo-recorder-test.XXXXXX)
logs=$(mktemp -d /tmp/kvo-recorder-logs.XXXXXX)
trap 'rm -rf "$work" "$logs"' EXIT
if [ "$mode" = wine ]; then
  ext=dll
  run=(wine kvo-harness.exe)
  cp "$build/KvoScannerCimcore.dll" "$build/kvo-harness.exe" "$work/"
  # Paths the recorder reads from its environment, as Windows spells them.
  winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
else
  ext=so
  run=(./kvo-harness)
  cp "$build/KvoScannerCimcore.so" "$build/libkvo_platform.so" "$build/kvo-harness" "$work/"
  winpath() { printf '%s' "$1"; }
fi
for variant in full no-setprobenumber no-getversion; do
  mkdir -p "$work/arm-$variant"
  cp "$build/arms/$variant/winrds.$ext" "$work/arm-$variant/"
done
mkdir -p "$work/rec" "$work/rec-settings" "$work/rec-bad" "$work/out" "$work/empty"
cp "$build/recorder/winrds.$ext" "$work/rec/"
cp "$build/recorder/winrds.$ext" "$work/rec-settings/"
cp "$build/recorder/winrds.$ext" "$work/rec-bad/"
cp "$root"/examples/*.csv "$work/"
# A trace with button events (mode 1 hands the callback to the arm), the first at the start.
printf 't_ms,x,y,z,i,j,k,button1,button2\n0,0,0,0,0,0,1,0,0\n0,event,1,0\n10,1,0,0,0,0,1,1,0\n20,2,0,0,0,0,1,1,0\n25,event,0,0\n30,3,0,0,0,0,1,0,0\n40,event,0,1\n50,4,0,0,0,0,1,0,0\n' \
  >"$work/events.csv"
real=$(winpath "$work/arm-full/winrds.$ext")

. "$root/tests/harness/wine_errors.sh"
passed=0
failed=0
harness() {  # harness NAME ENV... -- ARGS...: stdout/stderr to $logs/NAME.out/.err, code in $status
  local name=$1
  shift
  local vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  (cd "$work" && env "${vars[@]}" timeout 60 "${run[@]}" --quiet "$@" KvoScannerCimcore.dll \
    >"$logs/$name.out" 2>"$logs/$name.err")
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
only() {  # the one file matching a pattern, or nothing
  local found=("$@")
  [ ${#found[@]} = 1 ] && [ -e "${found[0]}" ] && echo "${found[0]}"
}

# --- round trips --------------------------------------------------------------------------
# name | trace | harness options | pacing | golden sink calls ('-': none), from the
# repository's root. The button trace is paced: the plug-in tells a click from a long press by
# its duration.
fast=KVO_ARM_TRACE_FAST=1
round_trips="
circle  | circle.csv  | --button-mode 1            | $fast | examples/golden/circle.jsonl
points  | points.csv  | --button-mode 0            | $fast | examples/golden/points.jsonl
buttons | buttons.csv | --button-mode 1 --detect 1 | paced | examples/golden/buttons.jsonl
events  | events.csv  | --button-mode 1            | $fast | -
"
while IFS='|' read -r name trace options pacing golden; do
  name=$(echo $name)
  [ -n "$name" ] || continue
  trace=$(echo $trace)
  pacing=$(echo $pacing)
  golden=$(echo $golden)
  [ "$pacing" = paced ] && pacing=KVO_ARM_TRACE_FAST=0
  out=$work/out/$name
  mkdir -p "$out"
  ok=0
  details=()
  # shellcheck disable=SC2086 # options are words
  harness "$name-direct" KVO_ARM_TRACE="$trace" "$pacing" -- --arm-dir arm-full $options \
    --jsonl "$name-direct.jsonl"
  [ "$status" = 0 ] || { ok=1; details+=("direct: exit $status: $(cat "$logs/$name-direct.err")"); }
  # shellcheck disable=SC2086
  harness "$name-recorded" KVO_ARM_TRACE="$trace" "$pacing" KVO_RECORDER_REAL="$real" \
    KVO_RECORDER_OUT="$(winpath "$out")" -- --arm-dir rec $options --jsonl "$name-recorded.jsonl"
  [ "$status" = 0 ] || { ok=1; details+=("through the recorder: exit $status: $(cat "$logs/$name-recorded.err")"); }
  grep -q "end of the trace" "$logs/$name-recorded.out" ||
    { ok=1; details+=("through the recorder the harness did not stop at the end of the trace"); }
  recording=$(only "$out"/recording-*.csv)
  if [ -z "$recording" ]; then
    ok=1
    details+=("no single recording in $out: $(ls "$out")")
  else
    cp "$recording" "$work/$name-recording.csv"
    # shellcheck disable=SC2086
    harness "$name-replay" KVO_ARM_TRACE="$name-recording.csv" "$pacing" -- --arm-dir arm-full \
      $options --jsonl "$name-replay.jsonl"
    [ "$status" = 0 ] || { ok=1; details+=("replay: exit $status: $(cat "$logs/$name-replay.err")"); }
    difference=$("$python" "$here/check_recording.py" rows "$work/$trace" "$recording") ||
      { ok=1; details+=("recorded rows differ from the trace's: $difference"); }
    difference=$("$python" "$here/check_recording.py" sinks "$work/$name-direct.jsonl" \
      "$work/$name-replay.jsonl") || { ok=1; details+=("replay of the recording: $difference"); }
    if [ "$golden" != - ]; then
      difference=$("$python" "$root/tests/harness/compare_golden.py" "$root/$golden" \
        "$work/$name-replay.jsonl") || { ok=1; details+=("replay of the recording against $golden: $difference"); }
    fi
  fi
  difference=$("$python" "$here/check_recording.py" sinks "$work/$name-direct.jsonl" \
    "$work/$name-recorded.jsonl") || { ok=1; details+=("through the recorder: $difference"); }
  result "round trip $name" $ok "${details[@]}"
done <<<"$round_trips"

# The button events went through the recorder's callback to the plug-in's, and are logged.
log=$(only "$work"/out/events/recording-*.log)
ok=0
for line in "ButtonEvent(1,0)" "ButtonEvent(0,0)" "ButtonEvent(0,1)" "ButtonCallback = 1" \
  "unload: 8 trace rows (3 button events)"; do
  grep -qF "$line" "$log" || ok=1
done
result "button events in the call log" $ok "$(cat "$log")"

# --- the recorder met as the real library would be ----------------------------------------
# name | directly: --arm-dir | through the recorder: KVO_RECORDER_REAL | exit code (both) |
# message through the recorder | what the call log says. The direct run of the same library
# must give the same code and message. Without a loadable real library the recorder fails its
# load on Windows, met as a missing library is; on Linux it loads but offers no name, met as a
# library lacking names.
missing="WinRDS is not installed or is an older version"
incomplete="WinRDS version too low"
# On Windows the direct run with no arm library at all must look the same.
if [ "$mode" = wine ]; then unloadable=$missing; as_missing=empty; else unloadable=$incomplete; as_missing=-; fi
self=$(winpath "$work/rec/winrds.$ext")
nowhere=$(winpath "$work/empty/winrds.$ext")
meet_cases="
lacks SetProbeNumber | arm-no-setprobenumber | $(winpath "$work/arm-no-setprobenumber/winrds.$ext") | 4 | $incomplete | missing names: RDS_SetProbeNumber (not offered either)
lacks GetVersion     | arm-no-getversion     | $(winpath "$work/arm-no-getversion/winrds.$ext") | 4 | $incomplete | missing names: RDS_GetVersion (not offered either)
real missing         | $as_missing           | $nowhere | 4 | $unloadable | cannot load the real arm library
itself as real       | $as_missing           | $self    | 4 | $unloadable | is this recorder itself
nothing named        | $as_missing           | -        | 4 | $unloadable | no real arm library named: set KVO_RECORDER_REAL
"
n=0
while IFS='|' read -r name direct realpath code message logged; do
  name=$(echo $name)
  [ -n "$name" ] || continue
  direct=$(echo $direct)
  realpath=$(echo $realpath)
  code=$(echo $code)
  message=$(echo $message)
  logged=$(echo $logged)
  n=$((n + 1))
  out=$work/out/meet-$n
  mkdir -p "$out"
  ok=0
  details=()
  if [ "$direct" != - ]; then
    harness meet-direct -- --arm-dir "$direct" --duration-ms 100
    { [ "$status" = "$code" ] && grep -qF "$message" "$logs/meet-direct.err"; } ||
      { ok=1; details+=("directly: exit $status, $(cat "$logs/meet-direct.err")"); }
  fi
  vars=(KVO_RECORDER_OUT="$(winpath "$out")")
  [ "$realpath" = - ] || vars+=(KVO_RECORDER_REAL="$realpath")
  harness meet-recorded "${vars[@]}" -- --arm-dir rec --duration-ms 100
  { [ "$status" = "$code" ] && grep -qF "$message" "$logs/meet-recorded.err"; } ||
    { ok=1; details+=("through the recorder: exit $status, $(cat "$logs/meet-recorded.err")"); }
  log=$(only "$out"/recording-*.log)
  { [ -n "$log" ] && grep -qF "$logged" "$log"; } ||
    { ok=1; details+=("call log: $(cat "$out"/* 2>&1)"); }
  # A recorder that cannot work leaves no trace, only the log that says why.
  if [ "$logged" != "${logged#missing names}" ]; then
    [ -n "$(only "$out"/recording-*.csv)" ] || { ok=1; details+=("no trace: $(ls "$out")"); }
  else
    [ -z "$(ls "$out"/*.csv 2>/dev/null)" ] || { ok=1; details+=("a trace was left: $(ls "$out")"); }
  fi
  result "met as the real library: $name (exit $code)" $ok "${details[@]}"
done <<<"$meet_cases"

# --- the settings file --------------------------------------------------------------------
# Relative paths count from the recorder's folder; the variables win over the file.
printf '# where the real arm library is\r\n  real = "../arm-full/winrds.%s"\r\n\r\nout=../out/from-settings\r\n' \
  "$ext" >"$work/rec-settings/winrds-recorder.txt"
mkdir -p "$work/out/from-settings" "$work/out/from-variable"
harness settings KVO_ARM_TRACE=points.csv "$fast" -- --arm-dir rec-settings --button-mode 0
ok=0
[ "$status" = 0 ] && [ -n "$(only "$work"/out/from-settings/recording-*.csv)" ] || ok=1
result "settings file: real= and out=, relative to the recorder" $ok "exit $status: $(cat "$logs/settings.err")" \
  "$(ls "$work/out/from-settings")"
harness settings-variable KVO_ARM_TRACE=points.csv "$fast" \
  KVO_RECORDER_OUT="$(winpath "$work/out/from-variable")" -- --arm-dir rec-settings --button-mode 0
ok=0
[ "$status" = 0 ] && [ -n "$(only "$work"/out/from-variable/recording-*.csv)" ] || ok=1
result "settings file: KVO_RECORDER_OUT wins over out=" $ok "exit $status" "$(ls "$work/out/from-variable")"

printf 'real=../arm-full/winrds.%s\nfolder=../out\n' "$ext" >"$work/rec-bad/winrds-recorder.txt"
harness settings-bad -- --arm-dir rec-bad --duration-ms 100
log=$(only "$work"/rec-bad/recording-*.log)
ok=0
[ "$status" = 4 ] && grep -qF "$unloadable" "$logs/settings-bad.err" || ok=1
{ [ -n "$log" ] && grep -qF "winrds-recorder.txt line 2: unknown setting 'folder' (known: real, out)" "$log"; } || ok=1
[ -z "$(ls "$work"/rec-bad/recording-*.csv 2>/dev/null)" ] || ok=1
result "settings file with an unknown setting: refused, the reason logged" $ok "exit $status" \
  "$(cat "$logs/settings-bad.err")" "$(ls "$work/rec-bad")" "$(cat "$log" 2>/dev/null)"

# --- never overwriting --------------------------------------------------------------------
# The recorder is told its start time (KVO_RECORDER_TIME), so the names it will want are known
# whatever the clock says when it runs: the first name's trace and the second name's log are
# taken already. It takes the next free pair of names and leaves those files alone (and takes
# back the trace it made under the second name).
taken=$work/out/taken
mkdir -p "$taken"
stamp=20310203-040506
echo "keep me" >"$taken/recording-$stamp.csv"
echo "keep me" >"$taken/recording-$stamp-2.log"
harness taken KVO_ARM_TRACE=points.csv "$fast" KVO_RECORDER_REAL="$real" \
  KVO_RECORDER_OUT="$(winpath "$taken")" KVO_RECORDER_TIME="2031-02-03 04:05:06" -- \
  --arm-dir rec --button-mode 0
ok=0
[ "$status" = 0 ] || ok=1
[ "$(cat "$taken/recording-$stamp.csv" "$taken/recording-$stamp-2.log")" = "keep me
keep me" ] || ok=1
[ ! -e "$taken/recording-$stamp.log" ] && [ ! -e "$taken/recording-$stamp-2.csv" ] || ok=1
[ -s "$taken/recording-$stamp-3.csv" ] && grep -qF "started 2031-02-03 04:05:06" \
  "$taken/recording-$stamp-3.log" 2>/dev/null || ok=1
[ "$(ls "$taken" | wc -l)" = 4 ] || ok=1
result "an existing recording is never overwritten" $ok "exit $status" "$(ls "$taken")"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
