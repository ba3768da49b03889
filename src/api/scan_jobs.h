// Scan jobs: numbered background scans (quick, full, smart or one folder) that hash every file of
// at most 250 MiB under their roots, look each digest up in the signature database, report their
// progress as "scan-progress" events, and at the end record a history row, raise one
// "scan_complete" alert when they found threats and send "scan-complete" with the result.
//
// A job checks signatures only: no YARA, no PE layers, no scan-cache writes (a smart scan reads
// the cache to leave out files the last full scan covered). The EICAR test file with white space
// after its string, which its definition allows, is found as the bare string's signature, from
// the bytes of files of at most 128 bytes the hasher read anyway. It skips what the user excluded, as
// the per-file pipeline does: excluded paths (a folder's whole tree) and extensions are not
// listed, and a file whose digest is excluded is no threat. Each job runs on a thread
// of its own and hashes on the process-wide worker pool, each worker up to sixteen files side by
// side (scanner::LaneHasher), the largest files first. Workers share atomic counters and a
// lock-free progress throttle; at most one "scan-progress" goes out per 100 ms however many
// workers finish files, and no lock is held while a file is read. One cancel flag (SCAN_STATE)
// serves every job; starting a job clears it. A job whose thread fails sends "scan-error" with the
// failure's text instead of "scan-complete", so listeners never stay in "scanning".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "records/exclusions.h"
#include "scanner/file_list.h"
#include "scanner/file_listing.h"
#include "scanner/threat_hit.h"
#include "util/clock.h"
#include "util/json.h"

namespace korvanel::signatures {
class SignatureDb;
}

namespace korvanel::api {

// Jobs leave larger files out.
inline constexpr std::uint64_t kMaxJobFileSize = 262'144'000;
// Least time between two progress events while files are hashed.
inline constexpr std::chrono::milliseconds kProgressInterval{100};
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

 private:
  std::atomic<std::int64_t> last_;
  std::int64_t interval_;
};

// What a job uses from outside, each replaceable for tests and the bench. Empty members take the
// program's own: signatures::current_db, platform::full_scan_roots, steady_time(), system_clock().
struct ScanJobEnv {
  std::function<std::shared_ptr<const signatures::SignatureDb>()> signature_db;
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
};

// Walks each root in order from its real path (platform::resolve_root; links inside the tree not
// followed; the folders listed on the worker pool, scanner::list_files) and keeps the regular
// files of at most kMaxJobFileSize bytes, by their real bytes, in walk order. Stops listing once
// `cancel` is set.
// The folders that could not be listed are counted into `*unlisted` when it is given, the files
// left out for their size into `*too_large`. `listing`, when given, follows the listing of every
// root.
scanner::FileList collect_job_files(std::span<const std::filesystem::path> roots,
                                    const CollectOptions& options, const std::atomic<bool>& cancel,
                                    std::uint64_t* unlisted = nullptr,
                                    std::uint64_t* too_large = nullptr,
                                    scanner::ListingCounter* listing = nullptr);

// The bytes a job hashes of these files.
std::uint64_t job_bytes(const scanner::FileList& files);

// What the workers of one job share while hashing. Made when hashing starts, which also starts the
// first progress interval.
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
  std::atomic<std::uint64_t> threats{0};
  // Files counted in files_scanned that could not be opened or read.
  std::atomic<std::uint64_t> files_unreadable{0};
  // A file whose digest these exclude is no threat (set before the workers start; none when
  // null).
  const Exclusions* exclusions = nullptr;
  // The file most recently finished by any worker; its text is made only for an event.
  std::atomic<std::size_t> current{kNoFile};
  ProgressThrottle throttle;

  static constexpr std::size_t kNoFile = static_cast<std::size_t>(-1);
  std::uint64_t elapsed_ms() const;
};

// Hashes every file on the worker pool, largest first, skipping (and not counting) files once
// `cancel` is set; unreadable files count without a hit, and in files_unreadable. Sends throttled
// "scan-progress" events. Returns the hits in file order.
std::vector<scanner::ThreatHit> scan_files_with_progress(const scanner::FileList& files,
                                                         const signatures::SignatureDb& db,
                                                         const std::atomic<bool>& cancel,
                                                         JobProgress& progress);

// Sends "scan-progress"; a failure of the event channel is ignored.
void emit_scan_progress(AppHandle& app, const ScanProgress& progress) noexcept;

// "999ms", "1.5s", "1m 1s".
std::string duration_text(std::uint64_t ms);

// The "scan_complete" alert's texts.
std::string alert_title(std::size_t threats);
std::string alert_message(const scanner::ScanResult& result);
Json alert_metadata(const scanner::ScanResult& result);

}  // namespace korvanel::api
