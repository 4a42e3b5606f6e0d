#!/usr/bin/env bash
# The whole test run: installs what is missing, builds the native, the i686 and then the x64
# presets (the x64 build takes the i686 bridge and virtual arm from the i686 one), runs every
# test natively, against the i686 build under 32-bit Wine and against the x64 build under
# 64-bit Wine (the two side by side; the sanitizer presets, the native harness tests and the
# fuzz targets, for a short while, after the i686 ones), then checks both release packages.
# Ends with a table of its groups and their times; exits non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
start=$(date +%s)
failures=0
# Each step is a group of the time table printed at the end: its time, and FAILED when a
# check in it failed.
table=()
sub_rows=()  # rows under the current group's, shown after it
group=
group_start=$start
group_failed=0
end_group() {
  [ -n "$group" ] || return 0
  table+=("$(printf '%6d s  %-6s  %s' $(($(date +%s) - group_start)) \
    "$([ "$group_failed" = 0 ] && echo ok || echo FAILED)" "$group")" "${sub_rows[@]}")
  sub_rows=()
  group=
}
step() {
  end_group
  echo
  echo "=== $*"
  group=$*
  group_start=$(date +%s)
  group_failed=0
}
fail() { echo "FAILED: $*"; failures=$((failures + 1)); group_failed=1; }
print_table() {
  end_group
  echo
  echo "time table:"
  printf '  %s\n' "${table[@]}"
}

scripts/setup.sh --wine || exit 1

for preset in linux win32 win64; do
  step "build $preset"
  { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; } >"build-$preset.log" 2>&1 ||
    { tail -n 40 "build-$preset.log"; fail "build $preset"; }
done
[ "$failures" = 0 ] || { print_table; exit 1; }

step "native tests (ctest)"
ctest --preset linux --output-on-failure || fail "native tests"

step "PE check of the i686 DLL and of the x64 DLL, and of the programs we ship"
/usr/bin/python3 tests/pe/check_pe.py build/win32/KvoScannerCimcore.dll || fail "PE check"
/usr/bin/python3 tests/pe/check_pe.py --x64 build/win64/KvoScannerCimcore.dll || fail "PE check (x64)"
# The bridge and the harness: manifest, version block, subsystem, known DLLs only; the example
# hosts: subsystem and known DLLs.
for program in kvo-arm-bridge.exe kvo-harness.exe kvo_sample_host.exe kvo_gui_host.exe; do
  /usr/bin/python3 tests/pe/check_pe.py --program "build/win32/$program" || fail "PE check of $program"
  [ "$program" = kvo-arm-bridge.exe ] ||
    /usr/bin/python3 tests/pe/check_pe.py --program --x64 "build/win64/$program" ||
    fail "PE check of $program (x64)"
done

# The native groups that need neither Wine nor the packages, run in the i686 Wine lane once
# its tests are done (functions, so that their output and time can be kept as a lane's).
asan_harness() {
  # The fuzz run builds only its own targets there; the harness tests need these too.
  cmake --build build/linux-fuzz --target KvoScannerCimcore kvo_harness virtual_arm_full \
    virtual_arm_no_setprobenumber virtual_arm_no_getversion arm_recorder >build-linux-fuzz.log 2>&1 ||
    { tail -n 40 build-linux-fuzz.log; return 1; }
  rm -f build-linux-fuzz.log
  local ok=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    tests/harness/test_harness.sh build/linux-fuzz native || ok=1
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    tests/recorder/test_recorder.sh build/linux-fuzz native || ok=1
  return "$ok"
}
lane_groups=()  # "NAME|COMMAND" in the order they run
if [ "${KVO_SKIP_SANITIZERS:-0}" != 1 ] && [ -x scripts/run-sanitizers.sh ]; then
  lane_groups+=("sanitizer presets|scripts/run-sanitizers.sh")
fi
[ -x tests/harness/test_harness.sh ] &&
  lane_groups+=("harness (native)|tests/harness/test_harness.sh build/linux native")
[ -x tests/recorder/test_recorder.sh ] &&
  lane_groups+=("recording arm library (native)|tests/recorder/test_recorder.sh build/linux native")
# libFuzzer over the trace reader and over sample streams through the plug-in, a short bounded
# run (a longer one: scripts/run-fuzz.sh 3600). The same clang build (ASan with leak
# detection, UBSan with its function-type check) then runs the harness tests.
lane_groups+=("fuzz targets (20 s each)|scripts/run-fuzz.sh 20 build/linux-fuzz")
lane_groups+=("harness and recorder under ASan + UBSan (clang, build/linux-fuzz)|asan_harness")

# run_in_lane FOLDER N COMMAND...: one group of a lane, its output in FOLDER/N.log, and
# "exit-code seconds" in FOLDER/N.rc.
run_in_lane() {
  local folder=$1 n=$2 t
  shift 2
  t=$(date +%s)
  "$@" >"$folder/$n.log" 2>&1
  echo $? $(($(date +%s) - t)) >"$folder/$n.rc"
}

# The i686 build under 32-bit Wine, and at the same time, in a Wine session of its own, the x64
# DLL with 64-bit hosts: the x64 test programs, hosts built in MSVC mode for x86_64 and the
# sample host, the arm library (the i686 virtual arm) behind the i686 bridge. Most of their
# time is spent waiting (bounded waits, dialogs, emulated process starts), so side by side they
# take little more than the longer of the two. The x64 lane is the longer: the i686 lane goes on
# with the native groups above. Each group's output is shown when all are done.
step "i686 tests under 32-bit Wine, then the native groups, beside the x64 tests under 64-bit Wine"
wine_logs=$(mktemp -d /tmp/kvo-wine-groups.XXXXXX)
( run_in_lane "$wine_logs" win32 scripts/wine-env.sh scripts/run-wine-tests.sh build/win32
  n=0
  for entry in "${lane_groups[@]}"; do
    n=$((n + 1))
    # shellcheck disable=SC2086 # the command's words
    run_in_lane "$wine_logs" "native$n" ${entry#*|}
  done ) &
win32_lane=$!
( export KVO_WINEARCH=win64
  run_in_lane "$wine_logs" win64 scripts/wine-env.sh scripts/run-wine64-tests.sh build/win64 ) &
win64_lane=$!
wait "$win32_lane" "$win64_lane"
lane_row() {  # lane_row N NAME [FAILURE, default NAME]
  local rc took
  echo "--- $2"
  cat "$wine_logs/$1.log" 2>/dev/null
  read -r rc took <"$wine_logs/$1.rc" 2>/dev/null || rc=1
  sub_rows+=("$(printf '%8s  %-6s  %s' "(${took:-?} s)" "$([ "$rc" = 0 ] && echo ok || echo FAILED)" \
    "  of which: $2")")
  [ "$rc" = 0 ] || fail "${3:-$2}"
}
lane_row win32 "win32" "Wine tests (win32)"
n=0
for entry in "${lane_groups[@]}"; do
  n=$((n + 1))
  lane_row "native$n" "${entry%%|*}"
done
lane_row win64 "win64" "Wine tests (win64)"
rm -rf "$wine_logs"

# The release ZIPs (after the Wine tests, which make the dialog's picture they carry), and the
# public header as Microsoft's compiler lays it out (clang with its MSVC targets, 32-bit and
# 64-bit), and as C.
version=$(sed -n 's/^project(KvoScannerCimcore VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
step "release packages (unsigned and signed), the header's MSVC layout and the header as C"
{ (cd build/win32 && cpack --config CPackConfig.cmake >/dev/null) &&
  /usr/bin/python3 tests/package/check_package.py "build/win32/KvoScannerCimcore-$version-win32.zip"; } ||
  fail "release package"
# The win64 one carries the bridge: without it cpack stops, so say why first (and while the
# source tree has no bridge yet, as run-wine64-tests.sh does, leave the package out).
bridge=$(sed -n 's/^KVO_ARM_BRIDGE:FILEPATH=//p' build/win64/CMakeCache.txt)
if [ ! -f "$bridge" ] && [ ! -d bridge ]; then
  echo "skipped: the win64 package (the source tree has no bridge yet)"
elif [ ! -f "$bridge" ]; then
  fail "release package (win64): no bridge at $bridge (the win32 preset builds it)"
else
  { (cd build/win64 && cpack --config CPackConfig.cmake >/dev/null) &&
    /usr/bin/python3 tests/package/check_package.py "build/win64/KvoScannerCimcore-$version-win64.zip"; } ||
    fail "release package (win64)"
fi
# Both packages signed in one step (scripts/sign-packages.sh) with a certificate made here and
# thrown away, and every program and DLL in them verified against it.
if [ -f "build/win64/KvoScannerCimcore-$version-win64.zip" ]; then
  sign_tmp=$(mktemp -d)
  ( openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=KvoScannerCimcore test signer" \
      -addext "extendedKeyUsage=codeSigning" -keyout "$sign_tmp/key.pem" -out "$sign_tmp/cert.pem" \
      2>/dev/null &&
    scripts/sign-packages.sh --cert "$sign_tmp/cert.pem" --key "$sign_tmp/key.pem" \
      --out "$sign_tmp/out" >/dev/null &&
    for system in win32 win64; do
      /usr/bin/python3 tests/package/check_package.py --signed "$sign_tmp/cert.pem" \
        "$sign_tmp/out/KvoScannerCimcore-$version-$system.zip" || exit 1
    done ) || fail "signed release packages"
  rm -rf "$sign_tmp"
fi
/usr/bin/python3 tests/package/check_msvc_abi.py include || fail "MSVC layout of the header"
# The same header compiled as C, in Microsoft's ABI and by mingw-w64, its records' layout checked.
tests/package/check_c_header.sh include || fail "the header as C"

rm -f build-linux.log build-win32.log build-win64.log
print_table
echo
echo "test command took $(( $(date +%s) - start )) s"
if [ "$failures" = 0 ]; then echo "all test groups passed"; else echo "$failures test group(s) failed"; fi
[ "$failures" = 0 ]
