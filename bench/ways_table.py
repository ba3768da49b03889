#!/usr/bin/env python3
# One table of the scans against the standard tools, for every way of hashing this machine offers,
# side by side in one run:
#   - the path scan (korvanel-bench scan-path: walk, digests, 100,000 signatures, the five
#     built-in YARA rules, the PE layers) against `yara -r -p <cores>` with the same rules:
#     time ratio, target <= 0.8 with every way;
#   - the path scan with the way as chosen against the same scan with each wide way switched off
#     (KORVANEL_HASH_WAYS_OFF): paired runs, target: no slower (median of the pairs' ratios <= 1);
#     a path scan hashes every file alone whatever the way, so these pairs show the machine's
#     noise, and the setting changes only the scan job's figures;
#   - the scan job (korvanel-bench scan-job) against `openssl dgst -sha256` over the same files in
#     parallel (xargs -P <cores>): throughput ratio, target >= 2.0 with every way;
#   - each run's peak resident size (for yara and openssl, their largest process's);
#   - the real-time bursts (korvanel-bench realtime): 10,000 files written in place, against the
#     time the bench took to write them, and moved into a watched folder, against a path scan of
#     the same files; target <= 1.5 each;
# on two generated corpora (bench/make_corpus.py): compare.sh's own ("mixed") and one where a few
# large files hold most of the bytes ("sized", 8,000 files, 3.3 GB). The ways are the one the
# hasher takes here, then the same with that way switched off, and so on until every file is
# hashed alone through OpenSSL; korvanel-bench hash-ways names each. Every file is page-cached
# first; each rep runs every command once, in an order that turns round from rep to rep (a scan
# that follows yara or openssl runs once untimed first), and the medians count. The load average is printed at the start and the end: a loaded machine changes
# every wall time, so beside each path scan the busiest worker's processor time is shown, which is
# what the scan would take with a core for each worker.
#
#   bench/ways_table.py [--build DIR] [--reps N] [--files N] [--work DIR] [--no-realtime]
#
# --work DIR keeps the corpora and signatures in DIR and uses them again on the next run (they are
# made again when the generator or the file count changed). Needs python3, openssl, yara, xargs;
# builds korvanel-bench and make_signatures when missing. About 5 minutes on 8 idle cores.
import argparse
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
parser = argparse.ArgumentParser()
parser.add_argument("--build", default=os.path.join(here, "..", "build"))
parser.add_argument("--reps", type=int, default=3)
parser.add_argument("--files", type=int, default=8000)
parser.add_argument("--work")
parser.add_argument("--no-realtime", action="store_true")
args = parser.parse_args()

for tool in ("openssl", "yara", "xargs"):
    if shutil.which(tool) is None:
        sys.exit("ways_table.py: %s not found" % tool)
bench = os.path.join(args.build, "bench", "korvanel-bench")
make_signatures = os.path.join(args.build, "tools", "make_signatures")
if not (os.access(bench, os.X_OK) and os.access(make_signatures, os.X_OK)):
    subprocess.run(["cmake", "--build", args.build, "--target", "korvanel-bench", "make_signatures"],
                   check=True, stdout=subprocess.DEVNULL)
cores = os.cpu_count() or 1
work = args.work or tempfile.mkdtemp(prefix="korvanel-ways-")
os.makedirs(work, exist_ok=True)
# The bench's scratch stores go to a memory file system where there is one.
scratch = tempfile.mkdtemp(prefix="korvanel-ways-", dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def log(text):
    print(text, flush=True)


log("load at the start: %s (1, 5, 15 min averages) on %d cores" % (load(), cores))

# The corpora, made side by side; kept with a stamp of what made them.
generator = os.path.join(here, "make_corpus.py")
with open(generator, "rb") as f:
    stamp = "%d %s" % (args.files, hashlib.sha256(f.read()).hexdigest())
corpora = {"mixed": os.path.join(work, "mixed"), "sized": os.path.join(work, "sized")}
made = []
for shape, root in corpora.items():
    stamp_file = root + ".stamp"
    if os.path.exists(stamp_file) and open(stamp_file).read() == stamp:
        continue
    shutil.rmtree(root, ignore_errors=True)
    out = open(root + ".planted", "w")
    made.append((subprocess.Popen([sys.executable, generator, root, str(args.files), "--shape", shape],
                                  stdout=out), stamp_file, out))
for process, stamp_file, out in made:
    if process.wait() != 0:
        sys.exit("ways_table.py: make_corpus.py failed")
    out.close()
    with open(stamp_file, "w") as f:
        f.write(stamp)

# The planted digests, then random ones: 100,000 signatures in all.
planted = []
for root in corpora.values():
    planted += open(root + ".planted").read().split()
rng = random.Random(7)
with open(os.path.join(work, "signatures.txt"), "w") as f:
    for i, digest in enumerate(planted):
        f.write("%s %s Bench.Planted.%d\n" % (digest, ("High", "Critical", "Suspicious")[i % 3], i))
    for i in range(100_000 - len(planted)):
        f.write("%064x Suspicious Bench.Filler.%d\n" % (rng.getrandbits(256), i))
signatures = os.path.join(work, "signatures.bin")
subprocess.run([make_signatures, os.path.join(work, "signatures.txt"), signatures], check=True,
               stdout=subprocess.DEVNULL)
rules = os.path.join(work, "rules")
os.makedirs(rules, exist_ok=True)
with open(os.path.join(rules, "builtin.yar"), "w") as f:
    subprocess.run([bench, "print-rules"], check=True, stdout=f)

sizes = {}
for shape, root in corpora.items():
    count, total = 0, 0
    for folder, _, names in os.walk(root):
        for name in names:
            count += 1
            total += os.path.getsize(os.path.join(folder, name))
    sizes[shape] = (count, total)


def hash_ways(off):
    line = subprocess.run([bench, "hash-ways"], check=True, capture_output=True, text=True,
                          env=dict(os.environ, KORVANEL_HASH_WAYS_OFF=off)).stdout
    return json.loads(line)


# The way as chosen, then each chosen way switched off in turn, down to one OpenSSL stream.
settings = []
off = os.environ.get("KORVANEL_HASH_WAYS_OFF", "")
while True:
    ways = hash_ways(off)
    settings.append((off, ways["hash_way"]))
    if not ways["hash_way_key"]:
        break
    off = ",".join(filter(None, [off, ways["hash_way_key"]]))
first_ways = hash_ways(settings[0][0])
log("hashing ways, one core in memory, MB/s: one OpenSSL stream %d, %s" % (
    first_ways["openssl_mb_s"],
    ", ".join("%s %s" % (key, "-" if mb is None else "%d" % mb)
              for key, mb in first_ways["ways_mb_s"].items())))
log("ways: " + "; ".join("%s (KORVANEL_HASH_WAYS_OFF=%s)" % (label, off or "''")
                         for off, label in settings))


def run(command, off=None, shell=False):
    """Runs one command; its wall time in ms, its largest process's peak resident size in KiB,
    and its standard output."""
    env = dict(os.environ, TMPDIR=scratch)
    if off is not None:
        env["KORVANEL_HASH_WAYS_OFF"] = off
    start = time.monotonic()
    process = subprocess.Popen(command, shell=shell, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    ms = (time.monotonic() - start) * 1000
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit("ways_table.py: %s failed (%d)" % (command, process.returncode))
    return ms, usage.ru_maxrss, output


results = {}  # (shape, tool, off) -> list of (ms, peak KiB, extra)
for shape, root in corpora.items():
    batch = max(1, (sizes[shape][0] + cores * 4 - 1) // (cores * 4))
    jobs = [("yara", None, ["yara", "-r", "-p", str(cores), os.path.join(rules, "builtin.yar"), root], False),
            ("openssl", None, "find %s -type f -print0 | xargs -0 -P %d -n %d openssl dgst -sha256"
             % (root, cores, batch), True)]
    for off, _ in settings:
        jobs.append(("path", off, [bench, "scan-path", root, "--signatures", signatures,
                                   "--rules", rules], False))
        jobs.append(("job", off, [bench, "scan-job", root, "--signatures", signatures], False))
    # Page-cached again right before its runs: the other corpus's runs may have pushed it out.
    subprocess.run("find %s -type f -print0 | xargs -0 cat > /dev/null" % root, shell=True, check=True)
    for rep in range(args.reps):
        turn = rep % len(jobs)
        previous = None
        for tool, off, command, shell in jobs[turn:] + jobs[:turn]:
            # A scan timed straight after yara or openssl runs 10-15 % slower, whatever its way
            # (the caches and clocks those leave): one untimed run first puts every way on the
            # same footing.
            if tool in ("path", "job") and previous in ("yara", "openssl"):
                run(command, off, shell)
            previous = tool
            ms, peak, output = run(command, off, shell)
            extra = json.loads(output) if tool in ("path", "job") else None
            results.setdefault((shape, tool, off), []).append((ms, peak, extra))
    log("  %s corpus done (load %s)" % (shape, load()))

profiles = {shape: json.loads(run([bench, "path-profile", root, "--rules", rules])[2])
            for shape, root in corpora.items()}
bursts = {}
if not args.no_realtime:
    for off, _ in settings:
        folder = tempfile.mkdtemp(prefix="realtime-", dir=scratch)
        bursts[off] = json.loads(run([bench, "realtime", os.path.join(folder, "w"), "--signatures",
                                      signatures, "--rules", rules], off)[2])
        shutil.rmtree(folder, ignore_errors=True)

median = statistics.median


def verdict(ok):
    return "met" if ok else "MISSED"


def ms_of(shape, tool, off=None):
    return median(r[0] for r in results[(shape, tool, off)])


def peak_mib(shape, tool, off=None):
    return max(r[1] for r in results[(shape, tool, off)]) / 1024


log("")
log("corpora: mixed %d files, %.2f GB; sized %d files, %.2f GB; page-cached; median of %d reps"
    % (sizes["mixed"][0], sizes["mixed"][1] / 1e9, sizes["sized"][0], sizes["sized"][1] / 1e9,
       args.reps))
chosen = settings[0][0]
for shape in corpora:
    log("")
    log("== %s corpus: yara -r -p%d %d ms (peak %d MiB), parallel openssl %d ms (peak %d MiB)" % (
        shape, cores, ms_of(shape, "yara"), peak_mib(shape, "yara"), ms_of(shape, "openssl"),
        peak_mib(shape, "openssl")))
    log("%-32s %9s %9s %9s %14s %8s %9s %9s %9s" % (
        "way", "path ms", "/ yara", "busiest", "/ as chosen", "peak MiB",
        "job ms", "ssl/job", "peak MiB"))
    for off, label in settings:
        path_runs = results[(shape, "path", off)]
        path_ms = ms_of(shape, "path", off)
        busiest = median(r[2]["busiest_thread_ms"] for r in path_runs)
        path_ratio = path_ms / max(1.0, ms_of(shape, "yara"))
        job_ms = ms_of(shape, "job", off)
        job_ratio = ms_of(shape, "openssl") / max(1.0, job_ms)
        # The pairs: rep by rep, the chosen way's time over this way's.
        pairs = [c[0] / max(1.0, o[0]) for c, o in zip(results[(shape, "path", chosen)], path_runs)]
        against = "-" if off == chosen else "%.2f" % median(pairs)
        log("%-32s %9d %9.2f %9d %14s %8d %9d %9.2f %8d" % (
            label[:32], path_ms, path_ratio, busiest, against, peak_mib(shape, "path", off),
            job_ms, job_ratio, peak_mib(shape, "job", off)))
    p = profiles[shape]
    steps = [("open and read", "open_read_ms"), ("SHA-256", "sha256_ms"), ("YARA", "yara_ms"),
             ("PE layers", "pe_ms")]
    total = max(1, sum(p[key] for _, key in steps))
    log("  where a path scan's time goes (one file at a time, all workers): walk %d ms, then %s"
        % (p["walk_ms"], ", ".join("%s %d%%" % (name, round(100 * p[key] / total))
                                   for name, key in steps)))

log("")
log("targets:")
for shape in corpora:
    for off, label in settings:
        path_ratio = ms_of(shape, "path", off) / max(1.0, ms_of(shape, "yara"))
        job_ratio = ms_of(shape, "openssl") / max(1.0, ms_of(shape, "job", off))
        log("  %s, %s: path scan / yara %.2f (<= 0.8: %s); scan job / openssl %.2f (>= 2.0: %s)" % (
            shape, label, path_ratio, verdict(path_ratio <= 0.8), job_ratio,
            verdict(job_ratio >= 2.0)))
    for off, label in settings[1:]:
        pairs = [c[0] / max(1.0, o[0]) for c, o in
                 zip(results[(shape, "path", chosen)], results[(shape, "path", off)])]
        # The way each path scan reported hashing in: where both sides hashed alike, they ran the
        # same code and their pairs measure nothing but the machine's noise.
        hashed = {r[2]["hash_way"] for key in (chosen, off) for r in results[(shape, "path", key)]}
        same = len(hashed) == 1
        log("  %s: path scan as chosen (%s) / with %s: %.2f, pairs %s (no slower, <= 1.00: %s)" % (
            shape, settings[0][1], label, median(pairs), " ".join("%.2f" % r for r in pairs),
            "met: both hashed with %s, the same scan" % hashed.pop() if same
            else verdict(round(median(pairs), 2) <= 1.0)))
for off, label in settings:
    if off not in bursts:
        continue
    b = bursts[off]
    in_place = b["burst_ms"] / max(1.0, b["burst_write_ms"])
    moved = b["moved_ms"] / max(1.0, b["path_scan_ms"])
    log("  bursts, %s: in place %d/%d in %d ms / writing %d ms: %.2f (<= 1.5: %s); moved in %d/%d in"
        " %d ms / path scan %d ms: %.2f (<= 1.5: %s)" % (
            label, b["burst_scanned"], b["burst_files"], b["burst_ms"], b["burst_write_ms"],
            in_place, verdict(in_place <= 1.5), b["moved_scanned"], b["burst_files"], b["moved_ms"],
            b["path_scan_ms"], moved, verdict(moved <= 1.5)))
log("load at the end: %s" % load())
shutil.rmtree(scratch, ignore_errors=True)
if not args.work:
    shutil.rmtree(work, ignore_errors=True)
