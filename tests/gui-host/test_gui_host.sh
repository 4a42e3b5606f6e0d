#!/usr/bin/env bash
# Runs the window host (examples/gui-host), as built by mingw-w64 and in MSVC mode, under Wine
# with Xvfb against the virtual arm replaying a trace, each run automatic (--auto; once through
# the window's menu command and keys, --through-ui): the calls it counted must be those of the
# trace's golden file and its picture must show the points where the trace puts them
# (check_gui_host.py); a run closed while measuring must stop, disconnect and unload; a long
# trace (1500 points) replayed as fast as the arm serves it must arrive whole, nothing lost on
# the way to the window; 12,000 sink calls at 2,000 a second from a thread of the host's own
# (no arm) must all be drawn, with repaints throttled by the window's timer rather than one a
# point. The circle's picture becomes BUILD_DIR/gui-host.png (the package's docs/gui-host.png).
#   tests/gui-host/test_gui_host.sh BUILD_DIR wine     the win32 build (inside scripts/wine-env.sh)
#   tests/gui-host/test_gui_host.sh BUILD_DIR wine64   the win64 build, its bridge and the i686
#       build's virtual arm (KVO_I686_BUILD, default BUILD_DIR/../win32; inside
#       KVO_WINEARCH=win64 scripts/wine-env.sh)
set -uo pipefail
[ $# -eq 2 ] && [ -d "$1" ] && { [ "$2" = wine ] || [ "$2" = wine64 ]; } || {
  echo "usage: $0 BUILD_DIR wine|wine64" >&2
  exit 2
}
build=$(cd "$1" && pwd)
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
python=/usr/bin/python3
arms=$build
work=$(mktemp -d /tmp/kvo-gui-host.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$build/KvoScannerCimcore.dll" "$work/"
if [ "$mode" = wine64 ]; then
  arms=$(cd "${KVO_I686_BUILD:-$build/../win32}" && pwd) || exit 2
  bridge=$build/kvo-arm-bridge.exe
  [ -f "$bridge" ] || bridge=$arms/kvo-arm-bridge.exe
  cp "$bridge" "$work/" || exit 2
fi
# One virtual arm per trace, the trace beside it as winrds-trace.csv (read in the process that
# loads the arm: the host's on i686, the bridge's on x64).
for trace in circle buttons; do
  mkdir -p "$work/arm-$trace"
  cp "$arms/arms/full/winrds.dll" "$work/arm-$trace/"
  cp "$root/examples/$trace.csv" "$work/arm-$trace/winrds-trace.csv"
done
# 1500 points on a spiral, each far enough from the last to count as moved (all tracked),
# with the calls they must give.
mkdir -p "$work/arm-long"
cp "$arms/arms/full/winrds.dll" "$work/arm-long/"
$python - "$work/arm-long/winrds-trace.csv" "$work/long.jsonl" <<'PY'
import json, math, sys
rows, calls = [], [{"kind": "AcquisitionBegin"}]
for n in range(1500):
    a = math.sqrt(n) * 2.0
    x, y = round(a * 8 * math.cos(a), 3), round(a * 8 * math.sin(a), 3)
    rows.append("%d,%s,%s,0,0,0,1,0,0" % (n, x, y))
    calls.append({"kind": "TrackPoint", "position": [x, y, 0]})
open(sys.argv[1], "w").write("\n".join(rows) + "\n")
open(sys.argv[2], "w").write("".join(json.dumps(c) + "\n" for c in calls))
PY
failures=0
winpath() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# run NAME HOST CHECK_ARGS -- HOST_ARGS...: runs the host, then the check. The limits only
# catch a run that hangs: the host's own (3 min from its window's first message, exit code 6,
# saying what it was waiting for) and, above it, the process's (5 min, start and exit included:
# on a busy machine a Wine process under qemu takes long to start and to end).
run() {
  local name=$1 host=$2 checks=() out rc
  shift 2
  while [ "$1" != "--" ]; do checks+=("$1"); shift; done
  shift
  out=$work/$name.out
  (cd "$work" && timeout 300 wine "$host" --plugin "$(winpath "$work/KvoScannerCimcore.dll")" \
    --auto --timeout-ms 180000 "$@" 2>&1 | tr -d '\r' >"$out"; exit "${PIPESTATUS[0]}")
  rc=$?
  if [ "$rc" != 0 ]; then
    echo "FAIL gui-host $name: exit code $rc"
    sed 's/^/    /' "$out" | head -n 30
    failures=$((failures + 1))
  elif "$python" "$here/check_gui_host.py" "$out" "${checks[@]}" >"$out.check"; then
    echo "ok   gui-host $name ($(grep -h '^gui-host drawing' "$out.check" | sed 's/^gui-host drawing: //'))"
  else
    echo "FAIL gui-host $name"
    sed 's/^/    /' "$out.check" "$out" | head -n 40
    failures=$((failures + 1))
  fi
}

golden=$root/examples/golden
# The calls each run must see: its quiet time ends it only once they have all come (an arm
# replaying through a busy machine may pause longer than the quiet time mid-trace).
calls() { grep -c . "$1"; }
for exe in kvo_gui_host kvo_gui_host_msvc; do
  if [ ! -f "$build/$exe.exe" ]; then
    echo "FAIL gui-host: no $build/$exe.exe"
    failures=$((failures + 1))
    continue
  fi
  cp "$build/$exe.exe" "$work/"
  host=$work/$exe.exe
  KVO_ARM_TRACE_FAST=1 run "$exe circle (fast)" "$host" "$golden/circle.jsonl" "$work/$exe-circle.bmp" -- \
    --arm-dir "$(winpath "$work/arm-circle")" --button-mode 1 --calls "$(calls "$golden/circle.jsonl")" \
    --bmp "$(winpath "$work/$exe-circle.bmp")"
  # The same through the window's own controls: Connect from the Arm menu, F5 and F6.
  KVO_ARM_TRACE_FAST=1 run "$exe circle through the menu and keys" "$host" "$golden/circle.jsonl" \
    "$work/$exe-circle-ui.bmp" -- --arm-dir "$(winpath "$work/arm-circle")" --through-ui \
    --calls "$(calls "$golden/circle.jsonl")" --bmp "$(winpath "$work/$exe-circle-ui.bmp")"
  # Paced: the plug-in tells a click from a long press by its duration. No call comes while
  # button 2 is held (1.6 s for the long press): the quiet time that ends the run is longer.
  KVO_ARM_TRACE_FAST=0 run "$exe buttons (paced)" "$host" "$golden/buttons.jsonl" "$work/$exe-buttons.bmp" -- \
    --arm-dir "$(winpath "$work/arm-buttons")" --button-mode 1 --detect 1 --quiet-ms 4000 \
    --calls "$(calls "$golden/buttons.jsonl")" --bmp "$(winpath "$work/$exe-buttons.bmp")"
  KVO_ARM_TRACE_FAST=0 run "$exe closed while measuring" "$host" --close -- \
    --arm-dir "$(winpath "$work/arm-circle")" --button-mode 1 --close-after 10
  start=$(date +%s.%N)
  KVO_ARM_TRACE_FAST=1 run "$exe 1500 points (fast)" "$host" "$work/long.jsonl" "$work/$exe-long.bmp" -- \
    --arm-dir "$(winpath "$work/arm-long")" --bmp "$(winpath "$work/$exe-long.bmp")" --quiet-ms 1500 \
    --calls "$(calls "$work/long.jsonl")"
  echo "     1500 points in $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }') s (start to exit)"
  # The window's own pace, without the arm: 12,000 sink calls at 2,000 a second from a thread
  # of the host's, all drawn, the repaints throttled.
  run "$exe 12000 points fed at 2000 a second" "$host" --feed 12000 "$work/$exe-feed.bmp" -- \
    --feed 12000 2000 --quiet-ms 1000 --bmp "$(winpath "$work/$exe-feed.bmp")"
  grep -h '^gui-host feed' "$work/$exe 12000 points fed at 2000 a second.out.check" | sed 's/^/     /'
done
# The picture for the guide.
if [ -f "$work/kvo_gui_host-circle.bmp" ]; then
  "$python" "$root/scripts/bmp2png.py" "$work/kvo_gui_host-circle.bmp" "$build/gui-host.png" &&
    echo "screenshot: $build/gui-host.png"
fi
echo "gui-host: $failures failure(s)"
[ "$failures" = 0 ]
