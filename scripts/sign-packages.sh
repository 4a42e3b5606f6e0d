#!/usr/bin/env bash
# Makes both release packages with every program and DLL in them signed (Authenticode, SHA-256)
# with your code-signing certificate, before each package's SHA256SUMS and ZIP are made.
# Run after the win32 and win64 presets are built (scripts/setup.sh --wine installs
# osslsigncode):
#
#   scripts/sign-packages.sh --cert CERT --key KEY [--pass-file FILE] [--timestamp URL] [--out DIR]
#   scripts/sign-packages.sh --pkcs12 FILE.pfx [--pass-file FILE] [--timestamp URL] [--out DIR]
#
# CERT: the certificate with its chain (PEM or DER); KEY: its private key; FILE.pfx: both in
# one PKCS#12 file; --pass-file: a file holding the key's password; --timestamp: an RFC 3161
# time-stamp server (your certificate authority names one), so that the signatures stay valid
# after the certificate expires. The signed ZIPs go to DIR (default build/signed); the build
# folders' unsigned ZIPs are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n 's/^#   //p' "$0" >&2
  exit 2
}
cert="" key="" pkcs12="" pass_file="" timestamp="" out="build/signed"
while [ $# -gt 0 ]; do
  case "$1" in
    --cert) cert=${2:?}; shift 2 ;;
    --key) key=${2:?}; shift 2 ;;
    --pkcs12) pkcs12=${2:?}; shift 2 ;;
    --pass-file) pass_file=${2:?}; shift 2 ;;
    --timestamp) timestamp=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
if [ -n "$pkcs12" ]; then
  [ -z "$cert$key" ] || { echo "sign-packages: --pkcs12 or --cert with --key, not both" >&2; exit 2; }
  [ -f "$pkcs12" ] || { echo "sign-packages: no file $pkcs12" >&2; exit 2; }
else
  [ -n "$cert" ] && [ -n "$key" ] || usage
  [ -f "$cert" ] || { echo "sign-packages: no file $cert" >&2; exit 2; }
  [ -f "$key" ] || { echo "sign-packages: no file $key" >&2; exit 2; }
fi
command -v osslsigncode >/dev/null ||
  { echo "sign-packages: osslsigncode is not installed (scripts/setup.sh --wine)" >&2; exit 1; }

absolute() { [ -z "$1" ] || (cd "$(dirname "$1")" && echo "$PWD/$(basename "$1")"); }
export KVO_SIGN_CERT KVO_SIGN_KEY KVO_SIGN_PKCS12 KVO_SIGN_PASS_FILE KVO_SIGN_TIMESTAMP
KVO_SIGN_CERT=$(absolute "$cert")
KVO_SIGN_KEY=$(absolute "$key")
KVO_SIGN_PKCS12=$(absolute "$pkcs12")
KVO_SIGN_PASS_FILE=$(absolute "$pass_file")
KVO_SIGN_TIMESTAMP=$timestamp
mkdir -p "$out"
out=$(cd "$out" && pwd)
for system in win32 win64; do
  [ -f "build/$system/CPackConfig.cmake" ] ||
    { echo "sign-packages: build the $system preset first (cmake --preset $system && cmake --build --preset $system)" >&2; exit 1; }
  (cd "build/$system" && cpack --config CPackConfig.cmake -B "$out" >/dev/null) ||
    { echo "sign-packages: the $system package could not be made or signed" >&2; exit 1; }
done
rm -rf "$out/_CPack_Packages"
ls "$out"/*.zip
