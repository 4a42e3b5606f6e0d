#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian bookworm machine (run as root).
# Idempotent: every step checks first and skips what is already there.
#   scripts/setup.sh          native tools only (Linux build, tests, benchmarks)
#   scripts/setup.sh --wine   also the mingw-w64 cross compilers, 32-bit and 64-bit Wine
#                             (wine32 and wine64: one WINEARCH=win64 prefix runs the x64 DLL's
#                             hosts natively and its i686 bridge through qemu-i386) and qemu-i386
set -euo pipefail

want_wine=0
[ "${1:-}" = "--wine" ] && want_wine=1

root=$(cd "$(dirname "$0")/.." && pwd)
tools_dir=${KVO_TOOLS_DIR:-/opt/kvo-tools}

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }

# clang with its sanitizer and libFuzzer runtimes (libclang-rt-14-dev: only recommended by
# clang, so never pulled in with --no-install-recommends) and llvm-symbolizer (llvm-14) for
# the linux-fuzz preset.
native_pkgs=(cmake ninja-build g++ make googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-format python3 python3-pefile valgrind clang libclang-rt-14-dev llvm-14)
# lld (lld-link) and llvm (llvm-dlltool) with clang's clang-cl build the test hosts in MSVC
# mode (cmake/msvc_host.cmake), for i686 and x86_64. wine64 (KVO_WINEARCH=win64 in
# scripts/wine-env.sh) runs the x64 DLL, its hosts and tests; wine32 the i686 side.
# osslsigncode and openssl sign the release packages (scripts/sign-packages.sh; the tests sign
# with a certificate they make).
wine_pkgs=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
  binutils-mingw-w64-x86-64 wine wine32:i386 wine64 xvfb xauth x11-apps zstd xz-utils lld llvm
  osslsigncode openssl)

if [ "$want_wine" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  rm -f /var/lib/apt/lists/.kvo-updated
fi

pkgs=("${native_pkgs[@]}")
[ "$want_wine" = 1 ] && pkgs+=("${wine_pkgs[@]}")
for p in "${pkgs[@]}"; do have_pkg "$p" || need+=("$p"); done

if [ "${#need[@]}" -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

[ "$want_wine" = 1 ] || exit 0

# qemu-i386 from the next Debian release: bookworm's own qemu-i386 hangs on Wine, and this
# machine has no 32-bit CPU mode. It is fetched with a throw-away apt configuration so the
# machine's own apt state is untouched; the mirror comes from the machine's apt sources.
qemu="$tools_dir/qemu-i386"
if [ ! -x "$qemu" ]; then
  mirror=$(grep -hE '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
    grep -v security | head -n1 | sed -E 's/^URIs:[[:space:]]*//; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//; s/[[:space:]].*$//' || true)
  [ -n "$mirror" ] || { echo "setup: no Debian mirror found in the apt sources" >&2; exit 1; }
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/etc/preferences.d" "$tmp/etc/sources.list.d"
  echo "deb [trusted=yes] $mirror trixie main" >"$tmp/etc/sources.list"
  opts=(-o Dir::Etc::SourceList="$tmp/etc/sources.list" -o Dir::Etc::SourceParts="$tmp/etc/sources.list.d"
    -o Dir::Etc::Preferences="$tmp/etc/preferences" -o Dir::Etc::PreferencesParts="$tmp/etc/preferences.d"
    -o Dir::State::Lists="$tmp/lists" -o Dir::Cache="$tmp/cache" -o Dir::State::status=/var/lib/dpkg/status
    -o APT::Architecture=amd64 -o APT::Architectures=amd64 -o Acquire::Check-Valid-Until=false
    -o Acquire::Languages=none -o Debug::NoLocking=1)
  echo "setup: fetching qemu-user (trixie) for qemu-i386"
  apt-get "${opts[@]}" update -qq
  (cd "$tmp" && apt-get "${opts[@]}" download qemu-user >/dev/null)
  dpkg -x "$tmp"/qemu-user_*.deb "$tmp/x"
  mkdir -p "$tools_dir"
  install -m 0755 "$tmp/x/usr/bin/qemu-i386" "$qemu"
fi
echo "setup: ready (qemu-i386 at $qemu)"
