#!/usr/bin/env bash
# A start whose data folder cannot be made or opened (another file has its name: a regular file, a
# FIFO, a dangling link) ends at once, as one that is unsafe does: exit code 1, and standard error
# names the folder, why and what to do. No second copy can start unguarded then either. So does a
# start whose folder's lock cannot be taken (a folder in the lock file's place).
#   data_folder_unusable_test.sh <path to korvanel>
set -u
program=$1
. "$(dirname "$0")/throwaway_home.sh" data-folder-unusable
data=$XDG_DATA_HOME/com.korvanel.app

failures=0
check() {  # name, command...
  local name=$1
  shift
  if "$@"; then echo "ok - $name"; else echo "not ok - $name"; failures=$((failures + 1)); fi
}

for kind in file fifo dangling; do
  rm -rf "$XDG_DATA_HOME" && mkdir -p "$XDG_DATA_HOME"
  case $kind in
    file) echo "not a folder" >"$data" ;;
    fifo) mkfifo "$data" ;;
    dangling) ln -s "$root/nowhere" "$data" ;;
  esac
  timeout 20 "$program" >/dev/null 2>"$root/stderr"
  rc=$?
  check "$kind: the start ends with exit code 1 (got $rc)" test "$rc" -eq 1
  check "$kind: standard error names the folder, why and what to do ($(head -c 400 "$root/stderr"))" \
    grep -q "^\[korvanel\] data folder: Korvanel cannot make or open its data folder $data: File exists (os error 17)\..*set XDG_DATA_HOME to a folder of your own" "$root/stderr"
  check "$kind: the start goes no further (no window is tried)" test "$(grep -c display "$root/stderr")" -eq 0
  check "$kind: nothing took the folder's place" test ! -d "$data"
done
rm -rf "$XDG_DATA_HOME" && mkdir -p -m 700 "$data/instance.lock"
timeout 20 "$program" >/dev/null 2>"$root/stderr"
rc=$?
check "lock: the start ends with exit code 1 (got $rc)" test "$rc" -eq 1
check "lock: standard error names the lock, why and what to do ($(head -c 400 "$root/stderr"))" \
  grep -q "^\[korvanel\] data folder: Korvanel cannot lock its data folder $data: Is a directory (os error 21)\..*set XDG_DATA_HOME to a folder of your own" "$root/stderr"
check "lock: the start goes no further (no window is tried)" test "$(grep -c display "$root/stderr")" -eq 0
exit $((failures > 0))
