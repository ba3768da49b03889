#!/usr/bin/env bash
# Times the scan paths against the standard tools on one generated corpus, in one run:
#   - a folder scan job (korvanel-bench scan-job) against `openssl dgst -sha256` run in parallel
#     over the same files (xargs -P with the core count): throughput ratio, target >= 2.0; and the
#     job's own time against the hashing limit, the corpus's bytes at this machine's per-core
#     SHA-256 speed (`openssl speed -evp sha256`) on every core: target <= 1.2 times that limit
#     (the speed of every core at once, `openssl speed -multi`, shown beside);
#   - a path scan (korvanel-bench scan-path, the full per-file pipeline) against
#     `yara -r -p <cores>` with the same five built-in rules: time ratio, target <= 0.8 whatever
#     way the hasher takes; and where the scan's time goes
#     (korvanel-bench path-profile: the walk, opening and reading, SHA-256, YARA, the PE layers);
#   - real-time protection: close-to-event latency, target p99 <= 100 ms, and a burst of 10,000
#     files moved into a watched folder from outside it against a path scan of the same files,
#     target <= 1.5. A burst written in place cannot end before the bench has written its last
#     file, so it is shown against that bound: its whole time over the time the writing took, and
#     the time from the last write to the last scan, beside the path scan's time;
#   - a full scan of this machine's /usr (--memory-root DIR names another folder, --memory-root ""
#     skips it) as a scan job and as a path scan, after reading every file of it once so that
#     neither pays for a cold disk: time, the process's peak resident size split into anonymous
#     memory and file pages (the libraries', and files mapped for YARA), and how much the
#     anonymous memory grew beside the list of the files' names, which is all a scan's memory may
#     grow with besides the workers' buffers of a fixed size;
#   - loading a signatures.bin of 1,000,000 records (korvanel-bench load-signatures): time, target
#     <= 150 ms, and the process's peak resident size, target <= the file's size + 20 MiB, with
#     what the process held before the load and what the load added beside it.
#   - the local API (korvanel-bench check-url): check-url answers a second over 4 and over 64
#     keep-alive connections, target >= 20,000 each; a real client's /health and check-url beside
#     10,000 idle sockets and beside 10,000 that send a byte a second, target p99 < 50 ms; and the
#     growth of the server's resident size under those floods and four heads of 1.6 million
#     fields, target <= 50 MiB.
#   - loading a 38 MB settings.json (korvanel-bench load-settings), once with 1,000,000 folder paths
#     and once with a huge key the program does not know: time, and the peak
#     resident size the load adds, target <= 4 times the file's size; and one load-change-save
#     cycle of each (korvanel-bench update-settings), shown beside.
#   - loading a URL blocklist of 1,000,000 hosts written as make_blocklist writes the shipped one
#     (korvanel-bench blocklist-load): time, target <= 300 ms; an unsorted list shown beside.
# The corpus holds thousands of files of mixed sizes and kinds (random bytes, text, "MZ" files),
# a few files whose digests are planted in the signature list and copies of the EICAR test file
# (bench/make_corpus.py): by default sizes spread evenly on a log scale up to 2 MiB with a few
# larger, with --shape sized most of the bytes in a few large files (8,000 files, 3.3 GB).
# Everything is page-cached before timing; each command runs REPS times and the median counts.
# Every hashing figure names the way the hasher took on this machine (the lanes of which width,
# interleaved SHA-NI streams, or one OpenSSL stream), as korvanel-bench hash-ways reports it with
# each way's speed on one core.
#
# The environment variable KORVANEL_HASH_WAYS_OFF (or --hash-ways-off LIST, which sets it) keeps
# ways out of the hasher's choice, in the bench as in the program: a comma-separated list of the
# keys avx512, avx2, sha-ni-x4 and sha-ni-x2. KORVANEL_HASH_WAYS_OFF=avx512 makes a machine with
# AVX-512 stand for one without it; all four keys hash every file alone through OpenSSL.
#
#   bench/compare.sh [--build DIR] [--files N] [--shape mixed|sized] [--reps N] [--keep]
#                    [--hash-ways-off LIST] [--memory-root DIR]
#
# Needs python3, openssl, yara, xargs; builds korvanel-bench and make_signatures when missing.
# The machine's other load changes every figure: run it on a quiet machine (or pinned, with the
# load noted beside the figures); only figures taken side by side in one run compare.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$here/../build"
files=4000
shape=mixed
reps=3
keep=0
memory_root=/usr
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --shape) shape="$2"; shift 2 ;;
    --reps) reps="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --hash-ways-off) export KORVANEL_HASH_WAYS_OFF="$2"; shift 2 ;;
    --memory-root) memory_root="$2"; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--files N] [--shape mixed|sized] [--reps N] [--keep]" \
         "[--hash-ways-off LIST] [--memory-root DIR]" >&2; exit 2 ;;
  esac
done

for tool in python3 openssl yara xargs; do
  command -v "$tool" > /dev/null || { echo "compare.sh: $tool not found" >&2; exit 2; }
done
bench="$build/bench/korvanel-bench"
make_signatures="$build/tools/make_signatures"
if [[ ! -x "$bench" || ! -x "$make_signatures" ]]; then
  cmake --build "$build" --target korvanel-bench make_signatures > /dev/null
fi
cores="$(nproc)"

work="$(mktemp -d "${TMPDIR:-/tmp}/korvanel-compare-XXXXXX")"
bench_tmp=""
cleanup() {
  if [[ $keep -eq 0 ]]; then rm -rf "$work"; fi
  if [[ "$bench_tmp" == /dev/shm/* ]]; then rm -rf "$bench_tmp"; fi
}
trap cleanup EXIT
tree="$work/tree"

# The corpus, reproducible from its seed; the planted digests go to planted.txt.
python3 "$here/make_corpus.py" "$tree" "$files" --shape "$shape" > "$work/planted.txt"

# The signature list: the planted digests, then random ones so the database has a realistic size.
{
  sev=(High Critical Suspicious)
  n=0
  while read -r digest; do
    echo "$digest ${sev[$((n % 3))]} Bench.Planted.$n"
    n=$((n + 1))
  done < "$work/planted.txt"
  python3 -c '
import random
rng = random.Random(7)
for i in range(20000):
    print("%064x Suspicious Bench.Filler.%d" % (rng.getrandbits(256), i))'
} > "$work/signatures.txt"
"$make_signatures" "$work/signatures.txt" "$work/signatures.bin" > /dev/null
# A large database for the load timing: random digests, names like the real ones.
python3 - "$work/load.bin" <<'EOF'
import random, struct, sys
rng = random.Random(11)
count = 1_000_000
out = bytearray(b"KVSIG\0\0\0" + struct.pack("<II", 1, count))
for i in range(count):
    out += rng.randbytes(32) + bytes([i % 4]) + b"Bench.Load.Family.%d\0" % i
with open(sys.argv[1], "wb") as f:
    f.write(out)
EOF
# Two 38 MB settings.json in the program's own pretty form: 1,000,000 folder paths in the two
# folder lists, and the same size spent on a key the program does not know (nested maps and lists).
python3 - "$work/settings-folders.json" "$work/settings-unknown.json" <<'EOF'
import json, random, sys
rng = random.Random(12)
base = {"realtime_protection": True, "scan_archives": False, "auto_update_signatures": True,
        "notify_on_threat": True, "theme": "dark", "realtime_enabled": True}
def folder(i):
    return "/home/alex/%s/p%03d/d%06d" % (rng.choice(["work", "Documents", "Vidéos"]),
                                          i % 1000, i)
folders = dict(base, realtime_folders=[folder(i) for i in range(500_000)],
               protected_folders=[folder(i) for i in range(500_000, 1_000_000)])
unknown = dict(base, plugin_cache={"entry%06d" % i: {"path": folder(i), "seen": [i, i * 7, True],
                                                     "score": i / 7}
                                   for i in range(210_000)})
for path, record in zip(sys.argv[1:], (folders, unknown)):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2, ensure_ascii=False)
EOF
mkdir -p "$work/rules"
"$bench" print-rules > "$work/rules/builtin.yar"

total_files="$(find "$tree" -type f | wc -l)"
total_bytes="$(du -sb "$tree" | cut -f1)"
# Page-cache everything before the first timing.
find "$tree" -type f -print0 | xargs -0 cat > /dev/null

now_ns() { date +%s%N; }
# Runs "$@" once and prints its wall time in milliseconds; its standard output goes to $work/out.
time_once() {
  local start end
  start="$(now_ns)"
  "$@" > "$work/out"
  end="$(now_ns)"
  echo $(((end - start) / 1000000))
}
# The median wall time of REPS runs.
median_ms() {
  local times=()
  for _ in $(seq "$reps"); do times+=("$(time_once "$@")"); done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((reps + 1) / 2))p"
}

batch=$(((total_files + cores * 4 - 1) / (cores * 4)))
openssl_run() {
  find "$tree" -type f -print0 | xargs -0 -P "$cores" -n "$batch" openssl dgst -sha256
}
yara_run() { yara -r -p "$cores" "$work/rules/builtin.yar" "$tree"; }
# The bench's scratch stores go to a memory file system when there is one, so their creation is
# not timed as disk syncs.
bench_tmp="$work"
if [[ -d /dev/shm && -w /dev/shm ]]; then bench_tmp="$(mktemp -d /dev/shm/korvanel-compare-XXXXXX)"; fi
job_run() { TMPDIR="$bench_tmp" "$bench" scan-job "$tree" --signatures "$work/signatures.bin"; }
path_run() {
  TMPDIR="$bench_tmp" "$bench" scan-path "$tree" --signatures "$work/signatures.bin" \
    --rules "$work/rules"
}

cat "$work/load.bin" > /dev/null
# The median load time and the largest peak size over REPS loads.
load_line="$(for _ in $(seq "$reps"); do "$bench" load-signatures "$work/load.bin"; done | python3 -c '
import json, sys
runs = [json.loads(line) for line in sys.stdin if line.strip()]
ms = sorted(run["ms"] for run in runs)[(len(runs) - 1) // 2]
peak = max(runs, key=lambda run: run["peak_rss_kib"])
print(ms, peak["peak_rss_kib"] * 1024, (peak["base_anon_kib"] + peak["base_file_kib"]) * 1024,
      peak["base_file_kib"] * 1024)')"
load_ms="${load_line%% *}"
read -r _ load_peak load_base load_base_file <<< "$load_line"
# The median time and the largest peak a load-settings or update-settings run adds, for one file.
settings_line() {
  for _ in $(seq "$reps"); do "$bench" "$1" "$2"; done | python3 -c '
import json, sys
runs = [json.loads(line) for line in sys.stdin if line.strip()]
assert all(run.get("readable", True) for run in runs), runs
ms = sorted(run["ms"] for run in runs)[(len(runs) - 1) // 2]
print(ms, max(run["peak_rss_kib"] - run["base_rss_kib"] for run in runs) * 1024)'
}
cat "$work"/settings-*.json > /dev/null
folders_line="$(settings_line load-settings "$work/settings-folders.json")"
unknown_line="$(settings_line load-settings "$work/settings-unknown.json")"
folders_update="$(settings_line update-settings "$work/settings-folders.json")"
unknown_update="$(settings_line update-settings "$work/settings-unknown.json")"
load_size="$(stat -c %s "$work/load.bin")"
load_budget=$((load_size + 20 * 1024 * 1024))
job_ms="$(median_ms job_run)"
job_line="$(cat "$work/out")"
openssl_ms="$(median_ms openssl_run)"
openssl_lines="$(wc -l < "$work/out")"
path_ms="$(median_ms path_run)"
path_line="$(cat "$work/out")"
yara_ms="$(median_ms yara_run)"
yara_lines="$(wc -l < "$work/out")"
profile_line="$(TMPDIR="$bench_tmp" "$bench" path-profile "$tree" --rules "$work/rules")"
ways_line="$("$bench" hash-ways)"

# One core's SHA-256 speed in bytes per second, over 64 KiB blocks as the scans hash them.
sha_per_core="$(openssl speed -evp sha256 -seconds 1 -bytes 65536 2> /dev/null | awk '$1 == "sha256" { sub(/k$/, "", $2); print $2 * 1000 }')"
sha_limit_ms="$(python3 -c "import sys; print(round(float(sys.argv[1]) / float(sys.argv[2]) / int(sys.argv[3]) * 1000, 1))" "$total_bytes" "$sha_per_core" "$cores")"
# The same with every core hashing at once, as the scan job's workers do, shown beside. The job
# hashes sixteen files at a time per core in vector lanes, so it can beat both, which hash one
# stream per core.
sha_all_cores="$(openssl speed -multi "$cores" -evp sha256 -seconds 1 -bytes 65536 2> /dev/null | awk '$1 == "sha256" { sub(/k$/, "", $2); print $2 * 1000 }')"
sha_all_cores_ms="$(python3 -c "import sys; print(round(float(sys.argv[1]) / float(sys.argv[2]) * 1000, 1))" "$total_bytes" "$sha_all_cores")"

ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / max(1.0, float(sys.argv[2]))))" "$1" "$2"; }
own_ms() { python3 -c "import json, sys; print(json.loads(sys.argv[1])['ms'])" "$1"; }
# Whole commands, process start and loading included on both sides, decide the targets; the
# bench's own time (the job or scan alone) is shown beside.
job_ratio="$(ratio "$openssl_ms" "$job_ms")"
path_ratio="$(ratio "$path_ms" "$yara_ms")"
job_own_ratio="$(ratio "$openssl_ms" "$(own_ms "$job_line")")"
path_own_ratio="$(ratio "$(own_ms "$path_line")" "$yara_ms")"
verdict() { python3 -c "import sys; a=float(sys.argv[1]); b=float(sys.argv[3]); print('met' if (a >= b if sys.argv[2] == 'ge' else a <= b) else 'MISSED')" "$@"; }
field() { python3 -c "import json, sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }
job_way="$(field "$job_line" hash_way)"
path_way="$(field "$path_line" hash_way)"
path_target=0.8

echo "corpus: $total_files files, $total_bytes bytes, $cores cores, median of $reps runs (wall clock)"
echo "hashing ways, one core in memory: $ways_line (KORVANEL_HASH_WAYS_OFF='${KORVANEL_HASH_WAYS_OFF:-}')"
echo "scan job:          ${job_ms} ms  $job_line"
echo "openssl -P$cores:      ${openssl_ms} ms  ($openssl_lines digests)"
echo "path scan:         ${path_ms} ms  $path_line"
echo "yara -r -p$cores:      ${yara_ms} ms  ($yara_lines matches)"
job_limit_ratio="$(ratio "$(own_ms "$job_line")" "$sha_limit_ms")"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min averages) on $cores cores"
echo "scan job throughput / parallel openssl: $job_ratio (target >= 2.0: $(verdict "$job_ratio" ge 2.0)); job alone: $job_own_ratio [hashing: $job_way]"
echo "scan job alone / SHA-256 limit ${sha_limit_ms} ms ($((${sha_per_core%.*} / 1048576)) MiB/s per core): $job_limit_ratio (target <= 1.2: $(verdict "$job_limit_ratio" le 1.2)); every core at once: ${sha_all_cores_ms} ms, $(ratio "$(own_ms "$job_line")" "$sha_all_cores_ms") [hashing: $job_way]"
echo "path scan time / yara -r:               $path_ratio (target <= $path_target: $(verdict "$path_ratio" le "$path_target")); scan alone: $path_own_ratio [hashing: $path_way]"
echo "path scan, where the time goes (all workers' time, one pass reading each file whole): $(python3 -c '
import json, sys
p = json.loads(sys.argv[1])
steps = [("open and read", "open_read_ms"), ("SHA-256 (one OpenSSL stream)", "sha256_ms"),
         ("YARA", "yara_ms"), ("PE layers", "pe_ms")]
total = max(1, sum(p[key] for _, key in steps))
print("walk %d ms; then %d ms on %d workers: " % (p["walk_ms"], p["ms"], p["workers"]) +
      ", ".join("%s %d ms (%d%%)" % (name, p[key], round(100 * p[key] / total)) for name, key in steps))
' "$profile_line")"

# Real-time protection: close-to-event latency over 200 EICAR drops, and a burst of 10,000 files.
rt_line="$(TMPDIR="${bench_tmp:-$work}" "$bench" realtime "$work/realtime" 2> /dev/null)"
rt() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$rt_line" "$1"; }
rt_ratio="$(python3 -c "import sys; print(round(float(sys.argv[1]) / max(float(sys.argv[2]), 1.0), 2))" "$(rt burst_ms)" "$(rt burst_write_ms)")"
moved_ratio="$(python3 -c "import sys; print(round(float(sys.argv[1]) / max(float(sys.argv[2]), 1.0), 2))" "$(rt moved_ms)" "$(rt path_scan_ms)")"
echo "realtime drop->event: p50 $(rt p50_ms) ms, p99 $(rt p99_ms) ms (target p99 <= 100: $(verdict "$(rt p99_ms)" le 100))"
echo "realtime burst in place: $(rt burst_scanned)/$(rt burst_files) scanned in $(rt burst_ms) ms against its bound, the $(rt burst_write_ms) ms the bench took to write them: $rt_ratio (target <= 1.5: $(verdict "$rt_ratio" le 1.5)); last write to last scan $(rt burst_after_write_ms) ms; path scan of the same files $(rt path_scan_ms) ms [hashing: $path_way]"
echo "realtime burst time: writing the files $(rt burst_write_ms) ms, start to first scan $(rt burst_first_scan_ms) ms, first to last scan $(rt burst_scanning_ms) ms, last write to last scan $(rt burst_after_write_ms) ms (a burst written in place cannot end before its writing does)"
echo "realtime burst moved in: $(rt moved_scanned)/$(rt burst_files) scanned in $(rt moved_ms) ms (renaming them $(rt moved_rename_ms) ms, last rename to last scan $(rt moved_after_rename_ms) ms), path scan $(rt path_scan_ms) ms: $moved_ratio (target <= 1.5: $(verdict "$moved_ratio" le 1.5)) [hashing: $path_way]"

# A full scan of a large real tree, once as a scan job and once as a path scan: one run each,
# after every file of the tree has been read once, so that neither pays for the disk (the first
# would otherwise read a cold tree for both).
if [[ -n "$memory_root" ]]; then
  names_count="$(find "$memory_root" -xdev -type f 2> /dev/null | wc -l)"
  names_bytes="$(find "$memory_root" -xdev -type f 2> /dev/null | wc -c)"
  # The list of the files' names: their bytes and an end offset and a size per file.
  list_bytes=$((names_bytes + names_count * 16))
  warm_start="$(now_ns)"
  find "$memory_root" -xdev -type f -print0 2> /dev/null | xargs -0 -r -P "$cores" -n 256 cat > /dev/null 2>&1 || true
  echo "full scans: $memory_root page-cached first, every file read once ($((($(now_ns) - warm_start) / 1000000)) ms)"
  for mode in scan-job scan-path; do
    full_line="$(TMPDIR="$bench_tmp" "$bench" "$mode" "$memory_root" --signatures "$work/signatures.bin" --rules "$work/rules" 2> /dev/null)"
    echo "full $mode of $memory_root: $(field "$full_line" files) files in $(field "$full_line" ms) ms, peak resident $(($(field "$full_line" peak_rss_kib) / 1024)) MiB [hashing: $(field "$full_line" hash_way)]"
    python3 - "$full_line" "$list_bytes" "$cores" "$mode" <<'PY'
import json, sys
line, list_bytes, cores, mode = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
mib = lambda kib: kib / 1024
grown = line["peak_anon_kib"] - line["base_anon_kib"]
# A path scan's worker holds one file of up to 50 MiB in memory and keeps a 4 MiB buffer.
buffers = cores * (50 + 4) if mode == "scan-path" else 0
print("  at the peak: anonymous %d MiB, file pages %d MiB (the program's libraries %d MiB before"
      " the scan; the rest are pages of the files mapped while YARA scans them)" %
      (mib(line["at_peak_anon_kib"]), mib(line["at_peak_file_kib"]), mib(line["base_file_kib"])))
print("  anonymous memory grew by at most %d MiB during the scan, beside the list of the files'"
      " names, %.1f MiB%s" % (mib(grown), list_bytes / 1048576,
                              ", and the workers' file buffers, at most %d x 54 MiB" % cores
                              if buffers else ""))
PY
  done
fi
echo "signature load:    ${load_ms} ms (target <= 150: $(verdict "$load_ms" le 150)); peak $((load_peak / 1048576)) MiB for a $((load_size / 1048576)) MiB file (target <= $((load_budget / 1048576)) MiB: $(verdict "$load_peak" le "$load_budget")); before the load the process held $((load_base / 1048576)) MiB ($((load_base_file / 1048576)) MiB of it its libraries' pages), the load added $(((load_peak - load_base) / 1048576)) MiB (the file's bytes and an index of six bytes a record)"
settings_report() {
  local ms="${2% *}" added="${2#* }" size
  size="$(stat -c %s "$3")"
  echo "settings load ($1): ${ms} ms; adds $((added / 1048576)) MiB for a $((size / 1048576)) MiB file (target <= $((size * 4 / 1048576)) MiB: $(verdict "$added" le $((size * 4))))"
}
settings_report "folders" "$folders_line" "$work/settings-folders.json"
settings_report "unknown key" "$unknown_line" "$work/settings-unknown.json"
echo "settings update cycle: folders ${folders_update% *} ms, adds $((${folders_update#* } / 1048576)) MiB; unknown key ${unknown_update% *} ms, adds $((${unknown_update#* } / 1048576)) MiB"

# The local API, served in a child process of the bench; it prints each figure beside its target.
"$bench" check-url 2>&1 > /dev/null
# The URL blocklist: the median of REPS loads of a sorted list of 1,000,000 hosts.
blocklist_line="$(for _ in $(seq "$reps"); do "$bench" blocklist-load 1000000; done | python3 -c '
import json, sys
runs = [json.loads(line) for line in sys.stdin if line.strip()]
median = lambda key: sorted(run[key] for run in runs)[(len(runs) - 1) // 2]
print(median("ms"), median("unsorted_ms"))')"
blocklist_ms="${blocklist_line% *}"
echo "blocklist load:    ${blocklist_ms} ms for 1,000,000 hosts (target <= 300: $(verdict "$blocklist_ms" le 300)); unsorted ${blocklist_line#* } ms"
