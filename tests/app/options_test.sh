#!/usr/bin/env bash
# `korvanel --help` and `--version` answer on standard output and exit 0 without a display,
# without asking a running copy and without creating the data folder.
#   options_test.sh <path to korvanel> <its version>
set -u
program=$1
version=$2
. "$(dirname "$0")/throwaway_home.sh" options

failures=0
check() {  # name, command...
  local name=$1
  shift
  if "$@"; then echo "ok - $name"; else echo "not ok - $name"; failures=$((failures + 1)); fi
}

for option in --version --help -h; do
  out=$(timeout 10 "$program" "$option" 2>"$root/stderr")
  rc=$?
  check "$option exits 0 (got $rc: $(head -c 300 "$root/stderr"))" test "$rc" -eq 0
  case $option in
    --version) check "--version prints the version" test "$out" = "Korvanel $version" ;;
    *) check "$option prints the usage" test "${out%%$'\n'*}" = "Usage: korvanel [--minimized]" ;;
  esac
done
check "nothing is created in the data folder" test ! -e "$XDG_DATA_HOME/com.korvanel.app"
exit $((failures > 0))
