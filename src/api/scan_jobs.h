// Scan jobs: numbered background scans (quick, full, smart or one folder) that run every file of
// at most 250 MiB under their roots through the per-file pipeline (scanner::scan_files_followed:
// every layer, the exclusions, the scan cache, "not fully scanned"), report their progress as
// "scan-progress" events, and at the end record a history row, raise one "scan_complete" alert
// when they found threats or did not cover their whole scope (cancelled, or files left out), and
// send "scan-complete" with the result.
//
// It skips what the user excluded, as the per-file pipeline does: excluded paths (a folder's
// whole tree) and extensions are not listed, and a file whose digest is excluded is no threat. A
// smart scan also leaves out the files whose clean cache row the current engine made since the
// last full scan. Each job runs on a thread of its own and scans on the process-wide worker
// pool, the largest files first. Workers share atomic counters and a lock-free progress
// throttle; at most one "scan-progress" goes out per 100 ms however many workers finish files,
// and at least one a second while a file is being read (naming the file a worker started last),
// and no lock is held while a file is read. One cancel flag (SCAN_STATE) serves every job;
// starting a job clears it. A job whose thread fails sends "scan-error" with the failure's text
// instead of "scan-complete", so listeners never stay in "scanning".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_handle.h"
#include "records/exclusions.h"
#include "scanner/file_list.h"
#include "scanner/file_listing.h"
#include "scanner/scan_pipeline.h"
#include "scanner/threat_hit.h"
#include "util/clock.h"
#include "util/json.h"

namespace korvanel::signatures {
class SignatureDb;
}
namespace korvanel::yara {
class RuleSet;
}

namespace korvanel::api {

// Jobs leave larger files out.
inline constexpr std::uint64_t kMaxJobFileSize = 262'144'000;
// Least time between two progress events while files are scanned.
inline constexpr std::chrono::milliseconds kProgressInterval{100};
// Most time without a progress event while files are scanned, also while no file finishes.
inline constexpr std::chrono::milliseconds kHeartbeatInterval{1000};
// Threats named in the alert message.
inline constexpr std::size_t kAlertListedThreats = 5;

// SCAN_STATE: the one cancel flag of all scan jobs.
struct ScanState {
  std::atomic<bool> cancel{false};
};

// The process's scan state, created on first use.
std::shared_ptr<ScanState> scan_state();

// Source of scan ids: a job's id is the counter's value after adding 1, so the first is 1.
extern std::atomic<std::uint64_t> SCAN_ID_COUNTER;

// The "scan-progress" payload.
struct ScanProgress {
  std::uint64_t scan_id = 0;
  std::uint64_t files_scanned = 0;
  std::uint64_t total_files = 0;
  std::string current_path;
  std::uint64_t threats_so_far = 0;
  std::uint64_t elapsed_ms = 0;
  // The bytes of the files done and of all collected files: the files go largest first, so the
  // time left follows the bytes, not the file count.
  std::uint64_t bytes_scanned = 0;
  std::uint64_t total_bytes = 0;

  Json to_json() const;  // keys in field order
};

// Monotonic time for elapsed times and the progress throttle; tests step it by hand. Called from
// every worker, so implementations must be thread-safe.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::nanoseconds now() const = 0;
};

// std::chrono::steady_clock.
const MonotonicClock& steady_time();

// Decides which worker may send the next progress event: the first to ask once `interval` has
// passed since the last one that was let through. Lock-free.
class ProgressThrottle {
 public:
  ProgressThrottle(std::chrono::nanoseconds start, std::chrono::nanoseconds interval)
      : last_(start.count()), interval_(interval.count()) {}

  // True for exactly one caller per interval; that caller's `now` starts the next interval.
  bool claim(std::chrono::nanoseconds now);
  // The `now` of the last claim let through (the start while there was none).
  std::chrono::nanoseconds last() const;

 private:
  std::atomic<std::int64_t> last_;
  std::int64_t interval_;
};

// What a job uses from outside, each replaceable for tests and the bench. Empty members take the
// program's own: signatures::current_db, yara::compiled_rules, platform::full_scan_roots,
// steady_time(), system_clock().
struct ScanJobEnv {
  std::function<std::shared_ptr<const signatures::SignatureDb>()> signature_db;
  std::function<const yara::RuleSet*()> rules;
  std::function<std::vector<std::filesystem::path>()> full_scan_roots;
  const MonotonicClock* clock = nullptr;
  const Clock* wall_clock = nullptr;
};

// While the files are listed, a "scan-progress" at most every kProgressInterval tells the files
// listed so far as total_files, with files_scanned 0 and current_path empty.

// Clears the cancel flag, takes the next id, starts the job's thread and returns the id without
// waiting. Throws Error("failed to spawn thread: ...") when the thread cannot be started; the id is
// then used up.
std::uint64_t start_scan_job(std::string kind, std::shared_ptr<AppHandle> app, ScanJobEnv env = {});

// The job thread's body: every step from collecting to "scan-complete". Never throws: a failure
// is reported through the panic hook and sent as "scan-error" with its text.
void run_scan_job(AppHandle& app, const std::shared_ptr<ScanState>& state, std::uint64_t id,
                  const std::string& kind, const ScanJobEnv& env = {});

// The roots of a job kind ("full", "quick", "smart", anything else a path) that exist, and the
// root_path text the result and the history carry.
struct JobRoots {
  std::vector<std::filesystem::path> roots;
  std::string root_path;
};
JobRoots job_roots(const std::string& kind, const ScanJobEnv& env = {});

// How a job collects its files.
struct CollectOptions {
  bool smart = false;               // leave out files the last full scan covered
  std::int64_t last_full_scan = 0;  // Unix seconds, for smart
  // Left out: files (and folders with their trees) excluded by path, through the real path or the
  // path under the root as given, and files excluded by extension.
  Exclusions exclusions;
  // The engine the job scans with: a smart scan trusts only cache rows it made.
  scanner::EngineIdentity engine;
};

// Walks each root in order from its real path (platform::resolve_root; links inside the tree not
// followed; the folders listed on the worker pool, scanner::list_files) and keeps the regular
// files of at most kMaxJobFileSize bytes, by their real bytes, in walk order. Stops listing once
// `cancel` is set.
// The folders that could not be listed are counted into `*unlisted` when it is given, the files
// left out for their size into `*too_large` (and named in `*left_out`, scanner::note_left_out).
// `listing`, when given, follows the listing of every root.
scanner::FileList collect_job_files(std::span<const std::filesystem::path> roots,
                                    const CollectOptions& options, const std::atomic<bool>& cancel,
                                    std::uint64_t* unlisted = nullptr,
                                    std::uint64_t* too_large = nullptr,
                                    scanner::ListingCounter* listing = nullptr,
                                    std::vector<scanner::LeftOutFile>* left_out = nullptr);

// The bytes a job reads of these files.
std::uint64_t job_bytes(const scanner::FileList& files);

// What the workers of one job share while scanning. Made when scanning starts, which also starts
// the first progress interval.
struct JobProgress {
  JobProgress(AppHandle& app_, std::uint64_t scan_id_, std::uint64_t total_files_,
              const MonotonicClock& clock_, std::chrono::nanoseconds started_)
      : app(app_),
        scan_id(scan_id_),
        total_files(total_files_),
        clock(clock_),
        started(started_),
        throttle(clock_.now(), kProgressInterval) {}

  AppHandle& app;
  const std::uint64_t scan_id;
  const std::uint64_t total_files;
  const MonotonicClock& clock;
  const std::chrono::nanoseconds started;
  std::atomic<std::uint64_t> files_scanned{0};
  std::atomic<std::uint64_t> bytes_scanned{0};
  std::uint64_t total_bytes = 0;  // set before the workers start
  // Files with at least one hit.
  std::atomic<std::uint64_t> threats{0};
  // Files counted in files_scanned that could not be opened or read, or not fully scanned.
  std::atomic<std::uint64_t> files_unreadable{0};
  // The job's files (set before the workers start) and the one most recently started by any
  // worker; its text is made only for an event.
  const scanner::FileList* files = nullptr;
  std::atomic<std::size_t> current{kNoFile};
  ProgressThrottle throttle;

  static constexpr std::size_t kNoFile = static_cast<std::size_t>(-1);
  std::uint64_t elapsed_ms() const;
  // Sends "scan-progress" with these counts and the current file.
  void send(std::uint64_t done, std::uint64_t bytes_done) noexcept;
  // Sends one when none went out for kHeartbeatInterval by `clock` (and the throttle lets it);
  // answers whether it did.
  bool beat() noexcept;
};

// Calls JobProgress::beat a few times a second on a thread of its own while it lives, so events
// go on while one large file is read. Without a thread to spare, nothing.
class Heartbeat {
 public:
  explicit Heartbeat(JobProgress& progress);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

// Runs every file through the per-file pipeline on the worker pool, largest first, starting no
// file once `cancel` is set (those and the ones it stopped are not counted); files not judged
// whole (unreadable, not fully scanned) count without a clean verdict, in files_unreadable.
// Sends throttled "scan-progress" events. Returns the hits in file order and every file's
// standing.
scanner::FilesScan scan_files_with_progress(const scanner::FileList& files,
                                            const signatures::SignatureDb& db,
                                            const yara::RuleSet* rules,
                                            const std::atomic<bool>& cancel, JobProgress& progress);

// Sends "scan-progress"; a failure of the event channel is ignored.
void emit_scan_progress(AppHandle& app, const ScanProgress& progress) noexcept;

// "999ms", "1.5s", "1m 1s".
std::string duration_text(std::uint64_t ms);

// How much of its scope a finished scan covered: all of it, stopped by cancel, or finished but
// with files left out (too large, unreadable, not fully scanned) or folders it could not list.
enum class ScanOutcome : std::uint8_t { Complete, Cancelled, Partial };
ScanOutcome scan_outcome(const scanner::ScanResult& result);
std::string_view scan_outcome_text(ScanOutcome outcome);  // "complete", "cancelled", "partial"

// The "scan_complete" alert's texts. The title and message say a cancelled or partial scan as
// such, with the counts; `total_files` is what the job collected. The one-argument forms are the
// complete scan's.
std::string alert_title(std::size_t threats);
std::string alert_title(const scanner::ScanResult& result);
std::string alert_message(const scanner::ScanResult& result);
std::string alert_message(const scanner::ScanResult& result, std::uint64_t total_files);
Json alert_metadata(const scanner::ScanResult& result);
Json alert_metadata(const scanner::ScanResult& result, std::uint64_t total_files);

}  // namespace korvanel::api
