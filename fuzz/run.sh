#!/usr/bin/env bash
# Builds every libFuzzer target in a clang-16 build folder and runs each one for a while.
#
#   fuzz/run.sh [build-folder] [seconds-per-target] [target...]
#
# Defaults: build-fuzz at the top of the tree, 20 seconds, every target.
#
# Each target keeps its growing corpus in <build-folder>/fuzz/corpus/<name>, starts from the
# committed seeds in fuzz/seeds/<name> and uses fuzz/<name>.dict when present. Inputs that crash
# land in <build-folder>/fuzz/artifacts/. Exits non-zero when any target fails.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-fuzz}"
seconds="${2:-20}"
only=("${@:3}")

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DKORVANEL_FUZZ=ON -DKORVANEL_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" fuzzers

artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"
failed=0
while read -r name max_len; do
  [[ -n "$name" ]] || continue
  if ((${#only[@]} > 0)) && [[ ! " ${only[*]} " == *" $name "* ]]; then continue; fi
  corpus="$build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  args=(-max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$artifacts/$name-")
  [[ -f "$root/fuzz/$name.dict" ]] && args+=(-dict="$root/fuzz/$name.dict")
  dirs=("$corpus")
  [[ -d "$root/fuzz/seeds/$name" ]] && dirs+=("$root/fuzz/seeds/$name")
  echo "== $name: ${seconds}s, inputs up to $max_len bytes"
  if ! "$build/fuzz/$name" "${args[@]}" "${dirs[@]}" </dev/null; then
    echo "== $name FAILED (see $artifacts)"
    failed=1
  fi
done < "$build/fuzz/fuzzers.txt"
exit "$failed"
