#include "api/scan_jobs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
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
#include "scanner/lane_hasher.h"
#include "scanner/scan_pipeline.h"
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

scanner::ThreatHit job_hit(std::string_view path_bytes, std::string hash,
                           const signatures::SignatureEntry& entry, bool padded_eicar) {
  scanner::ThreatHit hit{
      text::lossy_utf8(path_bytes),
      entry.name,
      entry.severity,
      std::move(hash),
      "hash",
      padded_eicar ? fmt::format("Test string of signature {} followed by white space", entry.name)
                   : fmt::format("SHA-256 matched signature {}", entry.name)};
  if (!text::is_valid_utf8(path_bytes)) hit.path_bytes = std::string(path_bytes);
  return hit;
}

// The files the lanes of one job may hold open: half the handles this process has left, less one
// for each worker's file hashed alone, and never more than the hashers' own default. The rest is
// the program's (the window, the stores, the watchers, the local API).
std::size_t lane_budget(std::size_t workers) {
  const std::uint64_t half = platform::open_file_room() / 2;
  if (half <= workers) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(half - workers, scanner::LaneHasher::OpenFiles::kDefault));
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
  ProgressThrottle listing_throttle(started, kProgressInterval);
  scanner::ListingCounter listing;
  listing.on_folder = [&](std::uint64_t found) {
    if (listing_throttle.claim(clock.now())) {
      emit_scan_progress(app, {id, 0, found, "", 0, elapsed()});
    }
  };
  const scanner::FileList files =
      collect_job_files(roots.roots, options, state.cancel, &unlisted, &too_large, &listing);

  const std::uint64_t total_bytes = job_bytes(files);
  emit_scan_progress(app, {id, 0, files.size(), "", 0, elapsed(), 0, total_bytes});

  JobProgress progress(app, id, files.size(), clock, started);
  progress.exclusions = &options.exclusions;

  std::vector<scanner::ThreatHit> hits =
      scan_files_with_progress(files, *db, state.cancel, progress);

  const std::uint64_t scanned = progress.files_scanned.load();
  emit_scan_progress(app, {id, scanned, files.size(), "", hits.size(), progress.elapsed_ms(),
                           progress.bytes_scanned.load(), total_bytes});

  scanner::ScanResult result;
  result.path = roots.root_path;
  result.threats = std::move(hits);
  result.files_scanned = scanned;
  result.duration_ms = progress.elapsed_ms();
  // The flag is read once both the listing and the hashing have stopped: set by then, either may
  // have left files out.
  result.cancelled = state.cancel.load();
  result.files_unreadable = progress.files_unreadable.load();
  result.folders_unreadable = unlisted;
  result.files_too_large = too_large;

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
  if (!result.threats.empty()) {
    const std::string severity = scanner::highest_severity(result.threats).value_or("");
    if (const auto failed =
            alerts::record_alert(app, "scan_complete", severity, alert_title(result.threats.size()),
                                 alert_message(result), alert_metadata(result))) {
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
                                    scanner::ListingCounter* listing) {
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
  const auto decide = [&](std::size_t i) {
    const std::optional<platform::FileMeta>& meta = metadata[i];
    // Gone, or replaced by something other than a file since it was listed.
    if (!meta || meta->kind != platform::EntryKind::Regular) return;
    if (meta->size > kMaxJobFileSize) {
      oversized.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (options.smart) {
      const std::int64_t mtime_ns = cache_mtime(*meta);
      const std::int64_t mtime_secs = mtime_ns / 1'000'000'000;
      if (mtime_secs > 0 && mtime_secs <= options.last_full_scan &&
          scanner::has_clean_cache_row(listed.path(i), mtime_ns,
                                       static_cast<std::int64_t>(meta->size))) {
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

std::vector<scanner::ThreatHit> scan_files_with_progress(const scanner::FileList& files,
                                                         const signatures::SignatureDb& db,
                                                         const std::atomic<bool>& cancel,
                                                         JobProgress& progress) {
  std::mutex found_mutex;
  std::vector<std::pair<std::size_t, scanner::ThreatHit>> found;  // guarded by found_mutex

  const std::vector<std::size_t> order = scanner::largest_first(files);
  const auto job_size = [&](std::size_t index) {
    return std::min(files.collected_size(index), kMaxJobFileSize);
  };
  const std::uint64_t total_bytes = job_bytes(files);
  progress.total_bytes = total_bytes;
  const std::size_t hashers = std::min(scanner::worker_count(), order.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes_left{total_bytes};  // of the files not handed out yet
  const auto next_file = [&]() -> std::optional<scanner::LaneHasher::File> {
    const std::size_t position = next.fetch_add(1, std::memory_order_relaxed);
    if (position >= order.size()) return std::nullopt;
    const std::size_t index = order[position];
    const std::uint64_t size = job_size(index);
    const std::uint64_t left = bytes_left.fetch_sub(size, std::memory_order_relaxed) - size;
    return scanner::LaneHasher::File{index, files[index], size,
                                     !scanner::LaneHasher::fits_a_lane(size, left, hashers)};
  };
  const auto file_done = [&](std::size_t index, const std::optional<scanner::Sha256Digest>& digest,
                             std::span<const std::uint8_t> whole) {
    std::optional<signatures::SignatureEntry> entry;
    std::string hash;
    bool padded_eicar = false;
    if (digest) {
      try {
        hash = scanner::digest_hex(*digest);
        entry = signatures::lookup(db, hash);
        // The test file with white space after its string has a digest of its own; it is found
        // as the bare string's signature, by the bytes the hasher read.
        if (!entry && signatures::is_eicar_with_white_space(whole)) {
          entry = db.lookup(signatures::kEicarSha256);
          padded_eicar = entry.has_value();
        }
        // Excluded by its digest: the user has said this file is no threat.
        if (entry && progress.exclusions != nullptr && !progress.exclusions->hashes.empty() &&
            exclusions::matches(*progress.exclusions, files[index], std::string_view(hash))) {
          entry.reset();
        }
      } catch (const std::exception&) {
        // Out of memory: counted below, without a hit.
      }
    }
    const std::uint64_t done = progress.files_scanned.fetch_add(1) + 1;
    const std::uint64_t bytes_done =
        progress.bytes_scanned.fetch_add(job_size(index), std::memory_order_relaxed) +
        job_size(index);
    if (!digest) progress.files_unreadable.fetch_add(1);
    if (entry) {
      progress.threats.fetch_add(1);
      try {
        scanner::ThreatHit hit = job_hit(files[index], std::move(hash), *entry, padded_eicar);
        const std::lock_guard lock(found_mutex);
        found.emplace_back(index, std::move(hit));
      } catch (...) {
        // Out of memory while keeping a hit: it is lost, the job goes on.
      }
    }
    progress.current.store(index, std::memory_order_relaxed);

    if (!progress.throttle.claim(progress.clock.now())) return;
    try {
      const std::size_t current = progress.current.load(std::memory_order_relaxed);
      ScanProgress event{progress.scan_id,
                         done,
                         progress.total_files,
                         text::lossy_utf8(files[current]),
                         progress.threats.load(),
                         progress.elapsed_ms(),
                         bytes_done,
                         progress.total_bytes};
      emit_scan_progress(progress.app, event);
    } catch (...) {
      // Out of memory while forming the event: this one is skipped.
    }
  };
  // Each worker hashes up to sixteen files side by side, taking the largest first.
  scanner::LaneHasher::OpenFiles open_files(lane_budget(hashers));
  scanner::on_each_worker(order.size(), [&] {
    try {
      scanner::LaneHasher hasher(open_files);
      hasher.run(next_file, file_done, cancel);
    } catch (...) {
      // Out of memory for the hasher's buffers: the other workers take the files.
    }
  });

  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<scanner::ThreatHit> hits;
  hits.reserve(found.size());
  for (auto& [index, hit] : found) hits.push_back(std::move(hit));
  return hits;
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

std::string alert_title(std::size_t threats) {
  return fmt::format("Scan complete \u2014 {} threat{} found", threats, threats == 1 ? "" : "s");
}

std::string alert_message(const scanner::ScanResult& result) {
  std::string listed;
  const std::size_t count = std::min(result.threats.size(), kAlertListedThreats);
  for (std::size_t i = 0; i < count; ++i) {
    const scanner::ThreatHit& hit = result.threats[i];
    if (i > 0) listed += "; ";
    listed += fmt::format("{} ({}) \u2014 {}", hit.signature_name, hit.severity, hit.path);
  }
  return fmt::format("Scanned {} files in {}. {}", result.files_scanned,
                     duration_text(result.duration_ms), listed);
}

Json alert_metadata(const scanner::ScanResult& result) {
  Json out = Json::object();
  out["scan_path"] = result.path;
  out["files_scanned"] = result.files_scanned;
  out["duration_ms"] = result.duration_ms;
  out["threats"] = scanner::to_json(std::span<const scanner::ThreatHit>(result.threats));
  return out;
}

}  // namespace korvanel::api
