#!/usr/bin/env bash
# Runs kvo-harness against the virtual arm: a session for each example trace (the sink calls,
# the summary and the drawing are checked by check_session.py), and the failures a user meets
# (each with its exit code and message).
#   tests/harness/test_harness.sh BUILD_DIR native   the Linux build
#   tests/harness/test_harness.sh BUILD_DIR wine     the win32 build; run it inside
#                                                     scripts/wine-env.sh (wine on PATH)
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

# One folder laid out as an integrator would: plug-in and harness side by side, arm libraries
# in folders of their own, traces beside them.
work=$(mktemp -d /tmp/kvo-harness-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ "$mode" = wine ]; then
  ext=dll
  run=(wine kvo-harness.exe)
  cp "$build/KvoScannerCimcore.dll" "$build/kvo-harness.exe" "$work/"
else
  ext=so
  run=(./kvo-harness)
  cp "$build/KvoScannerCimcore.so" "$build/libkvo_platform.so" "$build/kvo-harness" "$work/"
fi
mkdir -p "$work/arm" "$work/arm-traced" "$work/old-arm" "$work/empty"
cp "$build/arms/full/winrds.$ext" "$work/arm/"
cp "$build/arms/full/winrds.$ext" "$work/arm-traced/"
cp "$root/examples/circle.csv" "$work/arm-traced/winrds-trace.csv"
cp "$build/arms/no-setprobenumber/winrds.$ext" "$work/old-arm/"
cp "$build/KvoScannerCimcore.$ext" "$work/Renamed.$ext"
cp "$root"/examples/*.csv "$work/"
printf '# a broken trace\nt_ms,x,y,z,i,j,k,button1,button2\n0,1,2,3,0,0,1,0,0\n10,1,2,zz,0,0,1,0,0\n' \
  >"$work/bad.csv"

passed=0
failed=0
# harness NAME ENV ARGS...: runs it in the work folder (ENV: "-" or VAR=VALUE,VAR=VALUE);
# stdout to NAME.out, stderr to NAME.err (carriage returns removed), exit code in $status.
harness() {
  local name=$1 envs=$2
  shift 2
  local vars=()
  [ "$envs" = - ] || IFS=, read -ra vars <<<"$envs"
  (cd "$work" && env "${vars[@]}" timeout 60 "${run[@]}" "$@" >"$name.out" 2>"$name.err")
  status=$?
  sed -i 's/\r$//' "$work/$name.out" "$work/$name.err"
}
result() {  # result NAME OK [DETAILS...]
  if [ "$2" = 0 ]; then
    passed=$((passed + 1))
    echo "PASS $1"
  else
    failed=$((failed + 1))
    echo "FAIL $1"
    shift 2
    printf '%s\n' "$@" | sed 's/^/    /'
  fi
}

# --- sessions -----------------------------------------------------------------------------
# name | env | harness options | plane | collapsed kinds ('-': not checked) | exact counts |
# stop reason. Fast replay where only the order matters; the button trace is replayed at its
# own pace, since the plug-in tells a click from a long press by its duration.
fast=KVO_ARM_TRACE_FAST=1
session_cases="
circle   | KVO_ARM_TRACE=circle.csv,$fast  | --arm-dir arm --button-mode 1 | xy | AcquisitionBegin TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint | TrackPoint=31 StrokePoint=121 | end of the trace
beside   | $fast                           | --arm-dir arm-traced --button-mode 1 | xy | AcquisitionBegin TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint | TrackPoint=31 StrokePoint=121 | end of the trace
points   | KVO_ARM_TRACE=points.csv,$fast  | --arm-dir arm --button-mode 0 | xz | AcquisitionBegin TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint StrokeBegin StrokePoint StrokeEnd TrackPoint | StrokePoint=3 | end of the trace
buttons  | KVO_ARM_TRACE=buttons.csv       | --arm-dir arm --button-mode 1 --detect 1 | yz | AcquisitionBegin TrackPoint ButtonDown ButtonClick TrackPoint ButtonDown ButtonPress TrackPoint | ButtonDown=2 | end of the trace
samples  | KVO_ARM_TRACE=circle.csv        | --arm-dir arm --button-mode 1 --samples 5 | xy | - | - | sample count reached
duration | -                               | --arm-dir arm --duration-ms 200 | xy | - | - | duration reached
"
while IFS='|' read -r name envs options plane kinds counts stopped; do
  name=$(echo $name)
  [ -n "$name" ] || continue
  kinds=$(echo $kinds)
  counts=$(echo $counts)
  [ "$kinds" = - ] && kinds=
  [ "$counts" = - ] && counts=
  # shellcheck disable=SC2086 # options are words
  harness "$name" $envs $options --quiet --jsonl "$name.jsonl" --svg "$name.svg" \
    --plane $plane KvoScannerCimcore.dll
  if [ "$status" != 0 ]; then
    result "session $name" 1 "exit code $status" "$(cat "$work/$name.err")"
    continue
  fi
  details=$("$python" "$here/check_session.py" --jsonl "$work/$name.jsonl" \
    --summary "$work/$name.out" --svg "$work/$name.svg" --stopped "$(echo $stopped)" \
    --kinds "$kinds" --counts "$counts")
  result "session $name" $? "$details"
done <<<"$session_cases"

# --- failures -----------------------------------------------------------------------------
# name | env | harness arguments | exit code | text expected on stderr
failure_cases="
no plug-in      | -                    | missing/KvoScannerCimcore.dll                    | 3 | cannot load the plug-in
inactive        | -                    | --arm-dir arm Renamed.dll                        | 3 | the plug-in is inactive
no arm library  | -                    | --arm-dir empty KvoScannerCimcore.dll            | 4 | WinRDS is not installed or is an older version
incomplete arm  | -                    | --arm-dir old-arm KvoScannerCimcore.dll          | 4 | WinRDS version too low
bad usage       | -                    | --plane ab KvoScannerCimcore.dll                 | 2 | --plane takes xy, xz or yz
bad trace       | KVO_ARM_TRACE=bad.csv | --arm-dir arm KvoScannerCimcore.dll             | 6 | line 4: z is not a finite number
refused         | -                    | --arm-dir arm --button-mode 3 KvoScannerCimcore.dll | 1 | MeasureStart returned 2
"
while IFS='|' read -r name envs args code text; do
  name=$(echo $name)
  [ -n "$name" ] || continue
  text=$(echo $text)
  # shellcheck disable=SC2086
  harness failure $envs $args --quiet --duration-ms 100
  ok=0
  [ "$status" = "$(echo $code)" ] || ok=1
  grep -qF -- "$text" "$work/failure.err" || ok=1
  result "failure $name" $ok "exit code $status, expected $(echo $code)" \
    "stderr: $(cat "$work/failure.err")" "expected text: $text"
done <<<"$failure_cases"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
