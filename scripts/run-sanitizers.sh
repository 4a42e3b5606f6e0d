#!/usr/bin/env bash
# Builds the tests with AddressSanitizer + UndefinedBehaviorSanitizer and with ThreadSanitizer
# (Debug, no benchmarks) and runs them. Exits non-zero on any build or test failure and on any
# sanitizer report (every sanitizer halts the process on its first report).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${KVO_JOBS:-$(nproc)}
supp="$root/tests/sanitizers"

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:suppressions=$supp/asan.supp:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"

status=0
for preset in linux-asan linux-tsan; do
    echo "=== $preset: configure and build"
    if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j "$jobs"; then
        echo "*** $preset: build failed" >&2
        status=1
        continue
    fi
    echo "=== $preset: tests"
    log="$root/build/$preset/sanitizer-run.log"
    if ! ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log"; then
        status=1
    fi
    if grep -q -E "ERROR: (Address|Leak|Thread|Undefined)Sanitizer|WARNING: ThreadSanitizer|runtime error:" "$log"; then
        echo "*** $preset: sanitizer report (see $log)" >&2
        status=1
    fi
    if grep -q -E "tests failed|\*\*\*Failed|Timeout|Exception" "$log" &&
        ! grep -q "100% tests passed" "$log"; then
        status=1
    fi
done
exit $status
