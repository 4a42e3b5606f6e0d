#!/usr/bin/env bash
# Runs inside scripts/wine-env.sh: every i686 test program of a build under Wine, then the
# window host's sessions, the harness tests and the recording arm library's sessions. Usage: run-wine-tests.sh BUILD_DIR
set -uo pipefail
build=$1
failures=0
for exe in "$build"/tests/kvo_unit_tests.exe "$build"/tests/kvo_plugin_tests.exe \
  "$build"/tests/kvo_host_tests.exe "$build"/tests/kvo_soak_tests.exe \
  "$build"/tests/kvo_recorder_tests.exe; do
  echo "--- wine $(basename "$exe")"
  wine "$exe" --gtest_color=no 2>&1 | tr -d '\r' | grep -v '^\[debug\]' >"$exe.log"
  rc=${PIPESTATUS[0]}
  grep -E '^\[ +(PASSED|FAILED) +\]|^\[==========\]|Failure|info \]' "$exe.log" | tail -n 60
  [ "$rc" = 0 ] || { echo "FAILED: $(basename "$exe") (exit $rc), log in $exe.log"; failures=$((failures + 1)); }
done
# The settings dialog's screenshot, as a PNG artifact of the run.
if [ -f "$build/settings-dialog.bmp" ]; then
  /usr/bin/python3 "$(dirname "$0")/bmp2png.py" "$build/settings-dialog.bmp" "$build/settings-dialog.png" &&
    echo "screenshot: $build/settings-dialog.png"
fi
# The window host (examples/gui-host), both builds of it, against the virtual arm's traces.
"$(dirname "$0")/../tests/gui-host/test_gui_host.sh" "$build" wine || failures=$((failures + 1))
if [ -x "$(dirname "$0")/../tests/harness/test_harness.sh" ]; then
  "$(dirname "$0")/../tests/harness/test_harness.sh" "$build" wine || failures=$((failures + 1))
fi
# The user's InstallDirectory value across harness runs that end and runs that are killed.
"$(dirname "$0")/../tests/harness/test_install_directory.sh" "$build" wine || failures=$((failures + 1))
if [ -x "$(dirname "$0")/../tests/recorder/test_recorder.sh" ]; then
  "$(dirname "$0")/../tests/recorder/test_recorder.sh" "$build" wine || failures=$((failures + 1))
fi
[ "$failures" = 0 ]
