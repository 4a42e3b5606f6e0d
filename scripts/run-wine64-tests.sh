#!/usr/bin/env bash
# Runs inside `KVO_WINEARCH=win64 scripts/wine-env.sh`: the x64 side of a win64 build under
# 64-bit Wine, against the x64 KvoScannerCimcore.dll, whose arm library (the i686 virtual arm of
# the i686 build, KVO_I686_BUILD in the build's cache) lives in the i686 bridge
# kvo-arm-bridge.exe beside the DLL (run through qemu-i386 in the same prefix).
#   1. the x64 test programs of BUILD_DIR/tests (those not built for x64 yet are noted); one
#      during which a process crashed under qemu-i386 (its report on the output) fails;
#   2. the x64 hosts built in MSVC mode (clang-cl, x86_64-pc-windows-msvc): their own C++
#      exceptions and faults, a window procedure that throws during the plug-in's message box,
#      the owner of the plug-in's modal windows, and a sink that throws a C++ exception two
#      frames down while the plug-in's loop calls it (its calls, and the next measurement,
#      as the i686 plug-in gives them);
#   3. the sample host, built by mingw-w64 and in MSVC mode, against the x64 DLL: a session
#      with the virtual arm, and the "not installed" message without one; the installer's
#      InstallDirectory value is put back;
#   4. the window host of examples/gui-host, built by mingw-w64 and in MSVC mode
#      (tests/gui-host/test_gui_host.sh BUILD_DIR wine64);
#   5. the x64 harness (tests/harness/test_harness.sh BUILD_DIR wine64), and the user's
#      InstallDirectory across its runs, killed ones included (test_install_directory.sh).
# Usage: run-wine64-tests.sh BUILD_DIR [I686_BUILD_DIR]. Exits non-zero on any failure.
# The last line says "wine64: N passed, N failed, N skipped" (test programs and checks).
#
# The checks that need the arm (marked "arm" below) need the bridge: while the source tree has
# no bridge yet (no bridge/ folder) they are skipped with a note; once it has one, a missing
# kvo-arm-bridge.exe beside the DLL fails them. KVO_WINE64_ARM_DIR=FOLDER runs them with the arm
# library of that folder instead, bridge or not (e.g. build/win64/arms/full, an x64 virtual arm
# that an x64 DLL loading its arm library directly would take).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:?usage: run-wine64-tests.sh BUILD_DIR [I686_BUILD_DIR]}" && pwd)
i686=${2:-$(sed -n 's/^KVO_I686_BUILD:PATH=//p' "$build/CMakeCache.txt" 2>/dev/null)}
i686=${i686:-$root/build/win32}
failures=0
passed=0
skipped=0

[ "${WINEARCH:-}" = win64 ] || { echo "run-wine64-tests: run me inside KVO_WINEARCH=win64 scripts/wine-env.sh" >&2; exit 2; }
dll=$build/KvoScannerCimcore.dll
[ -f "$dll" ] || { echo "run-wine64-tests: no $dll (cmake --build --preset win64)" >&2; exit 2; }
winpath() { winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# What the x64 tests are told: where the i686 build and its arm libraries are.
KVO_I686_BUILD=$(winpath "$i686")
KVO_I686_ARMS=$(winpath "$i686/arms")
export KVO_I686_BUILD KVO_I686_ARMS
unset KVO_SCANNER_MESSAGES  # the plug-in's message boxes are what the hosts look for

arm_ok=1
arm_note=""
if [ ! -f "$build/kvo-arm-bridge.exe" ]; then
  if [ -d "$root/bridge" ]; then
    arm_note="no kvo-arm-bridge.exe beside the x64 DLL in $build (build the win32 preset, then win64)"
    arm_ok=0
  else
    arm_note="the source tree has no bridge yet"
    arm_ok=skip
  fi
  echo "note: $arm_note; the x64 DLL finds no arm library without it"
fi
arm_dir=$i686/arms/full
if [ -n "${KVO_WINE64_ARM_DIR:-}" ]; then
  arm_dir=$(cd "$KVO_WINE64_ARM_DIR" && pwd)
  arm_ok=1
  echo "note: the arm checks take the arm library in $arm_dir (KVO_WINE64_ARM_DIR)"
elif [ ! -f "$arm_dir/winrds.dll" ]; then
  arm_note="no i686 virtual arm at $arm_dir/winrds.dll (build the win32 preset)"
  arm_ok=0
  echo "note: $arm_note"
fi

# ---- 1. the x64 test programs -----------------------------------------------------------------

echo
echo "--- x64 test programs in $build/tests"
# The recording arm library's tests are the i686 build's: that library is always 32-bit.
# KVO_WINE64_TESTS="NAME..." runs only these ("" none).
for name in ${KVO_WINE64_TESTS-kvo_unit_tests kvo_channel_tests kvo_bridge_tests kvo_plugin_tests kvo_host_tests kvo_soak_tests}; do
  exe=$build/tests/$name.exe
  if [ ! -f "$exe" ]; then
    echo "skipped: $name.exe (not built for x64)"
    skipped=$((skipped + 1))
    continue
  fi
  echo "--- wine $name.exe"
  timeout 1800 wine "$exe" --gtest_color=no 2>&1 | tr -d '\r' | grep -v '^\[debug\]' >"$exe.log"
  rc=${PIPESTATUS[0]}
  grep -E '^\[ +(PASSED|FAILED) +\]|^\[==========\]|Failure|info \]' "$exe.log" | tail -n 60
  # A process that crashes under qemu-i386 (a bridge, say) is told on this output alone: the exit
  # code Wine gives it can be the 0 its exit had set before. Each is a failure, named by its test.
  crashes=$(awk '/^\[ RUN/ { test = $NF } /uncaught target signal/ { print "  " $0 " (during " test ")" }' "$exe.log")
  [ -z "$crashes" ] || echo "$crashes"
  if [ "$rc" = 0 ] && [ -z "$crashes" ]; then
    passed=$((passed + 1))
  elif [ "$rc" = 0 ]; then
    echo "FAILED: $name.exe: $(wc -l <<<"$crashes") processes crashed under the emulator, log in $exe.log"
    failures=$((failures + 1))
  else
    echo "FAILED: $name.exe (exit $rc), log in $exe.log"
    failures=$((failures + 1))
  fi
done

# ---- 2. and 3. hosts ---------------------------------------------------------------------------

# check NAME NEEDS EXIT_CODE WANT... -- PROGRAM ARGS...: runs PROGRAM under Wine (60 s at most)
# and wants that exit code and, in its output, for each WANT:
#   LINE            that whole line
#   !START          no line starting with START
#   @KEY=A;B;...    the lines "KEY ..." exactly "KEY A", "KEY B", ... in this order ("@KEY=": none)
#   <KEY=N          a line "KEY V" with a number V below N
# NEEDS: "arm" when the check needs the bridge and the virtual arm, else "-".
check() {
  local name=$1 needs=$2 want_rc=$3 wants=() out rc problems=() want key got expected value
  shift 3
  while [ "$1" != "--" ]; do wants+=("$1"); shift; done
  shift
  if [ "$needs" = arm ] && [ "$arm_ok" != 1 ]; then
    if [ "$arm_ok" = skip ]; then
      echo "skipped: $name ($arm_note)"
      skipped=$((skipped + 1))
    else
      echo "FAIL $name: $arm_note"
      failures=$((failures + 1))
    fi
    return
  fi
  out=$(timeout 60 wine "$@" 2>&1 | tr -d '\r'; exit "${PIPESTATUS[0]}")
  rc=$?
  [ "$rc" = "$want_rc" ] || problems+=("exit code $rc, not $want_rc")
  for want in "${wants[@]}"; do
    case $want in
      !*)
        grep -q -- "^${want:1}" <<<"$out" && problems+=("a line starts with '${want:1}'") ;;
      @*)
        key=${want%%=*}
        key=${key:1}
        expected=${want#*=}
        got=$(grep -- "^$key " <<<"$out" | sed "s/^$key //" | paste -sd ';' -)
        [ "$got" = "$expected" ] || problems+=("$key lines '$got', not '$expected'") ;;
      \<*)
        key=${want%%=*}
        key=${key:1}
        value=$(sed -n "s/^$key \([0-9.]*\)\$/\1/p" <<<"$out" | head -n 1)
        if [ -z "$value" ] || ! awk -v v="$value" -v n="${want#*=}" 'BEGIN { exit !(v < n) }'; then
          problems+=("$key '$value', not below ${want#*=}")
        fi ;;
      *)
        grep -qxF -- "$want" <<<"$out" || problems+=("no line '$want'") ;;
    esac
  done
  if [ "${#problems[@]}" = 0 ]; then
    echo "ok   $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name: $(printf '%s; ' "${problems[@]}")"
    printf '%s\n' "$out" | head -n 40 | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

msvc=$build/tests/msvc
plugin=$(winpath "$dll")
arms=$(winpath "$arm_dir")
no_arm=$(winpath "$build/no-such-arm")

echo
echo "--- x64 hosts built in MSVC mode (clang-cl, x86_64-pc-windows-msvc)"
if [ ! -f "$msvc/kvo_msvc_sink_host.exe" ]; then
  echo "FAIL: no x64 MSVC-mode hosts in $msvc (clang-cl, lld-link, llvm-dlltool: scripts/setup.sh --wine)"
  failures=$((failures + 1))
else
  # The host's own exceptions: a C++ exception two frames below a sink call, caught, the three
  # objects on the way destroyed; a null write caught by __try/__except as an access violation.
  check "sink host: its own C++ exception and processor fault" - 0 \
    "caught 7" "constructed 3" "destroyed 3" "fault_caught 1" "fault_code 0xC0000005" \
    "pointer_bits 64" -- "$msvc/kvo_msvc_sink_host.exe" unwind

  # The window procedure throws (two frames down, an object in each) while the plug-in's
  # message box runs its modal loop inside Connect: the exception reaches the host's catch
  # around Connect.
  check "GUI host: window procedure throwing during the message box" - 0 \
    "thrown 1" "caught 42" "destroyed 2" "!connect_returned" -- \
    "$msvc/kvo_msvc_gui_host.exe" throw-in-box "$plugin" "$no_arm"
  # The plug-in's modal windows belong to the calling thread's active window, disabled while
  # they show; from a thread without a window they have no owner.
  for what in box config; do
    check "GUI host: $what from the window's thread, owned by the host window" - 0 \
      "host_active 1" "owner host" "host_enabled_during 0" "host_enabled_after 1" -- \
      "$msvc/kvo_msvc_gui_host.exe" owner "$plugin" "$no_arm" window "$what"
    check "GUI host: $what from a thread without a window, no owner" - 0 \
      "host_active 1" "owner none" "host_enabled_during 1" "host_enabled_after 1" -- \
      "$msvc/kvo_msvc_gui_host.exe" owner "$plugin" "$no_arm" thread "$what"
  done

  # A sink whose calls come through the table as this compiler lays it out, on the object
  # handed to MeasureStart, the samples queued through the arm's control (kvo_arm_control.dll).
  check "sink host (arm): the sink's calls" arm 0 \
    "@call=AB;T(0,0,0);SB;SP(1,0,0);SP(2,0,0);SE;T(3,0,0)" "consumed 1" "stop_result 0" \
    "wrong_objects 0" "bad_records 0" -- \
    "$msvc/kvo_msvc_sink_host.exe" calls "$plugin" "$arms" 1 1 0,1:1,2:1,3

  # The sink throws a C++ exception two frames down, an object in each frame: the measurement
  # ends quietly (no further call, a quick stop), every object is destroyed (one per call, two
  # more on the way to the throw), and the next measurement takes the samples left over. The
  # same cases and results as the i686 hosts' (tests/host/host_test.cpp, SinkThrowsTest).
  sink_throw() {  # sink_throw NAME MODE PREFIX STEPS CALLS NEXT (CALLS, NEXT: ';'-separated)
    local name=$1 mode=$2 prefix=$3 steps=$4 calls=$5 next=$6 count
    count=$(tr ';' '\n' <<<"$calls" | wc -l)
    check "sink host (arm): the sink throws in $name" arm 0 \
      "@call=$calls" "@next=$next" "stop_result 0" "<stop_ms=2000" \
      "constructed $((count + 2))" "destroyed $((count + 2))" "consumed 1" -- \
      "$msvc/kvo_msvc_sink_host.exe" throw "$plugin" "$arms" "$mode" "$prefix" "$steps"
  }
  sink_throw TrackPoint 1 T 0,1,2,3 "AB;T(0,0,0)" "AB;T(1,0,0);T(2,0,0);T(3,0,0)"
  sink_throw AcquisitionBegin 0 AB 0,1 "AB" "AB;T(0,0,0);T(1,0,0)"
  sink_throw ButtonDown 2 BD 0,1:0:1,2,3 "AB;T(0,0,0);BD1" "AB;T(2,0,0);T(3,0,0)"
fi

echo
echo "--- the sample host (x64) against the x64 DLL"
not_installed="plug-in message: WinRDS is not installed or is an older version. Use the CD to install ver 2.3.3 or higher"
key='HKCU\SOFTWARE\Romer\WinRDS\General'
installed='C:\Installed\WinRDS'
for host in kvo_sample_host kvo_sample_host_msvc; do
  if [ ! -f "$build/$host.exe" ]; then
    echo "FAIL: no $build/$host.exe"
    failures=$((failures + 1))
    continue
  fi
  wine reg add "$key" /v InstallDirectory /d "$installed" /f >/dev/null 2>&1
  check "$host: a session with the virtual arm (arm)" arm 0 \
    "connected; probe radius 3" "session ok" -- "$build/$host.exe" "$plugin" "$arms" 300
  check "$host: no arm library, the plug-in's message" - 3 \
    "$not_installed" "not connected" "session failed" -- "$build/$host.exe" "$plugin" "$no_arm" 300
  value=$(wine reg query "$key" /v InstallDirectory 2>/dev/null | tr -d '\r' | awk '/InstallDirectory/ {print $NF}')
  if [ "$value" = "$installed" ]; then
    echo "ok   $host: the installer's InstallDirectory put back"
    passed=$((passed + 1))
  else
    echo "FAIL $host: InstallDirectory is '$value' afterwards, not '$installed'"
    failures=$((failures + 1))
  fi
done

# ---- 3b. the window host (x64), both builds of it, against the virtual arm's traces ------------
echo
echo "--- the window host (x64; tests/gui-host/test_gui_host.sh wine64)"
if [ "$arm_ok" != 1 ]; then
  echo "FAIL gui-host: $arm_note"
  failures=$((failures + 1))
elif KVO_I686_BUILD=$i686 "$root/tests/gui-host/test_gui_host.sh" "$build" wine64; then
  passed=$((passed + 1))
else
  echo "FAILED: the x64 window host"
  failures=$((failures + 1))
fi

# ---- 4. the x64 harness: sessions against the golden files, faults -----------------------------
echo
echo "--- the x64 harness (tests/harness/test_harness.sh wine64)"
if KVO_I686_BUILD=$i686 "$root/tests/harness/test_harness.sh" "$build" wine64; then
  passed=$((passed + 1))
else
  echo "FAILED: the x64 harness tests"
  failures=$((failures + 1))
fi

# The user's InstallDirectory value across x64 harness runs that end and runs that are killed.
if KVO_I686_BUILD=$i686 "$root/tests/harness/test_install_directory.sh" "$build" wine64; then
  passed=$((passed + 1))
else
  echo "FAILED: InstallDirectory across x64 harness runs"
  failures=$((failures + 1))
fi

# The settings dialog's screenshot, when an x64 test program made one.
if [ -f "$build/settings-dialog.bmp" ]; then
  /usr/bin/python3 "$here/bmp2png.py" "$build/settings-dialog.bmp" "$build/settings-dialog.png" &&
    echo "screenshot: $build/settings-dialog.png"
fi

echo
echo "wine64: $passed passed, $failures failed, $skipped skipped"
[ "$failures" = 0 ]
