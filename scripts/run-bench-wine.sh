#!/usr/bin/env bash
# What the 64-bit plug-in's bridge costs: builds kvo_bench_bridge (bench/bridge_bench.cpp) from
# the optimised win32 and win64 presets, then runs, in one 64-bit Wine session, the i686 program
# (the 32-bit plug-in, the virtual arm in-process) and the x64 one (the 64-bit plug-in, the
# same virtual arm in kvo-arm-bridge.exe) against a trace of moving samples replayed without
# pacing, and compares them: samples per second (ratio), the added time per wait call, and the
# time MeasureStop takes; then takes the bridge's round trip apart (kvo_bench_bridge
# --transport: the pipe alone, the bridge's hand-over of the read turn, the 64-bit stub's way of
# waiting, a wait's way through the shared board and its bell). Arguments after the script's
# name go to both programs (e.g. --window-ms 2000 --repeats 3 --calls 5000 --stops 20).
# The ratio is measured apart, in interleaved windows: i686, x64, i686, x64, ... (each a run of
# its program with one throughput window, KVO_BENCH_ROUNDS rounds, default 9, of
# KVO_BENCH_WINDOW_MS each, default 2000), so that load that comes and goes meets both builds
# alike; it is the ratio of the two builds' medians, its spread that of the rounds' ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" != --inside ]; then
  for preset in win32 win64; do
    cmake --preset "$preset" >/dev/null
  done
  cmake --build --preset win32 --target KvoScannerCimcore kvo_arm_bridge virtual_arm_full \
    kvo_bench_bridge
  cmake --build --preset win64 --target KvoScannerCimcore kvo_bench_bridge
  # The x64 plug-in (and the x64 bench program's own stub) start the bridge from their folder.
  cp build/win32/kvo-arm-bridge.exe build/win64/
  # A sample every wait, each 1 further along x, so that every one is a track point.
  awk 'BEGIN { print "t_ms,x,y,z,i,j,k,button1,button2";
               for (n = 0; n < 40000; ++n) printf "%d,%d,0,0,0,0,1,0,0\n", n, n }' \
    >build/win64/bench-moving-trace.csv
  KVO_WINEARCH=win64 exec scripts/wine-env.sh "$root/scripts/$(basename "$0")" --inside "$@"
fi
shift

export KVO_ARM_TRACE="Z:$root/build/win64/bench-moving-trace.csv"
export KVO_ARM_TRACE_FAST=1
arm="Z:$root/build/win32/arms/full"
out=$(mktemp -d /tmp/kvo-bench.XXXXXX)
failed=0
for build in win32 win64; do
  echo "--- $build/kvo_bench_bridge.exe"
  wine "build/$build/kvo_bench_bridge.exe" "Z:$root/build/$build/KvoScannerCimcore.dll" "$arm" \
    "$@" >"$out/$build.txt" 2>"$out/$build.err" || failed=1
  tr -d '\r' <"$out/$build.txt" | grep '^\[figure\]' || true
  tr -d '\r' <"$out/$build.err" | grep -v '^\[debug\]' | sed 's/^/  /' || true
done
# The interleaved windows.
rounds=${KVO_BENCH_ROUNDS:-9}
window_ms=${KVO_BENCH_WINDOW_MS:-2000}
echo "--- interleaved windows: $rounds rounds of i686 then x64, $window_ms ms each"
: >"$out/interleaved.txt"
for round in $(seq "$rounds"); do
  for build in win32 win64; do
    rate=$(wine "build/$build/kvo_bench_bridge.exe" "Z:$root/build/$build/KvoScannerCimcore.dll" \
      "$arm" --window-ms "$window_ms" --repeats 1 --calls 1 --stops 1 2>/dev/null | tr -d '\r' |
      awk '$1 == "result" { for (i = 3; i <= NF; ++i) { split($i, kv, "=");
             if (kv[1] == "samples_per_s") print kv[2] } }' || true)
    [ -n "$rate" ] || { echo "  round $round: $build gave no figure"; failed=1; continue 2; }
    echo "$round $build $rate" >>"$out/interleaved.txt"
  done
  awk -v r="$round" '$1 == r { rate[$2] = $3 } END {
    printf "  round %d: i686 %.1f, x64 %.1f samples/s (x64/i686 %.3f)\n", r, rate["win32"],
      rate["win64"], rate["win64"] / rate["win32"] }' "$out/interleaved.txt"
done
# median LIST...: the median of numbers
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
direct=$(awk '$2 == "win32" { print $3 }' "$out/interleaved.txt")
bridged=$(awk '$2 == "win64" { print $3 }' "$out/interleaved.txt")
ratios=$(awk '{ rate[$1, $2] = $3; seen[$1] = 1 } END {
  for (r in seen) if ((r, "win32") in rate && (r, "win64") in rate) print rate[r, "win64"] / rate[r, "win32"] }' \
  "$out/interleaved.txt" | sort -g)
if [ -n "$ratios" ]; then
  # shellcheck disable=SC2086 # lists of numbers
  awk -v d="$(median $direct)" -v b="$(median $bridged)" -v lo="$(echo "$ratios" | head -n 1)" \
    -v hi="$(echo "$ratios" | tail -n 1)" -v n="$(echo "$ratios" | wc -l)" 'BEGIN {
    printf "[figure] throughput ratio x64/i686, interleaved: %.3f (medians %.1f / %.1f samples/s);" \
      " the %d rounds'"'"' ratios from %.3f to %.3f; target >= 0.95\n", b / d, b, d, n, lo, hi }'
fi

echo "--- win64/kvo_bench_bridge.exe --transport"
wine build/win64/kvo_bench_bridge.exe --transport "Z:$root/build/win32/kvo_bench_bridge.exe" \
  >"$out/transport.txt" 2>&1 || failed=1
tr -d '\r' <"$out/transport.txt" | grep -v '^\[debug\]\|^result ' || true

# value FILE KEY: a number from a program's "result ARCH key=value ..." lines.
value() {
  tr -d '\r' <"$out/$1.txt" | awk -v key="$2" '$1 == "result" {
      for (i = 3; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == key) print kv[2] } }'
}
if [ -n "$(value win32 samples_per_s)" ] && [ -n "$(value win64 samples_per_s)" ]; then
  awk -v direct="$(value win32 samples_per_s)" -v bridged="$(value win64 samples_per_s)" 'BEGIN {
    printf "[figure] throughput ratio of the two runs above, one after the other: %.3f" \
      " (%.1f / %.1f samples/s; the interleaved ratio is the fair one)\n",
      bridged / direct, bridged, direct }'
  awk -v d50="$(value win32 wait_median_us)" -v d99="$(value win32 wait_p99_us)" \
    -v b50="$(value win64 wait_median_us)" -v b99="$(value win64 wait_p99_us)" 'BEGIN {
    printf "[figure] added latency per wait through the bridge: median %+.1f us, p99 %+.1f us\n",
      b50 - d50, b99 - d99 }'
  awk -v m="$(value win64 stop_median_ms)" -v x="$(value win64 stop_max_ms)" 'BEGIN {
    printf "[figure] MeasureStop through the bridge: median %.3f ms, max %.3f ms\n", m, x }'
fi
if [ -n "$(value transport bell_median_us)" ] && [ -n "$(value win64 wait_median_us)" ]; then
  # A single wait whose caller blocks: asked on the board with its bell, answered over the pipe
  # to the stub's reader thread, which wakes the caller.
  awk -v pipe="$(value transport pipe_median_us)" -v woken="$(value transport woken_median_us)" \
    -v bell="$(value transport bell_median_us)" -v wait="$(value win64 wait_median_us)" 'BEGIN {
    printf "[figure] the bridged wait, by medians: the pipe there and back %.0f us; the stub'"'"'s" \
      " reader thread waking the caller %+.0f us; asking by the board'"'"'s bell instead of the" \
      " pipe %+.0f us; the rest (the stub'"'"'s bookkeeping, the bridge'"'"'s, the arm call) %+.0f us\n",
      pipe, woken - pipe, bell - woken, wait - bell }'
fi
if [ -n "$(value transport stub_median_us)" ]; then
  # Every other call: over the pipe both ways, the bridge handing its reading on first.
  awk -v pipe="$(value transport pipe_median_us)" -v handoff="$(value transport handoff_median_us)" \
    -v stub="$(value transport stub_median_us)" 'BEGIN {
    printf "[figure] any other call'"'"'s transport, by medians: the pipe there and back %.0f us;" \
      " the bridge'"'"'s read-turn hand-over %+.0f us; the stub'"'"'s reader thread waking the" \
      " caller %+.0f us\n", pipe, handoff - pipe, stub - handoff }'
fi
if [ -n "$(value win64 over_pause_percent)" ]; then
  # What the medians do not show: a wait that outlasts the loop's pause delays its turn.
  awk -v share="$(value win64 over_pause_percent)" -v us="$(value win64 over_pause_us)" 'BEGIN {
    printf "[figure] bridged waits longer than the loop'"'"'s 1 ms pause: %.1f%%, by %.0f us on" \
      " average: about %.0f us per turn of the loop\n", share, us, share * us / 100 }'
fi
[ "$failed" = 0 ] || { echo "run-bench-wine: a benchmark program failed (output in $out)" >&2; exit 1; }
rm -rf "$out"
