#!/usr/bin/env bash
# A start whose data folder another user made first ends at once, before anything in it is read
# or written, and says on standard error which folder it refused and what to do. Making a folder
# of another user needs root (it goes to uid 65534); without root the test is skipped.
#   data_folder_test.sh <path to korvanel>
set -u
program=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root to make a folder of another user"
  exit 0
fi
. "$(dirname "$0")/throwaway_home.sh" data-folder
data=$XDG_DATA_HOME/com.korvanel.app
mkdir -p "$data"
echo '{"theme":"light"}' >"$data/settings.json"
chown -R 65534:65534 "$data"

failures=0
check() {  # name, command...
  local name=$1
  shift
  if "$@"; then echo "ok - $name"; else echo "not ok - $name"; failures=$((failures + 1)); fi
}

timeout 20 "$program" >/dev/null 2>"$root/stderr"
rc=$?
check "the start ends with exit code 1 (got $rc)" test "$rc" -eq 1
check "standard error names the folder and what to do ($(head -c 400 "$root/stderr"))" \
  grep -q "^\[korvanel\] data folder: Korvanel will not use its data folder $data: $data belongs to another user (uid 65534)\..*set XDG_DATA_HOME to a folder of your own" "$root/stderr"
check "nothing is written into it" test "$(ls -A "$data")" = "settings.json"
exit $((failures > 0))
