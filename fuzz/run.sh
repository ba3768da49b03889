#!/usr/bin/env bash
# Builds every libFuzzer target in a clang-16 build folder and runs each one for a while.
#
#   fuzz/run.sh [build-folder] [seconds-per-target] [target...]
#
# Defaults: build-fuzz at the top of the tree, 20 seconds, every target. A folder that is already
# configured is built as it is (scripts/test hands over its sanitizer build, which holds the
# targets too); a new one is configured for fuzzing alone.
#
# Targets run side by side, one per core (KORVANEL_FUZZ_JOBS sets how many). Each keeps its
# growing corpus in <build-folder>/fuzz/corpus/<name>, starts from the committed seeds in
# fuzz/seeds/<name> and uses fuzz/<name>.dict when present. A target that passes is summed up in
# one line (runs, coverage, corpus); one that fails prints its whole output, and its log stays in
# <build-folder>/fuzz/logs/. Inputs that crash land in <build-folder>/fuzz/artifacts/. The last
# line counts the targets that passed and failed; exits non-zero when any target fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-fuzz}"
seconds="${2:-20}"
only=("${@:3}")
parallel="${KORVANEL_FUZZ_JOBS:-$(nproc)}"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DKORVANEL_FUZZ=ON -DKORVANEL_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" fuzzers

artifacts="$build/fuzz/artifacts"
logs="$build/fuzz/logs"
mkdir -p "$artifacts" "$logs"

# Runs one target; its output goes to its log, and the log's last line says how it ended.
run_target() {
  local name="$1" max_len="$2"
  local corpus="$build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  local args=(-max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix="$artifacts/$name-")
  [[ -f "$root/fuzz/$name.dict" ]] && args+=(-dict="$root/fuzz/$name.dict")
  local dirs=("$corpus")
  [[ -d "$root/fuzz/seeds/$name" ]] && dirs+=("$root/fuzz/seeds/$name")
  {
    echo "== $name: ${seconds}s, inputs up to $max_len bytes"
    if "$build/fuzz/$name" "${args[@]}" "${dirs[@]}" </dev/null 2>&1; then
      echo "== $name passed"
    else
      echo "== $name FAILED (see $artifacts)"
    fi
  } >"$logs/$name.log"
}

names=()
running=0
while read -r name max_len; do
  [[ -n "$name" ]] || continue
  if ((${#only[@]} > 0)) && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  if ((running >= parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$name" "$max_len" &
  running=$((running + 1))
  names+=("$name")
done < "$build/fuzz/fuzzers.txt"
wait

# One line for a target that passed: libFuzzer's own lines are chatter unless something went wrong.
summary() {  # log
  local done_line final
  done_line=$(grep -m 1 '^Done [0-9]* runs in' "$1" || true)
  final=$(grep -E '^#[0-9]+[[:space:]]+DONE ' "$1" | tail -n 1 | grep -oE '(cov|ft|corp): [^ ]+' | paste -sd ' ' - || true)
  echo "${done_line:-no run count}${final:+, $final}"
}

passed=0
failed=0
for name in "${names[@]}"; do
  if tail -n 1 "$logs/$name.log" | grep -q " passed$"; then
    echo "== $name passed: $(summary "$logs/$name.log")"
    passed=$((passed + 1))
  else
    cat "$logs/$name.log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
exit $((failed > 0))
