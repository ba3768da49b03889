#!/usr/bin/env bash
# Sets one build's korvanel-bench against another's on the same corpus in paired runs: each round
# runs the old build's MODE, then the new one's, over the same page-cached files, so a change of
# the machine's load falls on both; the medians of the rounds and their ratio come last, with the
# target that the new build take at most 1.05 times the old one's time.
#
#   bench/paired.sh OLD_BENCH NEW_BENCH MODE DIR [ROUNDS]
#
# MODE is one of korvanel-bench's folder modes (scan-job, scan-path); ROUNDS defaults to 5. The
# environment (OPENSSL_ia32cap, KORVANEL_HASH_WAYS_OFF) acts on both builds alike.
set -euo pipefail

if [[ $# -lt 4 || $# -gt 5 ]]; then
  echo "usage: $0 OLD_BENCH NEW_BENCH MODE DIR [ROUNDS]" >&2
  exit 2
fi
old="$1"
new="$2"
mode="$3"
dir="$4"
rounds="${5:-5}"
find "$dir" -type f -exec cat {} + > /dev/null
out="$(mktemp "${TMPDIR:-/tmp}/korvanel-paired-XXXXXX")"
trap 'rm -f "$out"' EXIT
for round in $(seq "$rounds"); do
  echo "old $("$old" "$mode" "$dir")" >> "$out"
  echo "new $("$new" "$mode" "$dir")" >> "$out"
done
python3 - "$out" <<'EOF'
import json, statistics, sys
runs = {"old": [], "new": []}
for line in open(sys.argv[1]):
    side, text = line.split(" ", 1)
    runs[side].append(json.loads(text))
for side, lines in runs.items():
    print(f"{side}: ms {[l['ms'] for l in lines]}, cpu_ms {[l['cpu_ms'] for l in lines]},"
          f" hashing: {lines[0]['hash_way']}")
old = statistics.median(l["ms"] for l in runs["old"])
new = statistics.median(l["ms"] for l in runs["new"])
old_cpu = statistics.median(l["cpu_ms"] for l in runs["old"])
new_cpu = statistics.median(l["cpu_ms"] for l in runs["new"])
ratio = new / max(1, old)
print(f"median ms: old {old:.0f}, new {new:.0f}; new / old {ratio:.3f}"
      f" (target <= 1.05: {'met' if ratio <= 1.05 else 'NOT met'});"
      f" median cpu_ms: old {old_cpu:.0f}, new {new_cpu:.0f}")
EOF
