#!/usr/bin/env bash
# A demo session: builds the product and lets kvo-harness record a circle drawn on the
# virtual arm (a replayed trace) through the shipped plug-in.
#   scripts/demo.sh            the i686 DLL under 32-bit Wine (win32 preset)
#   scripts/demo.sh --native   the Linux build
# The session folder build/demo/win32 (or build/demo/linux) keeps everything the session
# used and left: plug-in, harness, arm/winrds.dll with its trace, session.jsonl, session.svg.
# Works on a fresh Debian bookworm machine as root: scripts/setup.sh installs what is missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
native=0
case "${1:-}" in
  "") ;;
  --native) native=1 ;;
  -h | --help)
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    echo "usage: $0 [--native]" >&2
    exit 2
    ;;
esac

if [ "$native" = 1 ]; then
  "$root/scripts/setup.sh"
  preset=linux target=linux ext=so
else
  "$root/scripts/setup.sh" --wine
  preset=win32 target=win32 ext=dll
fi

# A build directory of the demo's own, so that it never disturbs a developer's build.
build=$root/build/demo/build-$target
echo "demo: building the $preset preset in $build"
cmake --preset "$preset" -B "$build" -DKVO_BUILD_TESTS=OFF -DKVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target KvoScannerCimcore kvo_harness virtual_arm_full >/dev/null

# One folder as an integrator would lay it out; the trace lies beside the virtual arm, which
# then replays it by itself.
session=$root/build/demo/$target
rm -rf "$session"
mkdir -p "$session/arm"
cp "$build/KvoScannerCimcore.$ext" "$session/"
cp "$build/arms/full/winrds.$ext" "$session/arm/"
cp "$root/examples/circle.csv" "$session/arm/winrds-trace.csv"
args=(--arm-dir arm --button-mode 1 --jsonl session.jsonl --svg session.svg --plane xy
  KvoScannerCimcore.dll)

echo "demo: a circle drawn with button 1 held, replayed by the virtual arm"
if [ "$native" = 1 ]; then
  cp "$build/kvo-harness" "$build/libkvo_platform.so" "$session/"
  (cd "$session" && ./kvo-harness "${args[@]}")
else
  cp "$build/kvo-harness.exe" "$session/"
  echo "demo: starting 32-bit Wine (the first start prepares a Wine prefix, about 20 s)"
  "$root/scripts/wine-env.sh" bash -c 'cd "$1" && shift && wine kvo-harness.exe "$@"' \
    demo "$session" "${args[@]}" | tr -d '\r'
fi

echo "demo: session folder $session"
echo "demo: JSON lines      $session/session.jsonl"
echo "demo: drawing         $session/session.svg"
