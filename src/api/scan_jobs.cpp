#include "api/scan_jobs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "panic_hook.h"
#include "platform/dir_walker.h"
#include "platform/file_metadata.h"
#include "platform/filesystems.h"
#include "platform/process_limits.h"
#include "platform/user_dirs.h"
#include "records/alerts.h"
#include "records/db.h"
#include "records/history.h"
#include "records/settings.h"
#include "scanner/file_hash.h"
#include "scanner/file_listing.h"
#include "scanner/scan_pipeline.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"
#include "util/error.h"
#include "util/text.h"
#include "util/thread.h"

namespace korvanel::api {
namespace {

using std::chrono::nanoseconds;

class SteadyTime final : public MonotonicClock {
 public:
  nanoseconds now() const override {
    return std::chrono::duration_cast<nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
};

std::uint64_t whole_ms(nanoseconds span) {
  return span.count() <= 0 ? 0 : static_cast<std::uint64_t>(span.count() / 1'000'000);
}

void emit_quietly(AppHandle& app, std::string_view event, const Json& payload) noexcept {
  try {
    app.emit(event, payload);
  } catch (...) {
    // The event channel's failure is not the job's: the job goes on.
  }
}

// Only a root that is not there is left out: one that could not be looked at is walked, and the
// walk counts it as a folder it could not read, rather than the scan passing it by in silence.
bool root_exists(const std::filesystem::path& path) { return !platform::is_absent(path); }

std::string join_roots(const std::vector<std::filesystem::path>& roots) {
  std::string out;
  for (const auto& root : roots) {
    if (!out.empty()) out += ", ";
    out += text::path_text(root);
  }
  return out;
}

// A file's last-write time as the cache keys it: nanoseconds since 1970, 0 for earlier times.
std::int64_t cache_mtime(const platform::FileMeta& meta) {
  return std::max<std::int64_t>(0, meta.mtime_ns);
}

// The rules a job scans with: the program's compiled set, or none when the rule engine itself
// failed (the next job tries to build them again), as path scans take them.
const yara::RuleSet* job_rules(const ScanJobEnv& env) {
  if (env.rules) return env.rules();
  try {
    return &yara::compiled_rules();
  } catch (...) {
    return nullptr;
  }
}

void record_full_scan_time(AppHandle& app, const Clock& wall_clock) {
  try {
    const auto now = static_cast<std::int64_t>(wall_clock.unix_secs());
    settings::update_settings(app, [now](Settings& s) { s.last_full_scan = now; });
  } catch (const std::exception& e) {
    db::log_line(fmt::format("settings::save_settings_sync (last_full_scan) failed: {}", e.what()));
  }
}

void run_job_steps(AppHandle& app, const ScanState& state, std::uint64_t id,
                   const std::string& kind, const ScanJobEnv& env) {
  const MonotonicClock& clock = env.clock != nullptr ? *env.clock : steady_time();
  const nanoseconds started = clock.now();
  const std::shared_ptr<const signatures::SignatureDb> db =
      env.signature_db ? env.signature_db() : signatures::current_db();
  if (!db) throw Error("signature database unavailable");
  const yara::RuleSet* rules = job_rules(env);

  const JobRoots roots = job_roots(kind, env);
  CollectOptions options;
  // Start-up may not have read them: read now. When they still cannot be read the job reports
  // what it finds, excluded or not, and nothing is quarantined for it unasked (the automatic
  // quarantine asks for them again).
  try {
    exclusions::ensure_loaded(app);
  } catch (const std::exception& e) {
    db::log_line(fmt::format("scan_jobs: the exclusions could not be read: {}", e.what()));
  }
  options.exclusions = EXCLUSIONS_CACHE.snapshot();
  options.engine = scanner::engine_identity(*db, rules);
  if (kind == "smart") {
    options.smart = true;
    try {
      options.last_full_scan = settings::load_settings(app).last_full_scan;
    } catch (const std::exception& e) {
      // No known last full scan: the smart scan looks at everything, never at less.
      db::log_line(fmt::format("scan_jobs: settings could not be read: {}", e.what()));
    }
  }
  const auto elapsed = [&] { return whole_ms(clock.now() - started); };
  // A listing of a whole system takes many seconds: what it has found so far is told meanwhile
  // (from the folders' listing threads), so the window, the tray and the scan-in-flight flag know
  // the scan runs before its first file is read.
  std::uint64_t unlisted = 0;
  std::uint64_t too_large = 0;
  std::vector<scanner::LeftOutFile> left_out;
  ProgressThrottle listing_throttle(started, kProgressInterval);
  scanner::ListingCounter listing;
  listing.on_folder = [&](std::uint64_t found) {
    if (listing_throttle.claim(clock.now())) {
      emit_scan_progress(app, {id, 0, found, "", 0, elapsed()});
    }
  };
  const scanner::FileList files = collect_job_files(roots.roots, options, state.cancel, &unlisted,
                                                    &too_large, &listing, &left_out);

  const std::uint64_t total_bytes = job_bytes(files);
  emit_scan_progress(app, {id, 0, files.size(), "", 0, elapsed(), 0, total_bytes});

  JobProgress progress(app, id, files.size(), clock, started);

  scanner::FilesScan scan = scan_files_with_progress(files, *db, rules, state.cancel, progress);

  const std::uint64_t scanned = progress.files_scanned.load();
  emit_scan_progress(app, {id, scanned, files.size(), "", scan.threats.size(),
                           progress.elapsed_ms(), progress.bytes_scanned.load(), total_bytes});

  scanner::ScanResult result;
  result.path = roots.root_path;
  result.threats = std::move(scan.threats);
  result.files_scanned = scanned;
  result.duration_ms = progress.elapsed_ms();
  // The flag is read once both the listing and the scanning have stopped: set by then, either
  // may have left files out.
  result.cancelled = state.cancel.load();
  result.folders_unreadable = unlisted;
  result.files_too_large = too_large;
  result.files_left_out = std::move(left_out);
  scanner::count_standings(files, scan.standings, result);

  // What could not be recorded is told with the result: the scan would otherwise be missing from
  // History or Alerts without a word.
  std::vector<std::string> not_recorded;
  try {
    history::record_scan(result);
  } catch (const std::exception& e) {
    db::log_line(fmt::format("history::record_scan failed: {}", e.what()));
    not_recorded.push_back(fmt::format("the history row could not be written: {}", e.what()));
  }
  // The smart scan leaves out what the last full scan covered: a full scan stopped early covered
  // only part of it.
  if (kind == "full" && !result.cancelled) {
    record_full_scan_time(app, env.wall_clock != nullptr ? *env.wall_clock : system_clock());
  }
  // A complete scan that found nothing needs no alert; a stopped or partial one does, as it is
  // no all-clear.
  if (!result.threats.empty() || scan_outcome(result) != ScanOutcome::Complete) {
    const std::string severity = scanner::highest_severity(result.threats).value_or("Low");
    if (const auto failed = alerts::record_alert(
            app, "scan_complete", severity, alert_title(result),
            alert_message(result, files.size()), alert_metadata(result, files.size()))) {
      not_recorded.push_back(fmt::format("the alert could not be written: {}", *failed));
    }
  }
  if (!not_recorded.empty()) result.record_error = fmt::format("{}", fmt::join(not_recorded, "; "));
  // The job's id after the result's own keys lets each window tell its own scan from a
  // scheduled, tray or boot scan.
  Json payload = scanner::to_json(result);
  payload["scan_id"] = id;
  emit_quietly(app, "scan-complete", payload);
}

}  // namespace

std::atomic<std::uint64_t> SCAN_ID_COUNTER{0};

std::shared_ptr<ScanState> scan_state() {
  static const std::shared_ptr<ScanState> state = std::make_shared<ScanState>();
  return state;
}

Json ScanProgress::to_json() const {
  Json out = Json::object();
  out["scan_id"] = scan_id;
  out["files_scanned"] = files_scanned;
  out["total_files"] = total_files;
  out["current_path"] = current_path;
  out["threats_so_far"] = threats_so_far;
  out["elapsed_ms"] = elapsed_ms;
  out["bytes_scanned"] = bytes_scanned;
  out["total_bytes"] = total_bytes;
  return out;
}

const MonotonicClock& steady_time() {
  static const SteadyTime clock;
  return clock;
}

nanoseconds ProgressThrottle::last() const {
  return nanoseconds(last_.load(std::memory_order_relaxed));
}

bool ProgressThrottle::claim(nanoseconds now) {
  std::int64_t last = last_.load(std::memory_order_relaxed);
  while (now.count() - last >= interval_) {
    if (last_.compare_exchange_weak(last, now.count(), std::memory_order_relaxed)) return true;
  }
  return false;
}

std::uint64_t JobProgress::elapsed_ms() const { return whole_ms(clock.now() - started); }

std::uint64_t start_scan_job(std::string kind, std::shared_ptr<AppHandle> app, ScanJobEnv env) {
  std::shared_ptr<ScanState> state = scan_state();
  state->cancel.exchange(false);
  const std::uint64_t id = SCAN_ID_COUNTER.fetch_add(1) + 1;
  try {
    std::thread thread = spawn_thread(
        "scan-job", [app = std::move(app), state = std::move(state), id, kind = std::move(kind),
                     env = std::move(env)] { run_scan_job(*app, state, id, kind, env); });
    thread.detach();
  } catch (const std::system_error& e) {
    throw Error(fmt::format("failed to spawn thread: {}", e.what()));
  }
  return id;
}

void run_scan_job(AppHandle& app, const std::shared_ptr<ScanState>& state, std::uint64_t id,
                  const std::string& kind, const ScanJobEnv& env) {
  try {
    run_job_steps(app, *state, id, kind, env);
  } catch (...) {
    report_panic(std::current_exception(), std::source_location::current());
    std::string text = "scan job failed";
    try {
      throw;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    emit_quietly(app, "scan-error", Json(text));
  }
}

JobRoots job_roots(const std::string& kind, const ScanJobEnv& env) {
  JobRoots out;
  if (kind == "full") {
    const std::vector<std::filesystem::path> candidates =
        env.full_scan_roots ? env.full_scan_roots() : platform::full_scan_roots();
    for (const auto& root : candidates) {
      if (root_exists(root)) out.roots.push_back(root);
    }
    out.root_path = join_roots(out.roots);
  } else if (kind == "quick" || kind == "smart") {
    for (const auto folder : {platform::UserFolder::Downloads, platform::UserFolder::Desktop,
                              platform::UserFolder::Documents}) {
      const std::optional<std::filesystem::path> path = platform::user_folder(folder);
      if (path && root_exists(*path)) out.roots.push_back(*path);
    }
    out.root_path = (kind == "smart" ? "Smart scan: " : "") + join_roots(out.roots);
  } else {
    out.roots.emplace_back(kind);
    out.root_path = kind;
  }
  return out;
}

scanner::FileList collect_job_files(std::span<const std::filesystem::path> roots,
                                    const CollectOptions& options, const std::atomic<bool>& cancel,
                                    std::uint64_t* unlisted, std::uint64_t* too_large,
                                    scanner::ListingCounter* listing,
                                    std::vector<scanner::LeftOutFile>* left_out) {
  // The walks list names; the files' metadata is read afterwards, on the workers.
  scanner::FileList listed;
  std::vector<std::size_t> starting;  // listed files that are a starting path (links followed)
  // The listing leaves out pseudo file systems, in every kind of job.
  std::uint64_t folders_unlisted = 0;
  platform::FolderSet listed_folders;  // a folder two roots reach is listed once
  const Exclusions& excluded = options.exclusions;
  const bool excludes =
      !excluded.paths.empty() || !excluded.extensions.empty();
  for (const auto& root : roots) {
    // From the root's real path, so that every path the job reports leads to its file with no
    // link on the way: the quarantine reaches a file only by such a path.
    const platform::ResolvedRoot resolved = platform::resolve_root(root);
    // The user's entries may name a file by the root they chose, through its link.
    const scanner::ListingFilter leave_out = [&](const platform::WalkEntry& entry) {
      const std::string_view path = entry.path();
      if (exclusions::matches(excluded, path, std::nullopt)) return true;
      const std::optional<std::string> configured = resolved.as_configured(path);
      return configured && exclusions::matches(excluded, *configured, std::nullopt);
    };
    folders_unlisted += scanner::list_files(resolved.real, cancel, listed, starting,
                                            listed_folders, listing,
                                            excludes ? &leave_out : nullptr);
  }
  if (unlisted != nullptr) *unlisted = folders_unlisted;
  std::vector<std::optional<platform::FileMeta>> metadata = scanner::listed_metadata(listed);
  for (const std::size_t i : starting) metadata[i] = platform::file_metadata(listed.path(i));

  std::vector<char> keep(listed.size(), 0);
  std::atomic<std::uint64_t> oversized{0};
  std::mutex left_out_mutex;  // the smart scan decides on the workers
  const auto decide = [&](std::size_t i) {
    const std::optional<platform::FileMeta>& meta = metadata[i];
    // Gone, or replaced by something other than a file since it was listed.
    if (!meta || meta->kind != platform::EntryKind::Regular) return;
    if (meta->size > kMaxJobFileSize) {
      oversized.fetch_add(1, std::memory_order_relaxed);
      if (left_out != nullptr) {
        const std::lock_guard lock(left_out_mutex);
        scanner::note_left_out(
            *left_out, {text::lossy_utf8(listed[i]), meta->size, scanner::LeftOutReason::TooLarge});
      }
      return;
    }
    if (options.smart) {
      const std::int64_t mtime_ns = cache_mtime(*meta);
      const std::int64_t mtime_secs = mtime_ns / 1'000'000'000;
      if (mtime_secs > 0 && mtime_secs <= options.last_full_scan &&
          scanner::has_clean_cache_row(listed.path(i), mtime_ns,
                                       static_cast<std::int64_t>(meta->size), options.engine)) {
        return;
      }
    }
    keep[i] = 1;
  };
  if (options.smart) {
    // A cache lookup per file: on the workers too.
    scanner::for_each_file(listed.size(), [&](std::size_t i, scanner::ChunkBuffer&) { decide(i); });
  } else {
    for (std::size_t i = 0; i < listed.size(); ++i) decide(i);
  }
  listed.retain(keep, [&](std::size_t i) { return metadata[i]->size; });
  if (too_large != nullptr) *too_large = oversized.load();
  return listed;
}

std::uint64_t job_bytes(const scanner::FileList& files) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    total += std::min(files.collected_size(i), kMaxJobFileSize);
  }
  return total;
}

scanner::FilesScan scan_files_with_progress(const scanner::FileList& files,
                                            const signatures::SignatureDb& db,
                                            const yara::RuleSet* rules,
                                            const std::atomic<bool>& cancel,
                                            JobProgress& progress) {
  const auto job_size = [&](std::size_t index) {
    return std::min(files.collected_size(index), kMaxJobFileSize);
  };
  progress.files = &files;
  progress.total_bytes = job_bytes(files);
  scanner::FileFollow follow;
  // Named as soon as a worker starts it, so a large file being read is the one shown.
  follow.started = [&](std::size_t index) { progress.file_started(index); };
  follow.finished = [&](std::size_t index, const scanner::FileOutcome& outcome) {
    // A file the cancel stopped is neither clean nor counted: the job's result says cancelled.
    if (outcome.standing == scanner::FileStanding::Cancelled) return;
    const std::uint64_t done = progress.files_scanned.fetch_add(1) + 1;
    const std::uint64_t bytes_done =
        progress.bytes_scanned.fetch_add(job_size(index), std::memory_order_relaxed) +
        job_size(index);
    if (outcome.standing == scanner::FileStanding::Unreadable ||
        outcome.standing == scanner::FileStanding::NotFullyScanned) {
      progress.files_unreadable.fetch_add(1);
    }
    if (!outcome.hits.empty()) progress.threats.fetch_add(1);
    if (!progress.throttle.claim(progress.clock.now())) return;
    progress.send(done, bytes_done);
  };
  // While one large file is read no file finishes: a beat a second tells the window the job
  // still runs and which file it reads.
  const Heartbeat beat(progress);
  return scanner::scan_files_followed(files, db, rules, cancel, &follow);
}

void JobProgress::file_started(std::size_t index) noexcept {
  current.store(index, std::memory_order_relaxed);
}

void JobProgress::send(std::uint64_t done, std::uint64_t bytes_done) noexcept {
  try {
    const std::size_t index = current.load(std::memory_order_relaxed);
    ScanProgress event{scan_id,
                       done,
                       total_files,
                       files != nullptr && index < files->size() ? text::lossy_utf8((*files)[index])
                                                                 : std::string(),
                       threats.load(),
                       elapsed_ms(),
                       bytes_done,
                       total_bytes};
    emit_scan_progress(app, event);
  } catch (...) {
    // Out of memory while forming the event: this one is skipped.
  }
}

bool JobProgress::beat() noexcept {
  const nanoseconds now = clock.now();
  if (now - throttle.last() < kHeartbeatInterval || !throttle.claim(now)) return false;
  send(files_scanned.load(), bytes_scanned.load(std::memory_order_relaxed));
  return true;
}

Heartbeat::Heartbeat(JobProgress& progress) {
  try {
    thread_ = spawn_thread("scan-beat", [this, &progress] {
      std::unique_lock lock(mutex_);
      // Woken a few times a beat, so a beat is late by a fraction of one at most; the job's own
      // clock decides whether one is due.
      while (!stop_) {
        wake_.wait_for(lock, kHeartbeatInterval / 4);
        if (stop_) break;
        lock.unlock();
        progress.beat();
        lock.lock();
      }
    });
  } catch (...) {
    // No thread to spare: the job goes on with the events its files send.
  }
}

Heartbeat::~Heartbeat() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void emit_scan_progress(AppHandle& app, const ScanProgress& progress) noexcept {
  try {
    emit_quietly(app, "scan-progress", progress.to_json());
  } catch (...) {
    // Out of memory while forming the payload.
  }
}

std::string duration_text(std::uint64_t ms) {
  if (ms < 1'000) return fmt::format("{}ms", ms);
  if (ms < 60'000) return fmt::format("{:.1f}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}m {}s", ms / 60'000, (ms / 1'000) % 60);
}

ScanOutcome scan_outcome(const scanner::ScanResult& result) {
  if (result.cancelled) return ScanOutcome::Cancelled;
  if (result.files_too_large > 0 || result.files_unreadable > 0 || result.folders_unreadable > 0) {
    return ScanOutcome::Partial;
  }
  return ScanOutcome::Complete;
}

std::string_view scan_outcome_text(ScanOutcome outcome) {
  switch (outcome) {
    case ScanOutcome::Cancelled:
      return "cancelled";
    case ScanOutcome::Partial:
      return "partial";
    case ScanOutcome::Complete:
      break;
  }
  return "complete";
}

std::uint64_t files_left_out_count(const scanner::ScanResult& result) {
  return result.files_too_large + result.files_unreadable;
}

std::string alert_title(std::size_t threats) {
  return fmt::format("Scan complete \u2014 {} threat{} found", threats, threats == 1 ? "" : "s");
}

std::string alert_title(const scanner::ScanResult& result) {
  const std::size_t threats = result.threats.size();
  const std::string_view plural = threats == 1 ? "" : "s";
  switch (scan_outcome(result)) {
    case ScanOutcome::Cancelled:
      return fmt::format("Scan cancelled \u2014 {} threat{} found", threats, plural);
    case ScanOutcome::Partial:
      return fmt::format("Scan partial \u2014 {} threat{} found", threats, plural);
    case ScanOutcome::Complete:
      break;
  }
  return alert_title(threats);
}

namespace {

std::string listed_threats(const scanner::ScanResult& result) {
  std::string listed;
  const std::size_t count = std::min(result.threats.size(), kAlertListedThreats);
  for (std::size_t i = 0; i < count; ++i) {
    const scanner::ThreatHit& hit = result.threats[i];
    if (i > 0) listed += "; ";
    listed += fmt::format("{} ({}) \u2014 {}", hit.signature_name, hit.severity, hit.path);
  }
  return listed;
}

}  // namespace

std::string alert_message(const scanner::ScanResult& result) {
  return fmt::format("Scanned {} files in {}. {}", result.files_scanned,
                     duration_text(result.duration_ms), listed_threats(result));
}

std::string alert_message(const scanner::ScanResult& result, std::uint64_t total_files) {
  const std::string listed = listed_threats(result);
  const auto with_threats = [&](std::string text) {
    return listed.empty() ? text : fmt::format("{} {}", text, listed);
  };
  switch (scan_outcome(result)) {
    case ScanOutcome::Cancelled:
      return with_threats(
          fmt::format("Cancelled after {} of {} files.", result.files_scanned, total_files));
    case ScanOutcome::Partial: {
      const std::uint64_t left = files_left_out_count(result);
      std::string text = fmt::format("Scanned {} files in {}.", result.files_scanned,
                                     duration_text(result.duration_ms));
      if (left > 0) {
        text += fmt::format(" {} file{} left out.", left, left == 1 ? " was" : "s were");
      }
      if (result.folders_unreadable > 0) {
        text += fmt::format(" {} folder{} could not be read.", result.folders_unreadable,
                            result.folders_unreadable == 1 ? "" : "s");
      }
      return with_threats(std::move(text));
    }
    case ScanOutcome::Complete:
      break;
  }
  return alert_message(result);
}

Json alert_metadata(const scanner::ScanResult& result) {
  return alert_metadata(result, result.files_scanned);
}

Json alert_metadata(const scanner::ScanResult& result, std::uint64_t total_files) {
  Json out = Json::object();
  out["scan_path"] = result.path;
  out["files_scanned"] = result.files_scanned;
  out["duration_ms"] = result.duration_ms;
  out["threats"] = scanner::to_json(std::span<const scanner::ThreatHit>(result.threats));
  out["outcome"] = std::string(scan_outcome_text(scan_outcome(result)));
  out["total_files"] = total_files;
  out["files_left_out"] = files_left_out_count(result);
  out["threats_found"] = result.threats.size();
  return out;
}

}  // namespace korvanel::api
