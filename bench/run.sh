#!/usr/bin/env bash
# Builds the linux preset and runs the benchmarks; with valgrind present, also counts the
# instructions of one sample step under callgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null
cmake --build --preset linux --target kvo_bench_sample_step kvo_bench_measurement
bin=build/linux/bench
"$bin/kvo_bench_sample_step"
"$bin/kvo_bench_measurement"

if command -v valgrind >/dev/null; then
    out=build/linux/bench/callgrind.sample_step.out
    iterations=100000  # BM_SampleStepFixed's count
    # Only the step itself (and what it calls) is counted.
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*sampleStep*' \
        "$bin/kvo_bench_sample_step" --benchmark_filter=BM_SampleStepFixed >/dev/null 2>&1
    total=$(callgrind_annotate "$out" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
    echo "[figure] callgrind: $total instructions over $iterations samples:" \
        "$(awk -v t="$total" -v n="$iterations" 'BEGIN {printf "%.1f", t / n}') per sample"
fi
