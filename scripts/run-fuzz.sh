#!/usr/bin/env bash
# Builds the linux-fuzz preset (clang, libFuzzer, AddressSanitizer + UndefinedBehaviorSanitizer:
# the fuzz targets, and the harness with the virtual arms for a sanitizer run of its tests) and
# runs each fuzz target for a bounded time:
#   kvo_fuzz_trace    the virtual arm's trace reader, from bytes
#   kvo_fuzz_stream   sample streams through the plug-in and the virtual arm, with a sink
#                     that checks every call
#   kvo_fuzz_options  kvo-harness's command line, from arguments separated by NUL bytes
#   kvo_fuzz_settings the recording arm library's settings file, from bytes
# Usage: scripts/run-fuzz.sh [SECONDS_PER_TARGET [BUILD_DIR]]
#   scripts/run-fuzz.sh           20 s each, as scripts/run-tests.sh runs it
#   scripts/run-fuzz.sh 3600      a longer run: one hour each
# The seeds are examples/ (the traces; any bytes will do for the other targets too) and
# tests/fuzz/regressions/TARGET. A run of more than 60 s keeps the
# corpus it grows in BUILD_DIR/fuzz-corpus/TARGET for the next long run; a shorter one starts
# from the seeds each time, so that its length stays bounded (libFuzzer first runs every input
# of the corpus, outside the time limit). A broken promise or a sanitizer report stops the target and
# leaves the input as BUILD_DIR/fuzz-crashes/TARGET-crash-*; once fixed, copy it into
# tests/fuzz/regressions/TARGET/, where every native build runs it as a test. Exits non-zero
# when any target failed.
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${2:-build/linux-fuzz}
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [SECONDS_PER_TARGET [BUILD_DIR]]" >&2; exit 2 ;; esac

mkdir -p "$build"
build=$(cd "$build" && pwd)
if ! { cmake --preset linux-fuzz -B "$build" >/dev/null &&
  cmake --build "$build" --target kvo_fuzz_trace kvo_fuzz_stream kvo_fuzz_options \
    kvo_fuzz_settings kvo_harness \
    virtual_arm_no_setprobenumber; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  echo "*** linux-fuzz: build failed (log: $build/build.log)" >&2
  exit 1
fi

symbolizer=$(command -v llvm-symbolizer || command -v llvm-symbolizer-14 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
for target in trace stream options settings; do
  corpus="$build/fuzz-corpus/$target"
  if [ "$seconds" -le 60 ]; then
    corpus="$build/fuzz-corpus-short/$target"
    rm -rf "$corpus"
  fi
  crashes="$build/fuzz-crashes"
  mkdir -p "$corpus" "$crashes" "tests/fuzz/regressions/$target"
  echo "=== kvo_fuzz_$target: ${seconds} s"
  log="$build/fuzz-$target.log"
  "$build/tests/kvo_fuzz_$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -dict="tests/fuzz/$target.dict" -artifact_prefix="$crashes/$target-" \
    "$corpus" examples "tests/fuzz/regressions/$target" >"$log" 2>&1
  rc=$?
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)|INFO: seed corpus' "$log" || true
  if [ "$rc" != 0 ]; then
    grep -E 'fuzz:|ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -n 20
    echo "*** kvo_fuzz_$target failed (exit $rc; log: $log)" >&2
    status=1
  fi
done
exit $status
