#!/usr/bin/env bash
# kvo-harness --check, case by case: the arm libraries a user can meet (complete, incomplete,
# 64-bit, not a library, none) and the ways the plug-in can be pointed at them (InstallDirectory
# set or not, empty, too long; WinRDS.dll in the current directory). For each case the JSON and
# the text output are checked (tests/harness/check_diagnosis.py), and the verdict against a real
# session: kvo-harness connecting through the plug-in in the same setup must end with the same
# exit code and show the message the check predicted.
#   tests/harness/test_check.sh BUILD_DIR native|wine|wine64
# The 64-bit case needs the win64 preset's virtual arm (BUILD_DIR/../win64/arms/full/winrds.dll,
# or KVO_WIN64_ARM); without it that case is skipped. wine64: the x64 harness and plug-in with
# the bridge beside them, the i686 build's arm libraries (KVO_I686_BUILD, default
# BUILD_DIR/../win32), inside KVO_WINEARCH=win64 scripts/wine-env.sh; the check asks the bridge.
#
# Natively the registry lives in the harness's own process and starts empty: without --arm-dir
# the key is missing, with it the value is the folder given; any other content is given through
# KVO_HARNESS_REGISTRY, which the harness writes into it first. Under Wine the registry is real
# (set with wine reg, and put back as it was at the end). The native build's registry read tells
# no type and expands nothing: a value that is not a string there is "missing or not a string",
# and a REG_EXPAND_SZ is read as it is.
set -uo pipefail

[ $# -eq 2 ] && [ -d "$1" ] && { [ "$2" = native ] || [ "$2" = wine ] || [ "$2" = wine64 ]; } || {
  echo "usage: $0 BUILD_DIR native|wine|wine64" >&2
  exit 2
}
build=$(cd "$1" && pwd)
mode=$2
# The Windows side (wine and wine64) shares the registry's handling and most expectations.
wine=0
[ "$mode" = native ] || wine=1
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3
win64_arm=${KVO_WIN64_ARM:-$build/../win64/arms/full/winrds.dll}
# The arm libraries come from the build under test, except for the x64 plug-in: its bridge
# loads the i686 build's (and the 64-bit one is the build's own).
arms=$build
if [ "$mode" = wine64 ]; then
  arms=$(cd "${KVO_I686_BUILD:-$build/../win32}" && pwd) || exit 2
  win64_arm=${KVO_WIN64_ARM:-$build/arms/full/winrds.dll}
fi

work=$(mktemp -d /tmp/kvo-check-test.XXXXXX)
logs=$(mktemp -d /tmp/kvo-check-logs.XXXXXX)
key='HKCU\Software\Romer\WinRDS\General'
saved_value=
had_value=0
restore_registry() {
  [ "$wine" = 1 ] || return 0
  wine reg delete "$key" /f >/dev/null 2>&1
  if [ "$had_value" = 1 ]; then
    wine reg add "$key" /v InstallDirectory /d "$saved_value" /f >/dev/null 2>&1
  fi
}
trap 'restore_registry; rm -rf "$work" "$logs"' EXIT

if [ "$wine" = 1 ]; then
  ext=dll
  run=(wine kvo-harness.exe)
  cp "$build/KvoScannerCimcore.dll" "$build/kvo-harness.exe" "$work/"
  if [ "$mode" = wine64 ]; then
    # The bridge beside the plug-in, as shipped; and a plug-in in a folder without one.
    bridge=$build/kvo-arm-bridge.exe
    [ -f "$bridge" ] || bridge=$arms/kvo-arm-bridge.exe
    cp "$bridge" "$work/" || exit 2
    mkdir -p "$work/no-bridge"
    cp "$build/KvoScannerCimcore.dll" "$work/no-bridge/"
  fi
  if query=$(wine reg query "$key" /v InstallDirectory 2>/dev/null | tr -d '\r'); then
    line=$(grep -m1 'InstallDirectory' <<<"$query")
    if [ -n "$line" ]; then
      had_value=1
      saved_value=$(sed 's/^ *InstallDirectory *REG_[A-Z_]* *//' <<<"$line")
    fi
  fi
else
  ext=so
  run=(./kvo-harness)
  cp "$build/KvoScannerCimcore.so" "$build/libkvo_platform.so" "$build/kvo-harness" "$work/"
fi
mkdir -p "$work/arm" "$work/old-arm" "$work/no-version" "$work/arm64" "$work/text" \
  "$work/elf32" "$work/empty"
cp "$arms/arms/full/winrds.$ext" "$work/arm/"
cp "$arms/arms/no-setprobenumber/winrds.$ext" "$work/old-arm/"
cp "$arms/arms/no-getversion/winrds.$ext" "$work/no-version/"
cp "$build/KvoScannerCimcore.$ext" "$work/Renamed.$ext"
[ -f "$win64_arm" ] && cp "$win64_arm" "$work/arm64/winrds.$ext"
# Long enough that the loaders read its start as a header (shorter is "file too short").
for _ in 1 2 3 4 5 6 7 8; do echo "this is not a library, only text"; done >"$work/text/winrds.$ext"
# The header of a 32-bit ELF shared object for i386, padded: the loader rejects it from there.
"$python" -c 'import struct, sys
header = b"\x7fELF\x01\x01\x01" + bytes(9) + struct.pack(
    "<HHIIIIIHHHHHH", 3, 3, 1, 0, 52, 0, 0, 52, 32, 0, 40, 0, 0)
sys.stdout.buffer.write(header + bytes(4096 - len(header)))' >"$work/elf32/winrds.$ext"

# Folders with values at the edge of the plug-in's 260-byte buffer: 259 characters and the
# terminating NUL fit, 260 do not. They need not exist.
if [ "$wine" = 1 ]; then
  long_fits="C:\\$(printf 'd%.0s' $(seq 256))"
  long_over="C:\\$(printf 'd%.0s' $(seq 257))"
else
  long_fits="/$(printf 'd%.0s' $(seq 258))"
  long_over="/$(printf 'd%.0s' $(seq 259))"
fi
# Variables for REG_EXPAND_SZ values (Wine hands the environment on to its programs): a folder
# without an arm library, the arm's folder, a folder name of 260 characters (the most the
# plug-in keeps of an expansion) and one longer than that. Natively they are set too, to show
# that nothing is expanded there.
if [ "$wine" = 1 ]; then
  KVO_CHECK_EMPTY=$(winepath -w "$work/empty" 2>/dev/null)
  KVO_CHECK_ARM=$(winepath -w "$work/arm" 2>/dev/null)
  KVO_CHECK_FITS="C:\\$(printf 'd%.0s' $(seq 257))"
  KVO_CHECK_LONG="C:\\$(printf 'd%.0s' $(seq 300))"
else
  KVO_CHECK_EMPTY=$work/empty
  KVO_CHECK_ARM=$work/arm
fi
export KVO_CHECK_EMPTY KVO_CHECK_ARM KVO_CHECK_FITS KVO_CHECK_LONG
# The arm's folder as the bytes of a REG_BINARY value, with a terminating NUL: a string in all
# but its type.
arm_hex=$(printf '%s' "$KVO_CHECK_ARM" | od -An -tx1 | tr -d ' \n')00

registry=  # native: what KVO_HARNESS_REGISTRY puts into the harness's registry
setup() {  # setup WORD...: the state of registry and current directory a case needs
  for word in "$@"; do
    [ "$mode" = native ] && case "$word" in
      key-missing) continue ;;
      value-missing) registry=key && continue ;;
      value-empty) registry=REG_SZ: && continue ;;
      value-arm) registry=REG_SZ:$work/arm && continue ;;
      reg:*) registry=${word#reg:} && continue ;;
    esac
    case "$word" in
      -) ;;
      key-missing) wine reg delete "$key" /f >/dev/null 2>&1 ;;
      value-missing)
        wine reg add "$key" /f >/dev/null 2>&1
        wine reg delete "$key" /v InstallDirectory /f >/dev/null 2>&1
        ;;
      value-empty) wine reg add "$key" /v InstallDirectory /d '' /f >/dev/null 2>&1 ;;
      value-arm)
        wine reg add "$key" /v InstallDirectory /d "$(winepath -w "$work/arm" 2>/dev/null)" /f \
          >/dev/null 2>&1
        ;;
      reg:*)  # reg:TYPE:DATA, DATA as wine reg add takes it (REG_BINARY: hex digits)
        word=${word#reg:}
        wine reg add "$key" /v InstallDirectory /t "${word%%:*}" /d "${word#*:}" /f >/dev/null 2>&1
        ;;
      cwd-arm) cp "$arms/arms/full/winrds.$ext" "$work/WinRDS.$ext" ;;
      *) echo "unknown setup $word" >&2 ;;
    esac
  done
}
teardown() {
  rm -f "$work/WinRDS.$ext"
  registry=
  [ "$mode" = native ] || wine reg delete "$key" /f >/dev/null 2>&1
}

. "$here/wine_errors.sh"
# harness NAME ARGS...: runs it in the work folder; stdout and stderr to $logs/NAME.out/.err,
# carriage returns removed; exit code in $status.
harness() {
  local name=$1
  shift
  (cd "$work" && { [ -z "$registry" ] || export KVO_HARNESS_REGISTRY=$registry; } &&
    timeout 60 "${run[@]}" "$@" >"$logs/$name.out" 2>"$logs/$name.err")
  status=$?
  sed -i 's/\r$//' "$logs/$name.out" "$logs/$name.err"
  keep_wine_errors "$name"
}

if [ "$mode" = wine64 ]; then
  # The x64 plug-in's bridge loads the arm library: its loader's answer is all it tells.
  bad64="64-bit (x86-64) && the x64 plug-in loads it in its 32-bit (i386) bridge, which cannot && the bridge's loader refused"
  not_lib="neither a Windows DLL nor an ELF shared object && the bridge's loader refused"
  elf32="an ELF shared object, 32-bit (i386): this build loads Windows DLLs"
elif [ "$mode" = wine ]; then
  bad64="64-bit (x86-64) && the plug-in runs in a 32-bit (i386) process && error 193"
  not_lib="neither a Windows DLL nor an ELF shared object && error 193"
  elf32="an ELF shared object, 32-bit (i386): this build loads Windows DLLs"
else
  bad64="a Windows DLL, 64-bit (x86-64): this build loads ELF shared objects && invalid ELF header"
  not_lib="neither a Windows DLL nor an ELF shared object && invalid ELF header"
  elf32="an ELF shared object, 32-bit (i386): the plug-in runs in a 64-bit && wrong ELF class"
fi

# name | where (all, native, wine: both Windows modes, wine64, not-x64) | setup | --check arguments | plug-in ('-' none; the session
# then uses KvoScannerCimcore.dll) | exit code | step verdicts | path handed to the loader ('='
# exact, else its end; '-' none) | texts in the details ('&&' between) | the plug-in's message
# (not-installed, too-low or '-')
cases="
complete         | all    | -           | --arm-dir arm          | KvoScannerCimcore.dll | 0 | plug-in name=ok, registry key=ok, InstallDirectory=ok, current directory=ok, path=ok, file=ok, format=ok, load=ok, version=ok, entry points=ok | arm\\winrds | 5.1.3, that is 513 && all 26 names | -
no plug-in given | all    | -           | --arm-dir arm          | -                     | 0 | load=ok, entry points=ok | arm\\winrds | - | -
trailing \\       | all    | -           | --arm-dir 'arm\\'       | KvoScannerCimcore.dll | 0 | path=ok, load=ok | arm\\winrds | - | -
no SetProbeNumber| all    | -           | --arm-dir old-arm      | KvoScannerCimcore.dll | 4 | load=ok, version=ok, entry points=FAIL | old-arm\\winrds | lacks 1 of the 26 names: RDS_SetProbeNumber (#26) | too-low
no GetVersion    | all    | -           | --arm-dir no-version   | KvoScannerCimcore.dll | 4 | load=ok, version=note, entry points=FAIL | no-version\\winrds | no RDS_GetVersion && RDS_GetVersion (#9) | too-low
64-bit DLL       | all    | -           | --arm-dir arm64        | KvoScannerCimcore.dll | 4 | file=ok, format=FAIL, load=FAIL | arm64\\winrds | $bad64 | not-installed
32-bit ELF       | native | -           | --arm-dir elf32        | KvoScannerCimcore.dll | 4 | file=ok, format=FAIL, load=FAIL | elf32\\winrds | $elf32 | not-installed
not a library    | all    | -           | --arm-dir text         | KvoScannerCimcore.dll | 4 | file=ok, format=FAIL, load=FAIL | text\\winrds | $not_lib | not-installed
no library       | all    | -           | --arm-dir empty        | KvoScannerCimcore.dll | 4 | file=FAIL, load=FAIL | empty\\winrds | does not exist | not-installed
value fits       | all    | -           | --arm-dir '$long_fits' | KvoScannerCimcore.dll | 4 | InstallDirectory=ok, file=FAIL, load=FAIL | ddd\\winrds | - | not-installed
value too long   | all    | -           | --arm-dir '$long_over' | KvoScannerCimcore.dll | 4 | registry key=ok, InstallDirectory=FAIL | - | too long: 261 bytes | not-installed
key missing      | all    | key-missing |                        | KvoScannerCimcore.dll | 4 | registry key=FAIL | - | is missing: the plug-in stops here | not-installed
key missing, cwd | all    | key-missing cwd-arm |                | KvoScannerCimcore.dll | 4 | registry key=FAIL | - | the registry comes first | not-installed
value missing    | all    | value-missing |                      | KvoScannerCimcore.dll | 4 | registry key=ok, InstallDirectory=FAIL | - | the value InstallDirectory is missing | not-installed
value empty      | all    | value-empty |                        | KvoScannerCimcore.dll | 4 | InstallDirectory=FAIL | - | empty: the plug-in stops here | not-installed
value set        | all    | value-arm   |                        | KvoScannerCimcore.dll | 0 | InstallDirectory=ok, load=ok, entry points=ok | arm\\winrds | - | -
REG_BINARY       | wine   | reg:REG_BINARY:433a5c6e6f7768657265 |  | KvoScannerCimcore.dll | 4 | registry key=ok, InstallDirectory=FAIL | - | of type REG_BINARY (10 bytes), not a string && counts it as missing | not-installed
REG_BINARY arm   | wine   | reg:REG_BINARY:$arm_hex |            | KvoScannerCimcore.dll | 4 | registry key=ok, InstallDirectory=FAIL | - | of type REG_BINARY && not a string && counts it as missing | not-installed
REG_BINARY arm   | native | reg:REG_BINARY:$arm_hex |            | KvoScannerCimcore.dll | 4 | registry key=ok, InstallDirectory=FAIL | - | missing or not a string && counts it as missing | not-installed
REG_DWORD        | wine   | reg:REG_DWORD:67 |                   | KvoScannerCimcore.dll | 4 | registry key=ok, InstallDirectory=FAIL | - | of type REG_DWORD (4 bytes), not a string | not-installed
REG_DWORD        | native | reg:REG_DWORD:67 |                   | KvoScannerCimcore.dll | 4 | registry key=ok, InstallDirectory=FAIL | - | missing or not a string && counts it as missing | not-installed
REG_EXPAND_SZ    | wine   | reg:REG_EXPAND_SZ:%KVO_CHECK_EMPTY% | | KvoScannerCimcore.dll | 4 | InstallDirectory=ok, file=FAIL, load=FAIL | empty\\winrds | expanded from (REG_EXPAND_SZ && %KVO_CHECK_EMPTY% | not-installed
REG_EXPAND_SZ arm| wine   | reg:REG_EXPAND_SZ:%KVO_CHECK_ARM% |   | KvoScannerCimcore.dll | 0 | InstallDirectory=ok, load=ok, entry points=ok | arm\\winrds | expanded from (REG_EXPAND_SZ && %KVO_CHECK_ARM% | -
REG_EXPAND_SZ as is| native | reg:REG_EXPAND_SZ:%KVO_CHECK_ARM% | | KvoScannerCimcore.dll | 4 | InstallDirectory=ok, file=FAIL, load=FAIL | =%KVO_CHECK_ARM%\\winrds | - | not-installed
REG_EXPAND_SZ 260| wine   | reg:REG_EXPAND_SZ:%KVO_CHECK_FITS% |  | KvoScannerCimcore.dll | 4 | InstallDirectory=ok, file=FAIL, load=FAIL | ddd\\winrds | expanded from (REG_EXPAND_SZ | not-installed
REG_EXPAND_SZ long| wine  | reg:REG_EXPAND_SZ:%KVO_CHECK_LONG% |  | KvoScannerCimcore.dll | 4 | registry key=ok, InstallDirectory=FAIL | - | expands to 304 bytes && counts the value as missing | not-installed
REG_SZ with %    | all    | reg:REG_SZ:%KVO_CHECK_ARM% |         | KvoScannerCimcore.dll | 4 | InstallDirectory=ok, file=FAIL, load=FAIL | =%KVO_CHECK_ARM%\\winrds | - | not-installed
current dir wins | all    | cwd-arm     | --arm-dir empty        | KvoScannerCimcore.dll | 0 | current directory=note, path=ok, file=ok, load=ok, entry points=ok | =winrds | WinRDS.dll is in the current directory | -
inactive plug-in | all    | -           | --arm-dir arm          | Renamed.dll           | 3 | plug-in exports=ok, plug-in name=FAIL, entry points=ok | arm\\winrds | must be named KvoScannerCimcore.$ext, not Renamed.$ext | -
missing plug-in  | not-x64 | -          | --arm-dir old-arm      | missing/KvoScannerCimcore.dll | 3 | plug-in file=FAIL, entry points=FAIL | old-arm\\winrds | does not exist | too-low
missing plug-in  | wine64 | -           | --arm-dir old-arm      | missing/KvoScannerCimcore.dll | 3 | plug-in file=FAIL, bridge=FAIL | old-arm\\winrds | does not exist | bridge-missing
no bridge        | wine64 | -           | --arm-dir arm          | no-bridge/KvoScannerCimcore.dll | 4 | plug-in name=ok, format=ok, bridge=FAIL | arm\\winrds | no-bridge\\kvo-arm-bridge.exe: the x64 plug-in loads the arm library in that 32-bit program | bridge-missing
"
passed=0
failed=0
skipped=0
while IFS='|' read -r name where setup_words args plugin code verdicts path details message; do
  name=$(echo $name)
  [ -n "$name" ] || continue
  where=$(echo $where)
  case "$where" in
    native) [ "$mode" = native ] || continue ;;
    wine) [ "$wine" = 1 ] || continue ;;
    wine64) [ "$mode" = wine64 ] || continue ;;
    not-x64) [ "$mode" != wine64 ] || continue ;;
  esac
  if [ "$name" = "64-bit DLL" ] && [ ! -f "$work/arm64/winrds.$ext" ]; then
    echo "SKIP check $name: no $win64_arm (build the win64 preset)"
    skipped=$((skipped + 1))
    continue
  fi
  eval "argv=($args)"
  plugin=$(echo $plugin)
  checked=()
  [ "$plugin" = - ] || checked=("$plugin")
  [ "$plugin" = - ] && plugin=KvoScannerCimcore.dll
  case $(echo $message) in
    not-installed) message="WinRDS is not installed or is an older version. Use the CD to install ver 2.3.3 or higher" ;;
    too-low) message="WinRDS version too low" ;;
    # The x64 plug-in's own bridge missing: its own message, naming the bridge and its folder.
    bridge-missing)
      message="The scanner plug-in cannot reach the arm: its arm bridge kvo-arm-bridge.exe in $(winepath -w "$work/$(dirname "$plugin")" 2>/dev/null | tr -d '\r')\\ is missing. Reinstall the scanner plug-in (kvo-arm-bridge.exe belongs beside KvoScannerCimcore.dll)." ;;
    *) message=- ;;
  esac
  details=$(echo $details)
  [ "$details" = - ] && details=
  eval "details=\"$details\""

  eval "setup $setup_words"  # a word may name a variable ($arm_hex)
  # shellcheck disable=SC2154 # argv is set by eval
  harness json --check --json "${argv[@]}" "${checked[@]}"
  json_status=$status
  harness text --check "${argv[@]}" "${checked[@]}"
  text_status=$status
  harness session --quiet --duration-ms 100 "${argv[@]}" "$plugin"
  session_status=$status
  teardown

  out=$("$python" "$here/check_diagnosis.py" --json "$logs/json.out" --text "$logs/text.out" \
    --status "$json_status" --session-status "$session_status" --session-err "$logs/session.err" \
    --exit "$(echo $code)" --verdicts "$verdicts" --path "$(echo $path)" --details "$details" \
    --message "$message")
  ok=$?
  [ "$text_status" = "$json_status" ] || { ok=1; out="$out
text output exited with $text_status, JSON with $json_status"; }
  if [ "$ok" = 0 ]; then
    passed=$((passed + 1))
    echo "PASS check $name"
  else
    failed=$((failed + 1))
    echo "FAIL check $name"
    printf '%s\n' "$out" "--- check --json:" "$(cat "$logs/json.out" "$logs/json.err")" \
      "--- session stderr:" "$(cat "$logs/session.err")" \
      ${wine_errors:+"--- Wine's errors:" "$wine_errors"} | sed 's/^/    /'
  fi
  wine_errors=
done <<<"$cases"

# Usage: --check takes its own options only.
for usage in "--check --quiet|--check takes --arm-dir, --json and a plug-in only, not --quiet" \
  "--json KvoScannerCimcore.dll|--json goes with --check or --machine-check only"; do
  eval "argv=(${usage%%|*})"
  harness usage "${argv[@]}"
  if [ "$status" = 2 ] && grep -qF -- "${usage#*|}" "$logs/usage.err"; then
    passed=$((passed + 1))
    echo "PASS check usage ${usage%%|*}"
  else
    failed=$((failed + 1))
    echo "FAIL check usage ${usage%%|*}: exit code $status, $(cat "$logs/usage.err")"
    [ -z "$wine_errors" ] || printf '%s\n' "Wine's errors:" "$wine_errors" | sed 's/^/    /'
  fi
  wine_errors=
done

echo "check: $passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
