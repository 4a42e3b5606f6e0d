#!/usr/bin/env bash
# A demo session: builds the product and lets kvo-harness record a circle drawn on the
# virtual arm (a replayed trace) through the shipped plug-in.
#   scripts/demo.sh            the i686 DLL under 32-bit Wine (win32 preset)
#   scripts/demo.sh --x64      the 64-bit path under 64-bit Wine: the x64 harness and DLL (win64
#                              preset), the arm library (the i686 virtual arm) in the i686
#                              bridge kvo-arm-bridge.exe beside the DLL (both from win32)
#   scripts/demo.sh --native   the Linux build
# The session folder build/demo/win32 (build/demo/win64, build/demo/linux) keeps everything
# the session used and left: plug-in (and bridge), harness, arm/winrds.dll with its trace,
# session.jsonl, session.svg.
# Works on a fresh Debian bookworm machine as root: scripts/setup.sh installs what is missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
native=0
x64=0
case "${1:-}" in
  "") ;;
  --native) native=1 ;;
  --x64) x64=1 ;;
  -h | --help)
    sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "usage: $0 [--native | --x64]" >&2
    exit 2
    ;;
esac

if [ "$native" = 1 ]; then
  "$root/scripts/setup.sh"
  preset=linux target=linux ext=so
elif [ "$x64" = 1 ]; then
  "$root/scripts/setup.sh" --wine
  preset=win64 target=win64 ext=dll
else
  "$root/scripts/setup.sh" --wine
  preset=win32 target=win32 ext=dll
fi

# A build directory of the demo's own, so that it never disturbs a developer's build.
build=$root/build/demo/build-$target
arm_build=$build
bridge=""
if [ "$x64" = 1 ]; then
  # The i686 side first: the bridge and the virtual arm, from the win32 preset.
  arm_build=$root/build/demo/build-win32
  echo "demo: building the bridge and the virtual arm (win32 preset) in $arm_build"
  cmake --preset win32 -B "$arm_build" -DKVO_BUILD_TESTS=OFF -DKVO_BUILD_BENCH=OFF >/dev/null
  i686_targets=(virtual_arm_full)
  if cmake --build "$arm_build" --target help | grep -q '^kvo_arm_bridge:'; then
    i686_targets+=(kvo_arm_bridge)
  fi
  cmake --build "$arm_build" --target "${i686_targets[@]}" >/dev/null
  bridge=$arm_build/kvo-arm-bridge.exe
  echo "demo: building the $preset preset in $build"
  cmake --preset "$preset" -B "$build" -DKVO_BUILD_TESTS=OFF -DKVO_BUILD_BENCH=OFF \
    -DKVO_I686_BUILD="$arm_build" -DKVO_ARM_BRIDGE="$bridge" >/dev/null
else
  echo "demo: building the $preset preset in $build"
  cmake --preset "$preset" -B "$build" -DKVO_BUILD_TESTS=OFF -DKVO_BUILD_BENCH=OFF >/dev/null
fi
if [ "$x64" = 1 ]; then
  cmake --build "$build" --target KvoScannerCimcore kvo_harness >/dev/null
else
  cmake --build "$build" --target KvoScannerCimcore kvo_harness virtual_arm_full >/dev/null
fi

# One folder as an integrator would lay it out; the trace lies beside the virtual arm, which
# then replays it by itself.
session=$root/build/demo/$target
rm -rf "$session"
mkdir -p "$session/arm"
cp "$build/KvoScannerCimcore.$ext" "$session/"
cp "$arm_build/arms/full/winrds.$ext" "$session/arm/"
cp "$root/examples/circle.csv" "$session/arm/winrds-trace.csv"
args=(--arm-dir arm --button-mode 1 --jsonl session.jsonl --svg session.svg --plane xy
  KvoScannerCimcore.dll)

echo "demo: a circle drawn with button 1 held, replayed by the virtual arm"
if [ "$native" = 1 ]; then
  cp "$build/kvo-harness" "$build/libkvo_platform.so" "$session/"
  (cd "$session" && ./kvo-harness "${args[@]}")
elif [ "$x64" = 1 ]; then
  cp "$build/kvo-harness.exe" "$session/"
  if [ -f "$bridge" ]; then
    cp "$bridge" "$session/kvo-arm-bridge.exe"
  else
    echo "demo: no kvo-arm-bridge.exe: the win32 preset has no bridge to build yet (target" \
      "kvo_arm_bridge). Without it the x64 DLL cannot reach the 32-bit arm library and" \
      "reports it as not installed." >&2
  fi
  # The session ends with the trace; should the harness not learn of its end (the arm runs in
  # the bridge's process), it ends a few seconds after the trace's last row.
  last_ms=$(grep -E '^[[:space:]]*[-0-9]' "$session/arm/winrds-trace.csv" | tail -n 1 | cut -d, -f1 | cut -d. -f1)
  args=(--duration-ms $((last_ms + 5000)) "${args[@]}")
  echo "demo: starting 64-bit Wine (the first start prepares a Wine prefix, about 30 s); the" \
    "bridge and the virtual arm are i686, run by qemu-i386"
  status=0
  KVO_WINEARCH=win64 "$root/scripts/wine-env.sh" bash -c 'cd "$1" && shift && wine kvo-harness.exe "$@"' \
    demo "$session" "${args[@]}" | tr -d '\r' || status=$?
  if [ "$status" != 0 ]; then
    [ -f "$session/kvo-arm-bridge.exe" ] || echo "demo: the session failed: no kvo-arm-bridge.exe beside the x64 DLL in $session" >&2
    exit "$status"
  fi
else
  cp "$build/kvo-harness.exe" "$session/"
  echo "demo: starting 32-bit Wine (the first start prepares a Wine prefix, about 20 s)"
  "$root/scripts/wine-env.sh" bash -c 'cd "$1" && shift && wine kvo-harness.exe "$@"' \
    demo "$session" "${args[@]}" | tr -d '\r'
fi

echo "demo: session folder $session"
echo "demo: JSON lines      $session/session.jsonl"
echo "demo: drawing         $session/session.svg"
