#!/usr/bin/env bash
# Runs a command inside a private user namespace where 32-bit Windows programs work:
# i386 ELF binaries (32-bit Wine) are handed to qemu-i386 through a binfmt_misc mounted
# only inside that namespace, an Xvfb display is up, and one warm wineserver serves a
# fresh WINEPREFIX. Usage: scripts/wine-env.sh COMMAND [ARGS...]
# Inside, run Windows programs with "wine PROGRAM.exe". KVO_WINEARCH=win64 makes a 64-bit
# prefix instead (Debian's wine64): x86_64 programs run natively there, and the i686 programs
# they start go through the same qemu-i386.
set -euo pipefail

qemu=${KVO_QEMU_I386:-${KVO_TOOLS_DIR:-/opt/kvo-tools}/qemu-i386}
[ -x "$qemu" ] || { echo "wine-env: $qemu missing; run scripts/setup.sh --wine" >&2; exit 2; }

if [ "${KVO_WINE_INNER:-}" != 1 ]; then
  exec unshare --user --map-root-user --mount --fork env KVO_WINE_INNER=1 KVO_QEMU_I386="$qemu" "$0" "$@"
fi

mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
printf '%s' ':kvo-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$qemu"':F' \
  >/proc/sys/fs/binfmt_misc/register

# A prefix made here is this run's alone, and goes with it (each is over half a gigabyte).
own_prefix=
if [ -n "${KVO_WINEPREFIX:-}" ]; then
  export WINEPREFIX=$KVO_WINEPREFIX
else
  own_prefix=$(mktemp -d /tmp/kvo-wine.XXXXXX)
  export WINEPREFIX=$own_prefix
fi
export WINEARCH=${KVO_WINEARCH:-win32}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="

# Xvfb takes the first free display and says which once it accepts connections: a number
# picked here could be another session's (two run side by side in the test command), whose
# end would take this one's windows with it.
display_file=$(mktemp /tmp/kvo-display.XXXXXX)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb_pid" >/dev/null 2>&1 || true
  rm -f "$display_file"
  if [ -n "$own_prefix" ]; then
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$own_prefix"
  fi
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
display=$(head -n 1 "$display_file")
[ -n "$display" ] || { echo "wine-env: Xvfb did not start" >&2; exit 2; }
export DISPLAY=:$display

wineserver -p
if [ ! -e "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
fi

"$@"
