#!/usr/bin/env bash
# Sets a full scan job against yara -r on two generated corpora, side by side in one run, and
# prints the figures with their targets:
#   - the first job over a corpus (korvanel-bench scan-job-twice: every layer of the per-file
#     pipeline, a fresh data folder) against `yara -r -p <cores>` with the same rules over the
#     same files: time ratio, target <= 1.1. The rules are those a scan job of the program runs,
#     the shipped rule files (resources/rules), as one source given to both sides;
#   - SHA-256's share of that job's worker time (the processor time its threads spent hashing,
#     every way counted, over the processor time of all of them): target <= 10 %;
#   - a second job over the unchanged files, which finds the first's scan cache, against the
#     first: target <= 0.1.
# The corpora are bench/make_corpus.py's mixed one (sizes spread on a log scale up to 2 MiB, a
# few of 2-16 MiB and one or two of 48 MiB) and its large one (the same mix with four files of
# 50-80 MiB), made under a temporary folder and removed at the end. Every file is page-cached
# before timing; each command runs REPS times (paired: yara, then the jobs) and the medians count.
# The hashing way the program takes here, and each way's speed on one core, come first
# (korvanel-bench hash-ways); OPENSSL_ia32cap and KORVANEL_HASH_WAYS_OFF set in the environment
# act on every command, so that a processor without the SHA instructions can be stood for.
#
#   bench/job_targets.sh [--build DIR] [--files N] [--reps N]
#
# Needs python3 and yara. The machine's other load changes every figure: note it beside them.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/../build"
files=4000
reps=3
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --reps) reps="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--files N] [--reps N]" >&2; exit 2 ;;
  esac
done
for tool in python3 yara; do
  command -v "$tool" > /dev/null || { echo "job_targets.sh: $tool not found" >&2; exit 2; }
done
bench="$build/bench/korvanel-bench"
[[ -x "$bench" ]] || cmake --build "$build" --target korvanel-bench > /dev/null
cores="$(nproc)"

work="$(mktemp -d "${TMPDIR:-/tmp}/korvanel-targets-XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/rules"
shopt -s nullglob
shipped=("$here/../resources/rules/"*.yar)
shopt -u nullglob
[[ ${#shipped[@]} -gt 0 ]] || { echo "job_targets.sh: no shipped rule files" >&2; exit 2; }
cat "${shipped[@]}" > "$work/rules/shipped.yar"
python3 "$here/make_corpus.py" "$work/mixed" "$files" --shape mixed > /dev/null
python3 "$here/make_corpus.py" "$work/large" "$((files / 2))" --shape large > /dev/null

echo "hash-ways: $("$bench" hash-ways)"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $cores cores"

now_ms() { date +%s%3N; }
for corpus in mixed large; do
  tree="$work/$corpus"
  find "$tree" -type f -exec cat {} + > /dev/null
  : > "$work/$corpus.yara"
  : > "$work/$corpus.jobs"
  for _ in $(seq "$reps"); do
    start="$(now_ms)"
    yara -r -p "$cores" "$work/rules/shipped.yar" "$tree" > /dev/null
    echo $(($(now_ms) - start)) >> "$work/$corpus.yara"
    "$bench" scan-job-twice "$tree" --rules "$work/rules" >> "$work/$corpus.jobs"
  done
  python3 - "$corpus" "$tree" "$work/$corpus.yara" "$work/$corpus.jobs" <<'EOF'
import json, os, statistics, sys
corpus, tree, yara_file, jobs_file = sys.argv[1:]
size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs)
count = sum(len(fs) for _, _, fs in os.walk(tree))
yara_ms = statistics.median(int(line) for line in open(yara_file))
lines = [json.loads(line) for line in open(jobs_file)]
first = [l for l in lines if l["run"] == 1]
second = [l for l in lines if l["run"] == 2]
first_ms = statistics.median(l["ms"] for l in first)
second_ms = statistics.median(l["ms"] for l in second)
share = statistics.median(100.0 * l["sha256_ms"] / max(1, l["cpu_ms"]) for l in first)
def verdict(ok):
    return "met" if ok else "NOT met"
print(f"{corpus}: {count} files, {size / 1e6:.0f} MB, hashing: {first[0]['hash_way']}")
print(f"  yara -r -p N: {yara_ms:.0f} ms; first job: {first_ms:.0f} ms"
      f" (cpu {statistics.median(l['cpu_ms'] for l in first):.0f} ms,"
      f" threats {first[0]['threats']}); second job: {second_ms:.0f} ms")
ratio = first_ms / max(1, yara_ms)
print(f"  job / yara -r:            {ratio:.2f} (target <= 1.1: {verdict(ratio <= 1.1)})")
print(f"  SHA-256 of worker time:   {share:.1f} % (target <= 10 %: {verdict(share <= 10)})")
again = second_ms / max(1, first_ms)
print(f"  second job / first:       {again:.3f} (target <= 0.1: {verdict(again <= 0.1)})")
EOF
done
