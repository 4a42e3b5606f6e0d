#!/usr/bin/env bash
# The user's InstallDirectory value and kvo-harness --arm-dir under Wine: however a run ends,
# killed included, the next run finds the value as the user left it, or is told plainly that
# the value is the harness's own. Cases: a run that ends leaves no trace; a run killed while
# the user had a value, and while the user had none (no key either): while it runs --check
# calls the value the harness's own, after the kill the next --check puts the user's value
# back and says so; a killed run whose value the user changed afterwards: kept, and said so;
# a killed run cleaned up by the next session rather than a check.
#   tests/harness/test_install_directory.sh BUILD_DIR wine|wine64
# (inside scripts/wine-env.sh, or KVO_WINEARCH=win64 scripts/wine-env.sh with KVO_I686_BUILD)
set -uo pipefail
[ $# -eq 2 ] && [ -d "$1" ] && { [ "$2" = wine ] || [ "$2" = wine64 ]; } || {
  echo "usage: $0 BUILD_DIR wine|wine64" >&2
  exit 2
}
build=$(cd "$1" && pwd)
arms=$build
work=$(mktemp -d /tmp/kvo-install-directory.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$build/KvoScannerCimcore.dll" "$build/kvo-harness.exe" "$work/"
if [ "$2" = wine64 ]; then
  arms=$(cd "${KVO_I686_BUILD:-$build/../win32}" && pwd) || exit 2
  bridge=$build/kvo-arm-bridge.exe
  [ -f "$bridge" ] || bridge=$arms/kvo-arm-bridge.exe
  cp "$bridge" "$work/" || exit 2
fi
mkdir -p "$work/arm"
cp "$arms/arms/full/winrds.dll" "$work/arm/"
arm=$(winepath -w "$work/arm" 2>/dev/null | tr -d '\r')
key='HKCU\SOFTWARE\Romer\WinRDS\General'
note='HKCU\SOFTWARE\KvoScannerCimcore\kvo-harness'
failures=0

value() {  # the value's text, "(none)" without one
  local line
  line=$(wine reg query "$key" /v InstallDirectory 2>/dev/null | tr -d '\r' | grep -m1 InstallDirectory) ||
    { echo "(none)"; return; }
  sed 's/^ *InstallDirectory *REG_[A-Z_]* *//' <<<"$line"
}
has_note() { wine reg query "$note" >/dev/null 2>&1; }
user_value() {  # user_value TEXT|-: the user's setting before a case ("-": no key at all)
  wine reg delete 'HKCU\SOFTWARE\Romer' /f >/dev/null 2>&1
  [ "$1" = - ] || wine reg add "$key" /v InstallDirectory /d "$1" /f >/dev/null 2>&1
}
# Starts a long session in the background and waits until it has set the value (30 s at most).
start_session() {
  (cd "$work" && exec wine kvo-harness.exe --quiet --arm-dir arm --duration-ms 120000 \
    KvoScannerCimcore.dll >"$work/session.out" 2>&1) &
  session=$!
  for _ in $(seq 300); do
    [ "$(value)" = "$arm" ] && has_note && return 0
    sleep 0.1
  done
  return 1
}
kill_session() {
  kill -9 "$session" 2>/dev/null
  wait "$session" 2>/dev/null
  # The process is gone for Windows too once wineserver has seen it go.
  for _ in $(seq 50); do
    wine tasklist 2>/dev/null | grep -qi kvo-harness || break
    sleep 0.1
  done
}
check_line() {  # the --check step on InstallDirectory
  (cd "$work" && wine kvo-harness.exe --check 2>&1) | tr -d '\r' | grep -E 'InstallDirectory|registry key' || true
}
expect() {  # expect NAME CONDITION_STATUS DETAILS
  if [ "$2" = 0 ]; then
    echo "ok   install-directory: $1"
  else
    echo "FAIL install-directory: $1: $3"
    failures=$((failures + 1))
  fi
}

# A run that ends: the value back, no note left.
user_value 'C:\Installed\WinRDS'
(cd "$work" && wine kvo-harness.exe --quiet --arm-dir arm --duration-ms 200 KvoScannerCimcore.dll >/dev/null 2>&1)
got=$(value)
[ "$got" = 'C:\Installed\WinRDS' ] && ! has_note
expect "a run that ends puts the value back and leaves no note" $? "value '$got', note $(has_note && echo left || echo gone)"

# Killed runs. name | the user's value before ("-": no key) | the user's change after the kill
# ("-": none) | how the next run meets it (check or session) | the value after it | what it says
while IFS='|' read -r name before changed next want says; do
  name=$(echo $name); before=$(echo $before); changed=$(echo $changed); next=$(echo $next)
  want=$(echo $want); says=$(echo $says)
  [ -n "$name" ] || continue
  user_value "$before"
  if ! start_session; then
    expect "$name" 1 "the session never set the value ($(value)): $(cat "$work/session.out")"
    kill_session
    continue
  fi
  line=$(check_line)
  grep -q "kvo-harness's own: a run still going" <<<"$line"
  expect "$name: --check while it runs calls the value the harness's own" $? "$line"
  kill_session
  got=$(value)
  [ "$got" = "$arm" ]
  expect "$name: the killed run left its value" $? "value '$got'"
  [ "$changed" = - ] || wine reg add "$key" /v InstallDirectory /d "$changed" /f >/dev/null 2>&1
  if [ "$next" = check ]; then
    line=$(check_line)
  else
    line=$(cd "$work" && wine kvo-harness.exe --quiet --arm-dir arm --duration-ms 200 \
      KvoScannerCimcore.dll 2>&1 >/dev/null | tr -d '\r' | grep -m1 InstallDirectory)
  fi
  got=$(value)
  [ "$got" = "$want" ] && ! has_note && grep -q -- "$says" <<<"$line"
  expect "$name: the next $next finds '$want'" $? "value '$got', note $(has_note && echo left || echo gone), said: $line"
done <<EOF_CASES
user value    | C:\\Installed\\WinRDS | -        | check   | C:\\Installed\\WinRDS | the user's value, put back: a kvo-harness run that did not end
no value      | -                    | -         | check   | (none)               | registry key
changed since | C:\\Installed\\WinRDS | D:\\Other | check   | D:\\Other             | taken for the user's value: changed since
next session  | C:\\Installed\\WinRDS | -        | session | C:\\Installed\\WinRDS | InstallDirectory: put back
EOF_CASES

wine reg delete 'HKCU\SOFTWARE\Romer' /f >/dev/null 2>&1
echo "install-directory: $failures failure(s)"
[ "$failures" = 0 ]
