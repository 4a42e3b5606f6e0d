#!/usr/bin/env bash
# kvo-harness --machine-check, on the build's own files: the report as JSON and as text
# (tests/harness/machine_check_report.py checks each) with the arm library found and not found,
# the unsigned build output, signed copies under Program Files and a signed copy changed after
# signing (Windows modes), the x64 bridge started and one that cannot start; then its usage
# errors, and (Windows) that the harness imports neither wintrust.dll nor shell32.dll.
#   tests/harness/test_machine_check.sh BUILD_DIR native|wine|wine64
# wine: inside scripts/wine-env.sh; wine64: inside KVO_WINEARCH=win64 scripts/wine-env.sh, the
# x64 harness and plug-in with the bridge beside them and the i686 build's arm library
# (KVO_I686_BUILD, default BUILD_DIR/../win32). Each run times its pauses for a few seconds
# per window state, so each takes several seconds.
set -uo pipefail

[ $# -eq 2 ] && [ -d "$1" ] && { [ "$2" = native ] || [ "$2" = wine ] || [ "$2" = wine64 ]; } || {
  echo "usage: $0 BUILD_DIR native|wine|wine64" >&2
  exit 2
}
build=$(cd "$1" && pwd)
mode=$2
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
arms=$build
[ "$mode" = wine64 ] && { arms=$(cd "${KVO_I686_BUILD:-$build/../win32}" && pwd) || exit 2; }

work=$(mktemp -d /tmp/kvo-machine-test.XXXXXX)
logs=$(mktemp -d /tmp/kvo-machine-logs.XXXXXX)
key='HKCU\Software\Romer\WinRDS\General'
saved_value=
had_value=0
program_files=
restore() {
  [ -z "$program_files" ] || rm -rf "$program_files"
  [ "$mode" != native ] || return 0
  wine reg delete "$key" /f >/dev/null 2>&1
  if [ "$had_value" = 1 ]; then
    wine reg add "$key" /v InstallDirectory /d "$saved_value" /f >/dev/null 2>&1
  fi
}
trap 'restore; rm -rf "$work" "$logs"' EXIT

if [ "$mode" = native ]; then
  run=(./kvo-harness)
  cp "$build/KvoScannerCimcore.so" "$build/libkvo_platform.so" "$build/kvo-harness" "$work/" ||
    exit 2
  ext=so
else
  run=(wine kvo-harness.exe)
  cp "$build/KvoScannerCimcore.dll" "$build/kvo-harness.exe" "$work/" || exit 2
  if [ "$mode" = wine64 ]; then
    bridge=$build/kvo-arm-bridge.exe
    [ -f "$bridge" ] || bridge=$arms/kvo-arm-bridge.exe
    cp "$bridge" "$work/" || exit 2
  fi
  ext=dll
  if query=$(wine reg query "$key" /v InstallDirectory 2>/dev/null | tr -d '\r'); then
    line=$(grep -m1 'InstallDirectory' <<<"$query")
    if [ -n "$line" ]; then
      had_value=1
      saved_value=$(sed 's/^ *InstallDirectory *REG_[A-Z_]* *//' <<<"$line")
    fi
  fi
fi
mkdir -p "$work/arm"
cp "$arms/arms/full/winrds.$ext" "$work/arm/" || exit 2

# Signed copies (Windows modes): the package's files signed with a throw-away certificate, as
# scripts/sign-packages.sh signs them, in a folder under Program Files; and a signed plug-in
# changed after signing, in a folder of its own (with, for the x64 plug-in, a "bridge" that is
# no program, so that it cannot start).
signed=0
if [ "$mode" != native ] && command -v osslsigncode >/dev/null && command -v openssl >/dev/null; then
  program_files="$WINEPREFIX/drive_c/Program Files/kvo-machine-check"
  mkdir -p "$program_files" "$work/tampered"
  if openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kvo-harness test signer" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$logs/key.pem" -out "$logs/cert.pem" \
    2>/dev/null; then
    signed=1
    for file in "$work"/*.exe "$work"/*.dll; do
      osslsigncode sign -certs "$logs/cert.pem" -key "$logs/key.pem" -h sha256 -in "$file" \
        -out "$program_files/$(basename "$file")" >/dev/null || signed=0
    done
    # One byte of the code changed, the signature kept.
    "$python" -c 'import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[0x1000] ^= 0xFF
open(sys.argv[2], "wb").write(data)' "$program_files/KvoScannerCimcore.dll" \
      "$work/tampered/KvoScannerCimcore.dll" || signed=0
    echo "this is no program" >"$work/tampered/kvo-arm-bridge.exe"
  fi
fi

setup() {  # setup arm|no-key: InstallDirectory names the arm's folder, or the key is missing
  registry=
  if [ "$mode" = native ]; then
    [ "$1" = arm ] && registry=REG_SZ:$work/arm
  elif [ "$1" = arm ]; then
    wine reg add "$key" /v InstallDirectory /d "$(winepath -w "$work/arm" 2>/dev/null)" /f \
      >/dev/null 2>&1
  else
    wine reg delete "$key" /f >/dev/null 2>&1
  fi
}

. "$here/wine_errors.sh"
# harness NAME FOLDER ARGS...: runs the harness of FOLDER there; output to $logs/NAME.out/.err
# (carriage returns removed), exit code in $status.
harness() {
  local name=$1 folder=$2
  shift 2
  (cd "$folder" && { [ -z "$registry" ] || export KVO_HARNESS_REGISTRY=$registry; } &&
    timeout 120 "${run[@]}" "$@" >"$logs/$name.out" 2>"$logs/$name.err")
  status=$?
  sed -i 's/\r$//' "$logs/$name.out" "$logs/$name.err"
  keep_wine_errors "$name"
}

passed=0
failed=0
skipped=0
result() {  # result NAME OK DETAILS
  if [ "$2" = 0 ]; then
    passed=$((passed + 1))
    echo "PASS machine-check $1"
  else
    failed=$((failed + 1))
    echo "FAIL machine-check $1"
    printf '%s\n' "$3" ${wine_errors:+"--- Wine's errors:" "$wine_errors"} | sed 's/^/    /'
  fi
  wine_errors=
}

case "$mode" in
  native) bridge_state=not-used unsigned="not checked" ;;
  wine) bridge_state=not-used unsigned="not signed" ;;
  wine64) bridge_state=started unsigned="not signed" ;;
esac
shipped_unsigned=(--signature "KvoScannerCimcore.$ext=$unsigned")
[ "$mode" = native ] && shipped_unsigned=(--signature "kvo-harness=$unsigned")
[ "$mode" = native ] || shipped_unsigned+=(--signature "kvo-harness.exe=$unsigned"
  --program-files KvoScannerCimcore.dll=no --program-files kvo-harness.exe=no)
[ "$mode" = wine64 ] && shipped_unsigned+=(--signature "kvo-arm-bridge.exe=$unsigned")

# The build output as it is, the arm library found: as JSON and as text.
setup arm
harness found "$work" --machine-check --json
out=$("$python" "$here/machine_check_report.py" --json "$logs/found.out" --status "$status" \
  --mode "$mode" --exit 0 --arm found --bridge "$bridge_state" "${shipped_unsigned[@]}" 2>&1)
result "unsigned files, arm library found (JSON)" $? "$out
--- report:
$(cat "$logs/found.out" "$logs/found.err")"

harness text "$work" --machine-check
out=$("$python" "$here/machine_check_report.py" --text "$logs/text.out" --status "$status" \
  --mode "$mode" --exit 0 2>&1)
result "text output" $? "$out
--- output:
$(cat "$logs/text.out" "$logs/text.err")"

# Signed copies under Program Files, the harness there given the changed plug-in; no registry
# key, so no arm library. Wine's WinVerifyTrust takes the throw-away certificate's chain as
# valid where Windows would say its root is not trusted: either counts as signed here.
if [ "$signed" = 1 ]; then
  setup no-key
  expected=(--signature "kvo-machine-check/KvoScannerCimcore.dll=signed"
    --signature "kvo-machine-check/kvo-harness.exe=signed"
    --program-files kvo-machine-check/KvoScannerCimcore.dll=yes
    --program-files kvo-machine-check/kvo-harness.exe=yes
    --signature "tampered/KvoScannerCimcore.dll=signed, not trusted:0x80096010"
    --program-files tampered/KvoScannerCimcore.dll=no)
  changed=$(winepath -w "$work/tampered/KvoScannerCimcore.dll" 2>/dev/null | tr -d '\r')
  if [ "$mode" = wine64 ]; then
    # A text file is no program: the system refuses to start it.
    expected+=(--signature "kvo-machine-check/kvo-arm-bridge.exe=signed" --bridge not-started
      --bridge-error "error 193")
  fi
  harness signed "$program_files" --machine-check --json "$changed"
  out=$("$python" "$here/machine_check_report.py" --json "$logs/signed.out" --status "$status" \
    --mode "$mode" --exit 4 --arm not-found "${expected[@]}" 2>&1)
  result "signed files under Program Files, a changed one, no arm library (JSON)" $? "$out
--- report:
$(cat "$logs/signed.out" "$logs/signed.err")"
elif [ "$mode" != native ]; then
  echo "SKIP machine-check signed files: no osslsigncode or openssl (scripts/setup.sh --wine)"
  skipped=$((skipped + 1))
fi

# Usage: its own options only, and a plug-in that is there.
for usage in "--machine-check --quiet|2|--machine-check takes --json and a plug-in only, not --quiet" \
  "--machine-check --check|2|--machine-check takes --json and a plug-in only, not --check" \
  "--machine-check missing/KvoScannerCimcore.dll|3|no plug-in file"; do
  IFS='|' read -r words code text <<<"$usage"
  read -ra argv <<<"$words"
  harness usage "$work" "${argv[@]}"
  ok=1
  [ "$status" = "$code" ] && grep -qF -- "$text" "$logs/usage.err" && ok=0
  result "usage $words" $ok "exit code $status, expected $code: $(cat "$logs/usage.err")"
done

# The trust provider and the shell are loaded from the system folder, never imported.
if [ "$mode" != native ]; then
  out=$("$python" -c 'import sys, pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
pe.parse_data_directories()
names = {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}
bad = names & {"wintrust.dll", "shell32.dll", "ole32.dll"}
print("imports " + ", ".join(sorted(bad)) if bad else "")
sys.exit(1 if bad else 0)' "$work/kvo-harness.exe" 2>&1)
  result "kvo-harness.exe imports neither wintrust nor shell32" $? "$out"
fi

echo "machine-check: $passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
