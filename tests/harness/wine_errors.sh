# Sourced by the test scripts that run programs under Wine ($mode, $logs set before).
# Under Wine only Wine's errors are shown (WINEDEBUG=-all,err+all): a program that cannot
# start says why there, not in its own stderr. Those lines go from $logs/NAME.err to the case's
# Wine log ($wine_errors), which a failing case prints.
wine_errors=
keep_wine_errors() {  # keep_wine_errors NAME
  [ "$mode" != native ] || return 0
  local lines
  lines=$(grep -aE '^[0-9a-f]{4,}:err:' "$logs/$1.err")
  [ -z "$lines" ] && return 0
  sed -i -E '/^[0-9a-f]{4,}:err:/d' "$logs/$1.err"
  wine_errors="$wine_errors${wine_errors:+
}[$1] $lines"
}
[ "$mode" = native ] || export WINEDEBUG=-all,err+all
