// korvanel-bench: the scan paths timed headless, for compare.sh.
//
//   korvanel-bench scan-job DIR  [--signatures FILE] [--rules DIR]
//   korvanel-bench scan-job-twice DIR [--signatures FILE] [--rules DIR]
//   korvanel-bench scan-path DIR [--signatures FILE] [--rules DIR]  (each threat on stderr)
//   korvanel-bench path-profile DIR [--rules DIR]
//   korvanel-bench print-rules       (the built-in YARA rules as one .yar text)
//   korvanel-bench hash-ways
//   korvanel-bench realtime DIR [--signatures FILE] [--rules DIR]
//   korvanel-bench ransomware-flood [CHANGES]
//   korvanel-bench load-signatures FILE
//   korvanel-bench load-settings FILE
//   korvanel-bench update-settings FILE
//   korvanel-bench pe-layers FILE
//   korvanel-bench hostile-text [--rules DIR]
//   korvanel-bench check-url | blocklist-load [N]   (web_protection_bench.h)
//   korvanel-bench pe-heuristic [MIB]               (pe_heuristic_bench.h)
//
// scan-job runs a folder scan job over DIR on this thread, with a headless application handle
// whose data folder (history, alerts, scan cache) is a fresh temporary folder; scan-path runs the
// full per-file pipeline over DIR the way scan_path does, with the same fresh stores, so nothing
// comes from an earlier run's cache. Each prints {"files":N,"threats":N,"ms":N,"hash_way":TEXT,
// "peak_rss_kib":N,"cpu_ms":N,"busiest_thread_ms":N,"base_anon_kib":N,"base_file_kib":N,
// "peak_anon_kib":N,"at_peak_anon_kib":N,"at_peak_file_kib":N} and exits 0; the time covers the
// whole job or scan (walk, hashing, matching, records), not the loading of the signatures and
// rules before it. hash_way names the way this machine hashes side by side in (the lanes of
// which width, interleaved SHA-NI streams, or one OpenSSL stream when none pays), which a
// worker's batch of small files takes when it is full (a batch of fewer files may take a way of
// fewer lanes), while larger files are hashed in one stream as they are read; scan-path also
// prints sha256_ms, the processor time all threads spent hashing; peak_rss_kib is the process's peak
// resident size; cpu_ms the processor time all threads spent in it and busiest_thread_ms the
// busiest thread's, which a loaded machine changes far less than the wall time. The rest come from
// sampling /proc/self/status every 5 ms during the job or scan: the anonymous memory and file
// pages resident before it (base, the libraries' pages and the loaded signatures and rules),
// the largest anonymous part, and the split at the largest total (file pages then include the
// files mapped for YARA).
//
// scan-job-twice runs the same job twice over DIR in one fresh data folder, so the second finds
// the first's scan cache, and prints a line for each as scan-job does, with "run" (1 or 2) and
// "sha256_ms": the time all threads together spent hashing (every way: one stream, lanes, a
// stream that took a file over from its lane), beside cpu_ms, the processor time of every thread.
// job_targets.sh sets these against yara -r.
//
// path-profile says where a path scan's time goes: it walks DIR as a path scan does (timed on
// its own), then runs the layers over every collected file on the worker pool, each worker
// timing each step of each file, and prints {"files":N,"bytes":N,"workers":N,"walk_ms":N,
// "ms":N,"open_read_ms":N,"sha256_ms":N,"yara_ms":N,"pe_ms":N}: the walk's time, the pass's time,
// and the time all workers together spent opening and reading the files (the system calls),
// hashing them with one OpenSSL stream, matching the YARA rules and running the PE layers (the
// heuristic and the classifier, one parse) on the "MZ" files of at most 50 MiB. Each file is read
// whole once, so the sum of the steps is the work of a path scan with its bookkeeping (stat,
// exclusions, scan cache) left out.
//
// hostile-text times a path scan of texts built to make rules slow: each a few characters that
// a rule searches by, once as bytes and once as UTF-16LE, and for every string of every rule in
// the rule folder (--rules, else the installed one) a text it matches and one it nearly matches
// (hostile_texts.h), each repeated to 2 MiB; then the sixteen slowest again at 64 MiB. It prints
// one line per text, {"text":TEXT,"wide":B,"bytes":N,"ms":N,"threats":N,"unreadable":N}, the
// slowest first at each size, then {"texts":N,"slowest_ms":N,"over_500_ms":N,"large_texts":N,
// "large_slowest_ms":N,"large_unreadable":N}. A rule whose cost grows with the length of such a
// repeat shows as seconds where the others take a fraction of one; a scan stopped by its time
// bound shows as unreadable.
//
// hash-ways times, on one core and in memory, every way of hashing side by side that runs here
// and one OpenSSL stream, and prints one JSON line: each way's MB/s (null where it does not run
// or is switched off) and the way the hasher takes (hash_way, and hash_way_key as
// KORVANEL_HASH_WAYS_OFF names it, empty for one OpenSSL stream, and check_gain, how many times
// faster than one stream the way hashed a group of files in the check at start). The environment
// variable KORVANEL_HASH_WAYS_OFF, a comma-separated list of way keys (avx512, avx2, sha-ni-x4,
// sha-ni-x2), keeps those ways out of the hasher's choice, in the bench as in the program:
// KORVANEL_HASH_WAYS_OFF=avx512 makes a machine with AVX-512 stand for one without it, and
// KORVANEL_HASH_WAYS_OFF=avx512,avx2,sha-ni-x4,sha-ni-x2 hashes every file alone.
//
// realtime runs the real-time watcher on DIR (created empty) and measures, from the close of a new
// file to its "realtime-threat" event, the median and 99th percentile over 200 EICAR drops; then a
// burst of 10,000 new files into one folder, counting every file the watcher scans, timed against
// a path scan of a copy of the same files, with the burst's time split into writing the files,
// waiting for the first scan and scanning; then the same files moved in at once, and a threat
// saved into a second watched folder right after them, timed to its event. Prints one JSON line
// with those numbers.
//
// ransomware-flood records CHANGES (default 500,000) changes of one process, 50 µs apart, in the
// ransomware watcher's record of activity, as a flood in one protected folder feeds it, and prints
// {"changes":N,"ms":N}: what the watcher spends on them, which must stay far below the time the
// flood takes to come (25 s here) for the changes of other folders not to wait behind it.
//
// load-signatures reads and indexes one signatures.bin and prints
// {"entries":N,"ms":N,"peak_rss_kib":N,"base_anon_kib":N,"base_file_kib":N}: the load's own time,
// the process's peak resident size, and its anonymous memory and file pages before the load.
//
// load-settings reads one settings.json the way the program loads it (read the file, read the
// record) and prints {"readable":B,"folders":N,"ms":N,"base_rss_kib":N,"peak_rss_kib":N}: whether
// it read as a record, how many folder paths it held, the load's time, and the process's peak
// resident size before and after the load. update-settings copies FILE into a fresh data folder
// and times one load-change-save cycle on it (the web protection block count goes up by one, as a
// blocked site does), printing {"ms":N,"base_rss_kib":N,"peak_rss_kib":N}.
//
// pe-layers reads one file, then times parsing it as a PE image and running the PE heuristic and
// the classifier on it, and prints {"sections":N,"imports":N,"us":N}: what one crafted image
// (tens of thousands of sections over distinct ranges, say) costs a scan.
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api/scan_jobs.h"
#include "realtime/ransomware_watcher.h"
#include "realtime/realtime_watcher.h"
#include "app_handle.h"
#include "platform/file_io.h"
#include "platform/user_dirs.h"
#include "records/alerts.h"
#include "records/history.h"
#include "records/settings.h"
#include "records/scan_cache.h"
#include "platform/file_open.h"
#include "scanner/file_hash.h"
#include "scanner/ml_classifier.h"
#include "scanner/pe_analysis.h"
#include "scanner/pe_file.h"
#include "scanner/scan_pipeline.h"
#include "scanner/sha256_lanes.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"
#include "util/clock.h"
#include "util/json.h"
#include "hostile_texts.h"
#include "paths.h"
#include "pe_heuristic_bench.h"
#include "util/text.h"
#include "web_protection_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace korvanel;

constexpr std::string_view kUsage =
    "usage: korvanel-bench scan-job|scan-job-twice|scan-path|path-profile|realtime DIR "
    "[--signatures FILE] "
    "[--rules DIR]\n"
    "       korvanel-bench print-rules | hash-ways | ransomware-flood [CHANGES]\n"
    "       korvanel-bench load-signatures FILE\n"
    "       korvanel-bench load-settings|update-settings FILE\n"
    "       korvanel-bench pe-layers FILE\n"
    "       korvanel-bench hostile-text [--rules DIR]\n"
    "       korvanel-bench check-url [REQUESTS] | blocklist-load [HOSTS]\n";

struct Options {
  std::string mode;
  fs::path dir;
  std::optional<fs::path> signatures;
  std::optional<fs::path> rules;
  fs::path settings_file;
  std::string count;  // ransomware-flood's, empty for its default
};

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  options.mode = argv[1];
  if (options.mode == "print-rules" || options.mode == "hash-ways") {
    return argc == 2 ? std::optional(options) : std::nullopt;
  }
  if (options.mode == "ransomware-flood") {
    if (argc > 3) return std::nullopt;
    if (argc == 3) options.count = argv[2];
    return options;
  }
  if (options.mode == "load-settings" || options.mode == "update-settings") {
    if (argc != 3) return std::nullopt;
    options.settings_file = argv[2];
    return options;
  }
  if (options.mode == "load-signatures" || options.mode == "pe-layers") {
    if (argc != 3) return std::nullopt;
    options.signatures = argv[2];
    return options;
  }
  const bool hostile = options.mode == "hostile-text";
  if (options.mode != "scan-job" && options.mode != "scan-job-twice" &&
      options.mode != "scan-path" && options.mode != "realtime" &&
      options.mode != "path-profile" && !hostile) {
    return std::nullopt;
  }
  if (!hostile) {
    if (argc < 3) return std::nullopt;
    options.dir = argv[2];
  }
  for (int i = hostile ? 2 : 3; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (flag == "--signatures") {
      options.signatures = argv[i + 1];
    } else if (flag == "--rules") {
      options.rules = argv[i + 1];
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// A data folder of the run's own, removed at the end.
class TemporaryDataDir {
 public:
  TemporaryDataDir() {
    std::string pattern = (platform::temp_dir() / "korvanel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create temp dir");
    path_ = pattern;
  }
  ~TemporaryDataDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TemporaryDataDir(const TemporaryDataDir&) = delete;
  TemporaryDataDir& operator=(const TemporaryDataDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::uint64_t peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

// The process's resident memory as /proc/self/status splits it, in KiB: anonymous memory (the
// heap, buffers) and file pages (the program's libraries, and files mapped for scanning).
struct Resident {
  std::uint64_t anon_kib = 0;
  std::uint64_t file_kib = 0;
  std::uint64_t total() const { return anon_kib + file_kib; }
};

Resident resident_now() {
  Resident now;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    const auto kib = [&] { return std::strtoull(line.c_str() + 8, nullptr, 10); };
    if (line.starts_with("RssAnon:")) now.anon_kib = kib();
    if (line.starts_with("RssFile:")) now.file_kib = kib();
  }
  return now;
}

// Samples the resident memory every few milliseconds while it lives: the split at the largest
// total seen and the largest anonymous part, which is what a scan's own memory is (file pages
// that YARA maps are counted as resident too, and go when the mapping does).
class ResidentSampler {
 public:
  ResidentSampler() : base_(resident_now()), peak_(base_), peak_anon_kib_(base_.anon_kib) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      while (!stop_) {
        lock.unlock();
        const Resident now = resident_now();
        lock.lock();
        if (now.total() > peak_.total()) peak_ = now;
        peak_anon_kib_ = std::max(peak_anon_kib_, now.anon_kib);
        wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; });
      }
    });
  }
  ResidentSampler(const ResidentSampler&) = delete;
  ResidentSampler& operator=(const ResidentSampler&) = delete;
  ~ResidentSampler() { stop(); }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Adds the figures to `line` (stopped first).
  void report(Json& line) {
    stop();
    line["base_anon_kib"] = base_.anon_kib;
    line["base_file_kib"] = base_.file_kib;
    line["peak_anon_kib"] = peak_anon_kib_;
    line["at_peak_anon_kib"] = peak_.anon_kib;
    line["at_peak_file_kib"] = peak_.file_kib;
  }

 private:
  const Resident base_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;            // guarded by mutex_
  Resident peak_;                // guarded by mutex_
  std::uint64_t peak_anon_kib_;  // guarded by mutex_
  std::thread thread_;
};

// The way the hasher takes here, as the figures name it.
std::string hash_way_label() {
  const scanner::Sha256Lanes::Way* way = scanner::Sha256Lanes::chosen();
  return std::string(way != nullptr ? way->label : scanner::Sha256Lanes::kAloneLabel);
}

// Each thread's time on a processor so far, in nanoseconds, by thread id (/proc's schedstat).
std::map<std::string, std::uint64_t> thread_run_ns() {
  std::map<std::string, std::uint64_t> times;
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (stat >> ns) times[task.path().filename().string()] = ns;
  }
  return times;
}

// The processor time the threads spent from construction to report(): all of them together, and
// the busiest one's. On a machine whose other load takes the cores, the wall time follows that
// load; the busiest thread's time is what the wall time would be with a core for each worker,
// and shows a scan that ends on one worker while the others idle.
class ThreadTimes {
 public:
  ThreadTimes() : before_(thread_run_ns()) {}
  void report(Json& line) const {
    std::uint64_t total = 0;
    std::uint64_t busiest = 0;
    for (const auto& [tid, ns] : thread_run_ns()) {
      const auto was = before_.find(tid);
      const std::uint64_t spent = ns - (was != before_.end() ? std::min(was->second, ns) : 0);
      total += spent;
      busiest = std::max(busiest, spent);
    }
    line["cpu_ms"] = total / 1'000'000;
    line["busiest_thread_ms"] = busiest / 1'000'000;
  }

 private:
  std::map<std::string, std::uint64_t> before_;
};

void print_line(std::uint64_t files, std::uint64_t threats, std::uint64_t ms,
                std::string_view hash_way, ResidentSampler& resident, const ThreadTimes& times,
                Json line = Json::object()) {
  line["files"] = files;
  line["threats"] = threats;
  line["ms"] = ms;
  line["hash_way"] = std::string(hash_way);
  line["peak_rss_kib"] = peak_rss_kib();
  times.report(line);
  resident.report(line);
  std::cout << json::dump_compact(line) << std::endl;
}

// One core's speed of every way in memory, the best of a few runs over 64 MiB each.
int hash_ways() {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kBytes = std::size_t{64} << 20;
  std::vector<std::uint8_t> bytes(kBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
  const auto mb_per_s = [&](const auto& work) {
    double best = 0;
    for (int run = 0; run < 5; ++run) {
      const Clock::time_point start = Clock::now();
      work();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      best = std::max(best, static_cast<double>(kBytes) / 1e6 / seconds);
    }
    return std::round(best);
  };
  const char* off_env = std::getenv("KORVANEL_HASH_WAYS_OFF");
  const std::string_view off = off_env != nullptr ? off_env : "";
  Json line = Json::object();
  line["openssl_mb_s"] = mb_per_s([&] {
    scanner::Sha256 sha;
    sha.update(bytes);
    (void)sha.finish();
  });
  Json ways = Json::object();
  for (const scanner::Sha256Lanes::Way& way : scanner::Sha256Lanes::ways()) {
    if (!way.runs_here() || scanner::Sha256Lanes::is_switched_off(off, way.key)) {
      ways[std::string(way.key)] = nullptr;
      continue;
    }
    scanner::Sha256Lanes lanes(way);
    scanner::Sha256Lanes::Blocks blocks{};
    const std::size_t per_lane = kBytes / way.lanes;
    for (std::size_t lane = 0; lane < way.lanes; ++lane) blocks[lane] = bytes.data() + lane * per_lane;
    ways[std::string(way.key)] =
        mb_per_s([&] { lanes.compress(blocks, per_lane / scanner::Sha256Lanes::kBlockSize); });
  }
  line["ways_mb_s"] = ways;
  line["hash_way"] = hash_way_label();
  const scanner::Sha256Lanes::Way* chosen = scanner::Sha256Lanes::chosen();
  line["hash_way_key"] = chosen != nullptr ? std::string(chosen->key) : std::string();
  line["check_gain"] = std::round(scanner::Sha256Lanes::chosen_gain() * 100) / 100;
  std::cout << json::dump_compact(line) << std::endl;
  return 0;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string eicar() {
  // Put together here so that no file of the tree holds the test string itself.
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

int run_realtime(const Options& options, const std::shared_ptr<HeadlessAppHandle>& app,
                 const signatures::SignatureDb& db, const yara::RuleSet* rules) {
  using Clock = std::chrono::steady_clock;
  constexpr int kDrops = 200;
  constexpr int kBurst = 10'000;
  const fs::path watched = options.dir / "watched";
  fs::create_directories(watched);
  // Watched from the start: the second burst's files are moved in here.
  const fs::path moved = watched / "moved";
  fs::create_directories(moved);

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Clock::time_point> threat_at;  // guarded by mutex
  std::set<std::string> scanned;                       // guarded by mutex
  // The burst's files scanned so far, and when the first and the last of them were; counted as
  // they come, so waiting for the burst costs no walk over every path seen.
  std::string burst_prefix;  // guarded by mutex, set when the burst starts
  std::size_t burst_count = 0;
  Clock::time_point first_burst_scan;
  Clock::time_point last_burst_scan;
  app->listen("realtime-threat", [&](const Json& payload) {
    std::lock_guard lock(mutex);
    threat_at.emplace(payload["hit"]["path"].get<std::string>(), Clock::now());
    changed.notify_all();
  });

  Settings settings;
  settings.realtime_enabled = true;
  // A second folder of the user's own, whose file must not wait for the other's burst.
  const fs::path own = options.dir / "own";
  fs::create_directories(own);
  settings.realtime_folders = {watched.string(), own.string()};
  settings.auto_quarantine_policy = AutoQuarantinePolicy::Off;
  settings.notify_on_threat = false;
  realtime::RealtimeState state;
  realtime::WatcherDeps deps;
  deps.app = app;
  deps.state = &state;
  deps.load_settings = [settings] { return settings; };
  // Counts a scanned path, a burst's once however often it is scanned; called with `mutex` held.
  const auto count_scanned = [&](const fs::path& path) {
    const bool first = scanned.insert(path.string()).second;
    if (first && !burst_prefix.empty() && path.string().starts_with(burst_prefix)) {
      last_burst_scan = Clock::now();
      if (burst_count++ == 0) first_burst_scan = last_burst_scan;
    }
  };
  // The watcher's own scan of the files it is handed, with the given signatures and rules.
  deps.scan_together = [&](std::span<const fs::path> paths) {
    std::vector<scanner::ScanResult> results;
    for (scanner::WatchedFileScan& scan :
         scanner::scan_watched_files_with(paths, db, rules, realtime::kMaxRealtimeFileSize)) {
      results.push_back(std::move(scan.result));
    }
    std::lock_guard lock(mutex);
    for (const fs::path& path : paths) count_scanned(path);
    changed.notify_all();
    return results;
  };
  deps.log = [](std::string_view line) { std::cerr << line << "\n"; };
  std::thread watcher([&] { realtime::run_watcher(deps); });
  while (state.watched_folders.copy().size() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Drops paced below the burst limit, so each one measures the plain path.
  std::vector<double> latencies;
  const std::string threat = eicar();
  for (int i = 0; i < kDrops; ++i) {
    const fs::path path = watched / ("drop" + std::to_string(i) + ".com");
    write_file(path, threat);
    const Clock::time_point closed = Clock::now();
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::seconds(10),
                         [&] { return threat_at.count(path.string()) != 0; })) {
      latencies.push_back(
          std::chrono::duration<double, std::milli>(threat_at[path.string()] - closed).count());
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) {
    if (latencies.empty()) return -1.0;
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
  };

  // The burst, and a copy of it outside the watched folder for the path scan.
  const fs::path burst = watched / "burst";
  const fs::path copy = options.dir / "burst-copy";
  fs::create_directories(copy);
  const auto content = [](int i) {
    std::string bytes(1024 + (i % 16) * 512, static_cast<char>('a' + i % 26));
    bytes += std::to_string(i);
    return bytes;
  };
  for (int i = 0; i < kBurst; ++i) write_file(copy / ("f" + std::to_string(i)), content(i));
  {
    std::lock_guard lock(mutex);
    burst_prefix = burst.string() + "/";
  }
  const Clock::time_point burst_start = Clock::now();
  fs::create_directories(burst);
  for (int i = 0; i < kBurst; ++i) write_file(burst / ("f" + std::to_string(i)), content(i));
  const Clock::time_point written = Clock::now();
  std::size_t burst_scanned = 0;
  const auto ms_between = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  double first_scan_ms = 0;
  double scanning_ms = 0;
  double after_write_ms = 0;
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return burst_count >= kBurst; });
    burst_scanned = burst_count;
    if (burst_count > 0) {
      first_scan_ms = ms_between(burst_start, first_burst_scan);
      scanning_ms = ms_between(first_burst_scan, last_burst_scan);
      after_write_ms = ms_between(written, last_burst_scan);
    }
  }
  const double burst_ms = ms_between(burst_start, Clock::now());

  // The same files moved in from outside the watched folder: they arrive as fast as the file
  // system renames them, so the time is the watcher's and the scans', not the writing's.
  const fs::path staged = options.dir / "burst-staged";
  fs::create_directories(staged);
  for (int i = 0; i < kBurst; ++i) write_file(staged / ("f" + std::to_string(i)), content(i));
  {
    std::lock_guard lock(mutex);
    burst_prefix = moved.string() + "/";
    burst_count = 0;
  }
  const Clock::time_point move_start = Clock::now();
  for (int i = 0; i < kBurst; ++i) {
    const std::string name = "f" + std::to_string(i);
    fs::rename(staged / name, moved / name);
  }
  const Clock::time_point all_moved = Clock::now();
  // A threat saved into the other folder while the burst waits for its scans.
  const fs::path other = own / "threat.com";
  write_file(other, threat);
  const Clock::time_point other_closed = Clock::now();
  std::size_t moved_scanned = 0;
  double moved_after_ms = 0;
  double other_ms = -1;
  std::size_t moved_before_other = 0;
  {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::seconds(120),
                         [&] { return threat_at.count(other.string()) != 0; })) {
      other_ms = ms_between(other_closed, threat_at[other.string()]);
      moved_before_other = burst_count;
    }
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return burst_count >= kBurst; });
    moved_scanned = burst_count;
    if (burst_count > 0) moved_after_ms = ms_between(all_moved, last_burst_scan);
  }
  const double moved_ms = ms_between(move_start, Clock::now());
  state.stop = true;
  watcher.join();

  const Clock::time_point scan_start = Clock::now();
  const scanner::ScanResult path_scan = scanner::scan_path_with(copy, db, rules);
  const double scan_ms = std::chrono::duration<double, std::milli>(Clock::now() - scan_start).count();

  Json line = Json::object();
  line["drops"] = kDrops;
  line["detected"] = latencies.size();
  line["p50_ms"] = percentile(0.50);
  line["p99_ms"] = percentile(0.99);
  line["burst_files"] = kBurst;
  line["burst_scanned"] = burst_scanned;
  line["burst_ms"] = burst_ms;
  // Where the burst's time goes: writing the files, the wait until the first of them is scanned,
  // and the scans from the first to the last (past the burst limit, in parallel batches as the
  // events are read).
  line["burst_write_ms"] = ms_between(burst_start, written);
  line["burst_first_scan_ms"] = first_scan_ms;
  line["burst_scanning_ms"] = scanning_ms;
  line["burst_after_write_ms"] = after_write_ms;  // from the last write to the last scan
  line["moved_scanned"] = moved_scanned;
  line["moved_ms"] = moved_ms;
  line["moved_rename_ms"] = ms_between(move_start, all_moved);
  line["moved_after_rename_ms"] = moved_after_ms;  // from the last rename to the last scan
  // From the close of a threat in the other folder, saved once the moves were done, to its
  // event, and how many of the moved files had been scanned by then.
  line["other_folder_ms"] = other_ms;
  line["moved_scanned_before_other"] = moved_before_other;
  line["path_scan_files"] = path_scan.files_scanned;
  line["path_scan_ms"] = scan_ms;
  std::cout << json::dump_compact(line) << std::endl;
  return 0;
}

using Clock = std::chrono::steady_clock;

int ransomware_flood(const std::string& count_text) {
  std::size_t changes = 500'000;
  if (!count_text.empty()) changes = static_cast<std::size_t>(std::stoull(count_text));
  realtime::ransomware::ActivityTracker tracker;
  realtime::SteadyTime at{std::chrono::hours(1000)};
  std::vector<std::string> paths;
  paths.reserve(changes);
  for (std::size_t i = 0; i < changes; ++i) paths.push_back("/srv/shared/f" + std::to_string(i));
  const Clock::time_point start = Clock::now();
  std::size_t firings = 0;
  for (std::size_t i = 0; i < changes; ++i) {
    if (tracker.record(4242, std::move(paths[i]), false, at)) ++firings;
    at += std::chrono::microseconds(50);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  Json line = Json::object();
  line["changes"] = changes;
  line["firings"] = firings;
  line["ms"] = ms;
  std::cout << json::dump_compact(line) << std::endl;
  return 0;
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int load_signatures(const fs::path& file) {
  const Resident base = resident_now();
  const Clock::time_point start = Clock::now();
  const signatures::SignatureDb db = signatures::SignatureDb::open(file);
  const std::uint64_t ms = elapsed_ms(start);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  Json line = Json::object();
  line["entries"] = db.entry_count();
  line["ms"] = ms;
  line["peak_rss_kib"] = static_cast<std::uint64_t>(usage.ru_maxrss);
  // What the process held before the load: its libraries' pages and a little heap.
  line["base_anon_kib"] = base.anon_kib;
  line["base_file_kib"] = base.file_kib;
  std::cout << json::dump_compact(line) << std::endl;
  return 0;
}

int load_settings(const fs::path& file) {
  const std::uint64_t base = peak_rss_kib();
  const Clock::time_point start = Clock::now();
  const std::optional<Settings> loaded = settings::parse_file(file_io::read_file(file));
  const std::uint64_t ms = elapsed_ms(start);
  Json line = Json::object();
  line["readable"] = loaded.has_value();
  line["folders"] = loaded ? loaded->realtime_folders.size() + loaded->protected_folders.size() : 0;
  line["ms"] = ms;
  line["base_rss_kib"] = base;
  line["peak_rss_kib"] = peak_rss_kib();
  std::cout << json::dump_compact(line) << std::endl;
  return 0;
}

int update_settings(const fs::path& file) {
  TemporaryDataDir data;
  const HeadlessAppHandle app(data.path() / "app");
  const fs::path stored = settings::settings_path(app);
  fs::create_directories(stored.parent_path());
  fs::copy_file(file, stored);
  const std::uint64_t base = peak_rss_kib();
  const Clock::time_point start = Clock::now();
  settings::update_settings(app, [](Settings& s) { ++s.web_protection_block_count; });
  const std::uint64_t ms = elapsed_ms(start);
  Json line = Json::object();
  line["ms"] = ms;
  line["base_rss_kib"] = base;
  line["peak_rss_kib"] = peak_rss_kib();
  std::cout << json::dump_compact(line) << std::endl;
  return 0;
}

int run_pe_layers(const fs::path& file) {
  const std::optional<std::string> bytes = pe::read_candidate(file);
  if (!bytes) {
    std::cerr << "korvanel-bench: not a PE candidate: " << file << "\n";
    return 1;
  }
  const Clock::time_point start = Clock::now();
  const std::optional<pe::PeFile> image = pe::parse(*bytes);
  if (image) {
    (void)pe_analysis::analyze_image(*bytes, *image);
    (void)ml::classify_image(*bytes, *image, now_unix_secs());
  }
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  std::cout << "{\"sections\":" << (image ? image->sections.size() : 0)
            << ",\"imports\":" << (image ? image->imports.count : 0) << ",\"us\":" << us
            << "}\n";
  return 0;
}

int path_profile(const fs::path& dir, const yara::RuleSet* rules) {
  const Clock::time_point walk_start = Clock::now();
  scanner::FileList files;
  scanner::collect_path_files(dir, files);
  const std::uint64_t walk_ms = elapsed_ms(walk_start);

  std::atomic<std::uint64_t> open_read_ns{0}, sha256_ns{0}, yara_ns{0}, pe_ns{0}, bytes{0};
  const auto ns_since = [](Clock::time_point& from) {
    const Clock::time_point now = Clock::now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - from).count();
    from = now;
    return static_cast<std::uint64_t>(ns);
  };
  const Clock::time_point start = Clock::now();
  scanner::for_each_file(files.size(), [&](std::size_t i, scanner::ChunkBuffer&) {
    // Grown to the largest file the worker has held, never filled in advance.
    thread_local std::unique_ptr<std::uint8_t[]> whole;
    thread_local std::size_t capacity = 0;
    try {
      Clock::time_point at = Clock::now();
      platform::ReadFile file = platform::open_regular_file(files.path(i));
      const auto size = static_cast<std::size_t>(file.info().size);
      if (size > capacity) {
        whole = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        capacity = size;
      }
      std::size_t got = 0;
      while (got < size) {
        const std::size_t n = file.read(whole.get() + got, size - got);
        if (n == 0) break;
        got += n;
      }
      file.close();
      const std::span<const std::uint8_t> content(whole.get(), got);
      open_read_ns += ns_since(at);
      scanner::Sha256 sha;
      sha.update(content);
      (void)sha.finish();
      sha256_ns += ns_since(at);
      if (rules != nullptr && rules->get() != nullptr) {
        (void)yara::scan_bytes(*rules, content, yara::Memory::Owned);
      }
      yara_ns += ns_since(at);
      if (got >= 2 && whole[0] == 'M' && whole[1] == 'Z' && got <= scanner::kMaxAnalysedSize) {
        const std::string_view view(reinterpret_cast<const char*>(whole.get()), got);
        if (const std::optional<pe::PeFile> image = pe::parse(view)) {
          (void)pe_analysis::analyze_image(view, *image);
          (void)ml::classify_image(view, *image, 0);
        }
      }
      pe_ns += ns_since(at);
      bytes += got;
    } catch (const std::exception&) {
      // Unreadable: left out of the figures.
    }
  });
  Json line = Json::object();
  line["files"] = files.size();
  line["bytes"] = bytes.load();
  line["workers"] = scanner::worker_count();
  line["walk_ms"] = walk_ms;
  line["ms"] = elapsed_ms(start);
  line["open_read_ms"] = open_read_ns.load() / 1'000'000;
  line["sha256_ms"] = sha256_ns.load() / 1'000'000;
  line["yara_ms"] = yara_ns.load() / 1'000'000;
  line["pe_ms"] = pe_ns.load() / 1'000'000;
  std::cout << json::dump_compact(line) << std::endl;
  return 0;
}

// The repeated units: the literals the shipped rules search by, each with what follows it in a
// command, and the markers and punctuation their conditions look around.
constexpr std::array<std::string_view, 40> kHostileUnits = {
    "chmod +x ",  "curl -a ",      "wget -q ",       "iex(",          "iex $",
    "| iex ",     ".downloadstring(", "iex(.downloadstring(", "invoke-webrequest ", "iwr ",
    "certutil ",  "bitsadmin /a ", "regsvr32 ",      "mshta ",        "start ",
    "& ",         "curl http://",  "sh -c '",        "Exec=",         "powershell -e ",
    "-enc','",    "[convert]::frombase64string(", "p^o^", "cmd /c ", " -outfile",
    "a.exe\n",    "%x\\",          "python -c ",     "perl -e ",      "| sh\n",
    "$env:",      "chr(65) & ",    "[char]65+",      "'+'",           "`",
    "```",        "<code>",        "\n.. code:: ",   "http://",       "socket.socket(",
};

// One hostile text: `unit` repeated to `bytes`, written to a file and path-scanned.
struct HostileRun {
  std::uint64_t ms = 0;
  std::size_t threats = 0;
  std::uint64_t unreadable = 0;
};

HostileRun run_hostile(const fs::path& file, const std::string& unit, std::size_t bytes,
                       const signatures::SignatureDb& db, const yara::RuleSet* rules) {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  text.resize(bytes);
  write_file(file, text);
  text = std::string();
  const Clock::time_point start = Clock::now();
  const scanner::ScanResult result = scanner::scan_path_with(file, db, rules);
  HostileRun run{elapsed_ms(start), result.threats.size(), result.files_unreadable};
  fs::remove(file);
  return run;
}

int hostile_text(const signatures::SignatureDb& db, const yara::RuleSet* rules,
                 const fs::path& rules_dir) {
  constexpr std::size_t kBytes = 2 << 20;
  constexpr std::size_t kLargeBytes = 64 << 20;
  constexpr std::size_t kLargeTexts = 16;
  TemporaryDataDir texts;
  struct Text {
    std::string label;
    std::string unit;
    bool wide;
  };
  std::vector<Text> all;
  for (const std::string_view unit : kHostileUnits) {
    for (const bool wide : {false, true}) {
      std::string piece;
      for (const char c : unit) {
        piece += c;
        if (wide) piece += '\0';
      }
      all.push_back({std::string(unit), std::move(piece), wide});
    }
  }
  for (bench::HostileUnit& u : bench::hostile_units_from_rules(rules_dir)) {
    const bool wide = u.label.ends_with(" wide");
    all.push_back({std::move(u.label), std::move(u.unit), wide});
  }
  struct Row {
    std::size_t text;
    std::size_t bytes;
    HostileRun run;
  };
  const auto line_of = [&](const Row& row) {
    Json line = Json::object();
    line["text"] = text::lossy_utf8(all[row.text].label);
    line["wide"] = all[row.text].wide;
    line["bytes"] = static_cast<std::uint64_t>(row.bytes);
    line["ms"] = row.run.ms;
    line["threats"] = static_cast<std::uint64_t>(row.run.threats);
    line["unreadable"] = row.run.unreadable;
    return json::dump_compact(line);
  };
  const auto slowest_first = [](const Row& a, const Row& b) { return a.run.ms > b.run.ms; };
  std::vector<Row> rows;
  for (std::size_t i = 0; i < all.size(); ++i) {
    rows.push_back({i, kBytes, run_hostile(texts.path() / "text", all[i].unit, kBytes, db, rules)});
  }
  std::stable_sort(rows.begin(), rows.end(), slowest_first);
  std::vector<Row> large;
  for (std::size_t i = 0; i < std::min(kLargeTexts, rows.size()); ++i) {
    const std::size_t t = rows[i].text;
    large.push_back({t, kLargeBytes, run_hostile(texts.path() / "text", all[t].unit, kLargeBytes,
                                                 db, rules)});
  }
  std::stable_sort(large.begin(), large.end(), slowest_first);
  for (const Row& row : rows) std::cout << line_of(row) << "\n";
  for (const Row& row : large) std::cout << line_of(row) << "\n";
  Json summary = Json::object();
  summary["texts"] = static_cast<std::uint64_t>(rows.size());
  summary["slowest_ms"] = rows.empty() ? 0 : rows.front().run.ms;
  summary["over_500_ms"] = static_cast<std::uint64_t>(
      std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.run.ms > 500; }));
  summary["large_texts"] = static_cast<std::uint64_t>(large.size());
  summary["large_slowest_ms"] = large.empty() ? 0 : large.front().run.ms;
  summary["large_unreadable"] = static_cast<std::uint64_t>(std::count_if(
      large.begin(), large.end(), [](const Row& r) { return r.run.unreadable > 0; }));
  std::cout << json::dump_compact(summary) << std::endl;
  return 0;
}

int run(const Options& options) {
  if (options.mode == "print-rules") {
    for (const yara::BuiltinRule& rule : yara::builtin_rules()) std::cout << rule.source << "\n";
    return 0;
  }
  if (options.mode == "hash-ways") return hash_ways();
  if (options.mode == "ransomware-flood") return ransomware_flood(options.count);
  if (options.mode == "load-signatures") return load_signatures(*options.signatures);
  if (options.mode == "pe-layers") return run_pe_layers(*options.signatures);
  if (options.mode == "load-settings") return load_settings(options.settings_file);
  if (options.mode == "update-settings") return update_settings(options.settings_file);

  TemporaryDataDir data;
  auto app = std::make_shared<HeadlessAppHandle>(data.path() / "app");
  history::init_db(*app);
  scan_cache::init_db(*app);
  alerts::init_db(*app);

  const std::shared_ptr<const signatures::SignatureDb> db =
      options.signatures ? std::make_shared<const signatures::SignatureDb>(
                               signatures::SignatureDb::open(*options.signatures))
                         : signatures::current_db();

  if (options.mode == "realtime") {
    std::optional<yara::RuleSet> own;
    if (options.rules) own.emplace(yara::compile_rules_from(*options.rules, std::cerr));
    return run_realtime(options, app, *db, own ? &*own : &yara::compiled_rules());
  }

  if (options.mode == "scan-job" || options.mode == "scan-job-twice") {
    const bool twice = options.mode == "scan-job-twice";
    api::ScanJobEnv env;
    env.signature_db = [db] { return db; };
    std::optional<yara::RuleSet> own;
    if (options.rules) {
      own.emplace(yara::compile_rules_from(*options.rules, std::cerr));
      env.rules = [&own] { return &*own; };
    }
    const auto state = std::make_shared<api::ScanState>();
    // The way is chosen (and timed) before the clock starts, as at the program's start.
    const std::string way = hash_way_label();
    for (std::uint64_t run = 1; run <= (twice ? 2 : 1); ++run) {
      ResidentSampler resident;
      const ThreadTimes times;
      if (twice) scanner::hash_timing::switch_on(true);
      const std::size_t before = app->events_named("scan-complete").size();
      const Clock::time_point start = Clock::now();
      api::run_scan_job(*app, state, run, options.dir.string(), env);
      const std::uint64_t ms = elapsed_ms(start);
      scanner::hash_timing::switch_on(false);
      const auto done = app->events_named("scan-complete");
      if (done.size() == before) {
        std::cerr << "korvanel-bench: the scan job failed\n";
        return 1;
      }
      const Json& result = done.back().payload;
      Json line = Json::object();
      if (twice) {
        line["run"] = run;
        line["sha256_ms"] = scanner::hash_timing::ns() / 1'000'000;
      }
      print_line(result["files_scanned"].get<std::uint64_t>(), result["threats"].size(), ms, way,
                 resident, times, std::move(line));
    }
    return 0;
  }

  std::optional<yara::RuleSet> own_rules;
  if (options.rules) own_rules.emplace(yara::compile_rules_from(*options.rules, std::cerr));
  const yara::RuleSet* rules = own_rules ? &*own_rules : &yara::compiled_rules();
  if (options.mode == "path-profile") return path_profile(options.dir, rules);
  if (options.mode == "hostile-text") {
    return hostile_text(*db, rules, options.rules ? *options.rules : resources_dir("rules"));
  }
  const std::string way = hash_way_label();
  ResidentSampler resident;
  const ThreadTimes times;
  scanner::hash_timing::switch_on(true);
  const Clock::time_point start = Clock::now();
  const scanner::ScanResult result = scanner::scan_path_with(options.dir, *db, rules);
  const std::uint64_t ms = elapsed_ms(start);
  scanner::hash_timing::switch_on(false);
  // What was found, for a sweep of a system's own files; the timed line stays alone on stdout.
  for (const scanner::ThreatHit& hit : result.threats) {
    std::cerr << "threat: " << text::visible_text(hit.path) << " " << hit.signature_name << " "
              << hit.match_type << "\n";
  }
  Json line = Json::object();
  line["sha256_ms"] = scanner::hash_timing::ns() / 1'000'000;
  print_line(result.files_scanned, result.threats.size(), ms, way, resident, times,
             std::move(line));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && korvanel::bench::is_web_protection_mode(argv[1])) {
    return korvanel::bench::run_web_protection_mode(argc, argv);
  }
  if (argc >= 2 && korvanel::bench::is_pe_heuristic_mode(argv[1])) {
    return korvanel::bench::run_pe_heuristic_mode(argc, argv);
  }
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::cerr << "korvanel-bench: " << e.what() << "\n";
    return 1;
  }
}
