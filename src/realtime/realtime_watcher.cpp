#include "realtime/realtime_watcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "notification_texts.h"
#include "paths.h"
#include "platform/dir_walker.h"
#include "platform/file_open.h"
#include "platform/private_files.h"
#include "quarantine/quarantine_store.h"
#include "realtime/folder_set.h"
#include "realtime/ransomware_watcher.h"
#include "records/alerts.h"
#include "records/db.h"
#include "records/exclusions.h"
#include "records/history.h"
#include "scan_in_flight.h"
#include "scanner/scan_pipeline.h"
#include "scanner/severity.h"
#include "util/text.h"
#include "util/thread.h"

namespace korvanel::realtime {
namespace {

constexpr std::chrono::seconds kDuplicateWindow{5};
constexpr std::chrono::seconds kDuplicateMemory{300};

// One write, so a line from another thread cannot land inside it, and one line whatever the
// names it carries hold.
void stderr_line(std::string_view line) { db::log_line(line); }

std::string_view action_text(HitAction action, bool quarantined) {
  if (quarantined) return "quarantined";
  return action == HitAction::Prompt ? "prompted" : "logged";
}

bool is_change(platform::WatchEventKind kind) {
  return kind == platform::WatchEventKind::Created || kind == platform::WatchEventKind::Modified;
}

}  // namespace

HitAction action_for(AutoQuarantinePolicy policy, std::string_view severity) {
  const std::string s = text::unicode_lower(severity);
  switch (policy) {
    case AutoQuarantinePolicy::Off:
      return HitAction::LogOnly;
    case AutoQuarantinePolicy::HighCritical:
      return s == "critical" || s == "high" ? HitAction::Quarantine : HitAction::LogOnly;
    case AutoQuarantinePolicy::BySeverity:
      if (s == "critical") return HitAction::Quarantine;
      return s == "high" ? HitAction::Prompt : HitAction::LogOnly;
    case AutoQuarantinePolicy::Aggressive:
      return s == "critical" || s == "high" || s == "medium" || s == "suspicious"
                 ? HitAction::Quarantine
                 : HitAction::LogOnly;
  }
  return HitAction::LogOnly;
}

const scanner::ThreatHit& strongest_hit(std::span<const scanner::ThreatHit> hits) {
  const scanner::ThreatHit* best = &hits.front();
  for (const scanner::ThreatHit& hit : hits.subspan(1)) {
    if (api::severity_rank_value(hit.severity) > api::severity_rank_value(best->severity)) {
      best = &hit;
    }
  }
  return *best;
}

RealtimeWatcher::RealtimeWatcher(WatcherDeps deps, std::vector<platform::ResolvedRoot> watched,
                                 std::set<std::string> own)
    : deps_(std::move(deps)),
      watched_(std::move(watched)),
      queue_(watched_, deps_.max_waiting, std::move(own)) {
  app_data_ = own_folder_prefix(*deps_.app);
  window_start_ = now();
}

RealtimeWatcher::RealtimeWatcher(WatcherDeps deps, const std::vector<std::string>& watched)
    : RealtimeWatcher(std::move(deps), [&] {
        std::vector<platform::ResolvedRoot> roots;
        for (const std::string& folder : watched) roots.push_back({folder, folder});
        return roots;
      }()) {}

SteadyTime RealtimeWatcher::now() const {
  return deps_.now ? deps_.now() : std::chrono::steady_clock::now();
}

void RealtimeWatcher::log(std::string_view line) const {
  if (deps_.log) {
    deps_.log(line);
  } else {
    stderr_line(line);
  }
}

bool RealtimeWatcher::ignored(const std::filesystem::path& path) const {
  // The scan cache and the other stores write here; scanning that would feed itself.
  return app_data_ && path.native().starts_with(*app_data_);
}

bool RealtimeWatcher::excluded(const std::filesystem::path& path) const {
  if (is_excluded(path, std::nullopt)) return true;
  for (const platform::ResolvedRoot& root : watched_) {
    const std::optional<std::string> configured = root.as_configured(path.native());
    if (configured && is_excluded_bytes(*configured, std::nullopt)) return true;
  }
  return false;
}

void RealtimeWatcher::load_exclusions() {
  if (!deps_.app) return;
  const std::optional<std::string> error = exclusions::load_for_reader(*deps_.app);
  if (error && *error != exclusions_error_) {
    log(
        fmt::format("realtime: the exclusions could not be read ({}); changed files are scanned "
                    "as if nothing were excluded, and none is quarantined unasked",
                    *error));
  } else if (!error && !exclusions_error_.empty()) {
    log("realtime: the exclusions are read again and apply");
  }
  exclusions_error_ = error.value_or(std::string());
}

bool RealtimeWatcher::in_burst() const {
  return window_count_ > kBurstLimit && now() - window_start_ <= kBurstWindow;
}

void RealtimeWatcher::handle_event(const platform::WatchEvent& event) {
  queue_event(event);
  while (!in_burst() && scan_next()) {
  }
}

void RealtimeWatcher::queue_event(const platform::WatchEvent& event) {
  deps_.state->events_processed.fetch_add(1);
  const SteadyTime t = now();
  if (t - window_start_ > kBurstWindow) {
    window_start_ = t;
    window_count_ = 1;
    window_logged_ = false;
  } else if (++window_count_ > kBurstLimit && !window_logged_) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - window_start_).count();
    log(fmt::format("realtime: burst throttle engaged ({} events in {}ms)", window_count_, ms));
    window_logged_ = true;
  }
  if (!is_change(event.kind)) return;
  for (const auto& path : event.paths) {
    if (!ignored(path)) queue_.push(path);
  }
}

bool RealtimeWatcher::flush_deferred() {
  bool any = false;
  while (scan_next()) any = true;
  return any;
}

void RealtimeWatcher::catch_up(const std::string& root) {
  if (root.empty()) return;  // no watched folder: nothing to walk
  Walk& walk = walks_[root];
  if (walk.walker && walk.catch_up) {
    walk.again = true;  // what it walked already may have changed again
    return;
  }
  walk.catch_up = true;
  walk.again = false;
  walk.seen.clear();
  walk.walker = std::make_unique<platform::DirWalker>(root);
}

void RealtimeWatcher::catch_up_all() {
  for (const platform::ResolvedRoot& root : watched_) catch_up(root.real);
}

void RealtimeWatcher::poll(const std::vector<std::string>& roots) {
  // A folder watched whole again needs no view of its files any more.
  std::erase_if(polled_, [&](const auto& entry) {
    return std::find(roots.begin(), roots.end(), entry.first) == roots.end();
  });
  for (const std::string& root : roots) {
    if (walks_.count(root) != 0) continue;
    Walk& walk = walks_[root];
    walk.walker = std::make_unique<platform::DirWalker>(root);
  }
}

std::vector<std::string> RealtimeWatcher::catching_up() const {
  std::vector<std::string> folders;
  for (const platform::ResolvedRoot& root : watched_) {
    const auto it = walks_.find(root.real);
    if (it != walks_.end() && it->second.catch_up) folders.push_back(root.configured);
  }
  return folders;
}

std::vector<std::string> RealtimeWatcher::unfinished() const {
  std::vector<std::string> roots;
  for (const platform::ResolvedRoot& root : watched_) {
    if (walks_.count(root.real) != 0 || queue_.waiting_in(root.real) > 0) {
      roots.push_back(root.real);
    }
  }
  return roots;
}

void RealtimeWatcher::feed_walks() {
  // A few batches' worth at a time: the walk goes on as its line empties, so however large the
  // folder, its files never overflow the line they were lost from.
  const std::size_t fill = std::min<std::size_t>(deps_.max_waiting, 4 * kScanBatch);
  for (auto it = walks_.begin(); it != walks_.end();) {
    const std::string& root = it->first;
    Walk& walk = it->second;
    while (walk.walker && queue_.waiting_in(queue_.line_of(root)) < fill) {
      const platform::WalkEntry* entry = walk.walker->next();
      if (entry == nullptr) {
        walk.walker.reset();
        if (!walk.catch_up) polled_[root] = std::move(walk.seen);
        if (walk.again) {
          walk.again = false;
          walk.walker = std::make_unique<platform::DirWalker>(root);
        }
        break;
      }
      if (entry->is_error() || !entry->is_file()) continue;
      std::string path(entry->path());
      if (ignored(path)) continue;
      if (!walk.catch_up) {
        // A poll scans only what is new or changed since the folder's last walk.
        const platform::FileMeta* meta = entry->metadata();
        if (meta == nullptr) continue;
        const auto now_seen = std::make_tuple(meta->inode, meta->size, meta->mtime_ns);
        const auto& before = polled_[root];
        const auto was = before.find(path);
        const bool same = was != before.end() && was->second == now_seen;
        walk.seen.emplace(path, now_seen);
        if (same) continue;
      }
      queue_.push(std::filesystem::path(std::move(path)), true);
    }
    // A catch-up is over once the walk is through and its folder's line has been scanned.
    const bool done = !walk.walker && (!walk.catch_up || queue_.waiting_in(root) == 0);
    it = done ? walks_.erase(it) : std::next(it);
  }
}

std::vector<PathQueue::Entry> RealtimeWatcher::next_batch() {
  static const std::size_t batch = std::max(kScanBatch, 4 * scanner::worker_count());
  std::vector<PathQueue::Entry> entries;
  const bool own = queue_.next_is_own();
  std::uint64_t bytes = 0;
  while (entries.size() < batch && queue_.next_is_own() == own) {
    std::optional<PathQueue::Entry> entry = queue_.pop();
    if (!entry) break;
    if (!own) {
      try {
        const std::optional<platform::FileIdentity> identity = platform::identity_of(entry->path);
        if (identity) bytes += identity->size;
      } catch (const std::exception&) {
        // Its scan says what is wrong with it.
      }
    }
    entries.push_back(std::move(*entry));
    if (!own && bytes >= kSharedBatchBytes) break;
  }
  return entries;
}

bool RealtimeWatcher::scan_next() {
  if (const PathQueue::Lost lost = queue_.take_lost(); lost.count > 0) {
    log(fmt::format(
        "realtime: {} changed files were not queued: their watched folder already had {} "
        "waiting; it is walked again so that none goes unscanned",
        lost.count, deps_.max_waiting));
    for (const std::string& line : lost.lines) catch_up(line);
  }
  feed_walks();
  std::vector<PathQueue::Entry> entries = next_batch();
  if (entries.empty()) {
    // A finished catch-up leaves the list once its line is empty.
    if (!walks_.empty()) feed_walks();
    return !walks_.empty() && std::any_of(walks_.begin(), walks_.end(),
                                          [](const auto& w) { return w.second.walker != nullptr; });
  }
  const bool together = entries.size() > 1;
  load_exclusions();
  std::erase_if(entries, [&](const PathQueue::Entry& entry) {
    return (deps_.is_own_file && deps_.is_own_file(entry.path.native())) || excluded(entry.path);
  });
  const std::vector<scanner::WatchedFileScan> scans = scan_entries(entries, together);
  std::set<std::filesystem::path> rescanned;  // folders listed again in this turn
  for (std::size_t i = 0; i < entries.size() && i < scans.size(); ++i) {
    if (scans[i].link) {
      met_link(entries[i], *scans[i].link, rescanned);
      continue;
    }
    const scanner::ScanResult& result = scans[i].result;
    if (result.threats.empty() && result.files_unreadable > 0) {
      // Nothing found in part of a file is no verdict on it.
      log(fmt::format("realtime: {} could not be scanned whole; it is not taken for clean",
                      text::path_text(entries[i].path)));
    }
    handle_result(entries[i].path, result);
  }
  return true;
}

std::vector<scanner::WatchedFileScan> RealtimeWatcher::scan_entries(
    const std::vector<PathQueue::Entry>& entries, bool together) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(entries.size());
  for (const PathQueue::Entry& entry : entries) paths.push_back(entry.path);
  if (!deps_.scan && !deps_.scan_together) {
    try {
      return scanner::scan_watched_files(paths, kMaxRealtimeFileSize);
    } catch (const std::exception& e) {
      log(fmt::format("realtime: scan of {} changed files failed: {}", paths.size(), e.what()));
      return {};
    }
  }
  // A stand-in scan reads by name: each file is checked here as the real one opens it.
  std::vector<scanner::WatchedFileScan> scans(paths.size());
  std::vector<std::filesystem::path> reached;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    try {
      const platform::ReadFile file = platform::open_regular_file_without_links(paths[i]);
      if (file.info().size > kMaxRealtimeFileSize) continue;
    } catch (const platform::LinkOnPathError& e) {
      scans[i].link = e.what();
      continue;
    } catch (const std::exception&) {
      continue;
    }
    reached.push_back(paths[i]);
    index.push_back(i);
  }
  try {
    if (deps_.scan_together && (together || !deps_.scan)) {
      std::vector<scanner::ScanResult> results = deps_.scan_together(reached);
      for (std::size_t k = 0; k < index.size() && k < results.size(); ++k) {
        scans[index[k]].result = std::move(results[k]);
      }
    } else {
      scanner::for_each_file(reached.size(), [&](std::size_t k, scanner::ChunkBuffer&) {
        try {
          scans[index[k]].result = deps_.scan(reached[k]);
        } catch (const std::exception& e) {
          log(fmt::format("realtime: scan of {} failed: {}", text::path_text(reached[k]),
                          e.what()));
        }
      });
    }
  } catch (const std::exception& e) {
    log(fmt::format("realtime: scan of {} changed files failed: {}", reached.size(), e.what()));
  }
  return scans;
}

void RealtimeWatcher::met_link(const PathQueue::Entry& entry, const std::string& link,
                               std::set<std::filesystem::path>& rescanned) {
  // The file itself as a link was never a file of the tree: what it names is watched, or not
  // ours to read through someone's link.
  if (link == entry.path.native()) return;
  const std::filesystem::path folder = std::filesystem::path(link).parent_path();
  const bool in_tree = watched_folder_of(watched_, folder.native()).has_value();
  if (entry.rescan || !in_tree) {
    log(fmt::format(
        "realtime: {} no longer leads to a file of the watched folder: {} on its way is a "
        "symbolic link, which is not followed; the file was not scanned",
        text::path_text(entry.path), text::path_text(link)));
    return;
  }
  log(fmt::format(
      "realtime: {} no longer leads to a file of the watched folder: {} on its way is a symbolic "
      "link, which is not followed; scanning {} again",
      text::path_text(entry.path), text::path_text(link), text::path_text(folder)));
  // Every file of a swapped folder meets the same link: the folder is listed once a turn.
  if (!rescanned.insert(folder).second) return;
  // Links below are neither followed nor collected; a folder swapped for one meanwhile only
  // makes its files fail their own link-free open.
  scanner::FileList files;
  try {
    scanner::collect_path_files(folder, files);
  } catch (const std::exception& e) {
    log(fmt::format("realtime: {} could not be scanned again: {}", text::path_text(folder),
                    e.what()));
    return;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::filesystem::path path(files[i]);
    if (!ignored(path)) queue_.push(path, true);
  }
}

void RealtimeWatcher::handle_result(const std::filesystem::path& path,
                                    const scanner::ScanResult& result) {
  if (result.threats.empty()) return;
  Settings settings;
  try {
    settings = deps_.load_settings ? deps_.load_settings() : settings::load_settings(*deps_.app);
    last_settings_ = settings;
  } catch (const std::exception& e) {
    if (!last_settings_) throw;
    log(fmt::format("realtime: settings could not be read, the last ones read apply: {}",
                    e.what()));
    settings = *last_settings_;
  }
  std::string watched_folder;
  if (const auto folder = watched_folder_of(watched_, path.native())) {
    watched_folder = *folder;
  } else if (path.has_parent_path()) {
    watched_folder = text::path_text(path.parent_path());
  }
  // One detection per file, handled by its strongest hit: acting on the first would prompt for a
  // file whose later hit the policy quarantines, and the repeat guard would then skip that hit.
  std::vector<std::vector<scanner::ThreatHit>> files;
  for (const scanner::ThreatHit& hit : result.threats) {
    const auto same = std::find_if(files.begin(), files.end(), [&](const auto& hits) {
      return hits.front().path == hit.path && hits.front().hash == hit.hash &&
             hits.front().path_bytes == hit.path_bytes;
    });
    if (same == files.end()) {
      files.push_back({hit});
    } else {
      same->push_back(hit);
    }
  }
  for (const auto& hits : files) {
    handle_hit(path, strongest_hit(hits), settings, watched_folder, result.duration_ms);
  }
}

void RealtimeWatcher::handle_hit(const std::filesystem::path& path, const scanner::ThreatHit& hit,
                                 const Settings& settings, const std::string& watched_folder,
                                 std::uint64_t duration_ms) {
  const SteadyTime t = now();
  // Keyed on path and hash: a second copy of a threat elsewhere is a detection of its own.
  const std::string key = hit.path + '\n' + hit.hash;
  if (const auto it = recent_hits_.find(key);
      it != recent_hits_.end() && t - it->second < kDuplicateWindow) {
    return;
  }
  recent_hits_[key] = t;
  std::erase_if(recent_hits_,
                [&](const auto& entry) { return t - entry.second >= kDuplicateMemory; });

  deps_.state->threats_blocked.fetch_add(1);
  HitAction action = action_for(settings.auto_quarantine_policy, hit.severity);
  if (action == HitAction::Quarantine && deps_.was_restored &&
      deps_.was_restored(path.native(), hit.hash)) {
    action = HitAction::Prompt;  // the user brought it back on purpose
  }
  bool quarantined = false;
  if (action == HitAction::Quarantine) {
    try {
      if (!deps_.quarantine) throw Error("quarantine unavailable");
      deps_.quarantine(path, hit);
      quarantined = true;
    } catch (const std::exception& e) {
      log(fmt::format("realtime: auto-quarantine of {} failed: {}", hit.path, e.what()));
      action = HitAction::Prompt;  // the user decides instead
    }
  }

  Json payload;
  payload["hit"] = scanner::to_json(hit);
  payload["auto_quarantined"] = quarantined;
  payload["watched_folder"] = watched_folder;
  emit_hit(*deps_.app, "realtime-threat", payload);
  if (action == HitAction::Prompt) emit_hit(*deps_.app, "quarantine-prompt", payload);

  if (settings.notify_on_threat &&
      (!settings.suppress_notifications_during_scan || !SCAN_IN_FLIGHT.load())) {
    const std::string language = notification_texts::language_of(settings);
    show_notification(
        *deps_.app, notification_texts::threat_detected_title(language, hit.signature_name),
        notification_texts::threat_detected_body(language, hit.path, hit.severity, quarantined));
  }

  Json metadata;
  metadata["path"] = hit.path;
  metadata["signature_name"] = hit.signature_name;
  metadata["severity"] = hit.severity;
  metadata["hash"] = hit.hash;
  metadata["watched_folder"] = watched_folder;
  metadata["match_type"] = hit.match_type;
  metadata["description"] = hit.description;
  alerts::record_alert(*deps_.app, "realtime_threat", hit.severity,
                       "Real-time threat: " + hit.signature_name,
                       fmt::format("{} ({})", hit.path, hit.severity), metadata,
                       std::string(action_text(action, quarantined)));

  scanner::ScanResult row;
  row.path = watched_folder;
  row.threats = {hit};
  row.files_scanned = 1;
  row.duration_ms = duration_ms;
  try {
    history::record_scan(row, history::Origin::Realtime);
  } catch (const std::exception& e) {
    log(fmt::format("realtime: history::record_scan failed: {}", e.what()));
  }
}

namespace {

bool wait(const WatcherDeps& deps, std::chrono::milliseconds duration) {
  if (deps.sleep) return deps.sleep(duration);
  std::this_thread::sleep_for(duration);
  return true;
}

void log_line(const WatcherDeps& deps, std::string_view line) {
  if (deps.log) {
    deps.log(line);
  } else {
    stderr_line(line);
  }
}

Settings load(const WatcherDeps& deps) {
  return deps.load_settings ? deps.load_settings() : settings::load_settings(*deps.app);
}

// The settings for a running cycle's check, or nothing when they cannot be read: the watch goes on
// as it is rather than stop or change on a record nobody wrote.
std::optional<Settings> load_for_check(const WatcherDeps& deps) {
  try {
    return load(deps);
  } catch (const std::exception& e) {
    log_line(deps, fmt::format("realtime: settings could not be read: {}", e.what()));
    return std::nullopt;
  }
}

SteadyTime now_of(const WatcherDeps& deps) {
  return deps.now ? deps.now() : std::chrono::steady_clock::now();
}

// One watch cycle; returns when it should be rebuilt or the stop flag is set, with the real paths
// of the folders whose changes were not all scanned yet, which the next cycle catches up on.
std::vector<std::string> run_cycle(const WatcherDeps& deps, const Settings& settings,
                                   const std::vector<std::string>& unfinished) {
  RealtimeState& state = *deps.state;
  std::unique_ptr<platform::FileWatcher> watcher;
  try {
    platform::WatcherOptions options;
    // What the system lost is found by walking the folders again here, fed in as the lines have
    // room, rather than every file reported again into a queue that just overflowed.
    options.rescan_on_overflow = false;
    watcher = std::make_unique<platform::FileWatcher>(options);
  } catch (const std::exception& e) {
    log_line(deps, fmt::format("realtime: failed to construct watcher: {}", e.what()));
    wait(deps, deps.backoff);
    return unfinished;
  }
  FolderSet folders(
      *watcher, settings.realtime_folders,
      "realtime: ", [&](std::string_view line) { log_line(deps, line); }, deps.watch_budget);
  RealtimeWatcher handler(deps, folders.roots(), folders.own());
  handler.remember_settings(settings);
  for (const std::string& root : unfinished) {
    if (std::any_of(folders.roots().begin(), folders.roots().end(),
                    [&](const platform::ResolvedRoot& r) { return r.real == root; })) {
      handler.catch_up(root);
    }
  }
  // The status lists a folder as watched only while all of it is; one it does not fully cover is
  // walked every poll_interval instead, and listed as such.
  std::uint64_t coverage = watcher->coverage_changes();
  std::vector<std::string> incomplete_real;
  const auto show_coverage = [&] {
    coverage = watcher->coverage_changes();
    incomplete_real.clear();
    for (const auto& path : watcher->incomplete()) incomplete_real.push_back(path.native());
    state.watched_folders.replace(folders.fully_watched());
    state.folders_not_watched.replace(folders.not_fully_watched());
    state.folders_polled.replace(folders.not_fully_watched());
    state.folders_missing.replace(folders.missing());
    state.folders_catching_up.replace(handler.catching_up());
  };
  show_coverage();
  handler.poll(incomplete_real);
  SteadyTime last_check = now_of(deps);
  SteadyTime last_poll = last_check;
  if (state.stop) return handler.unfinished();

  bool rebuilt = false;
  const auto unfinished_now = [&] {
    if (!rebuilt) return handler.unfinished();
    std::vector<std::string> roots;
    for (const platform::ResolvedRoot& root : folders.roots()) roots.push_back(root.real);
    return roots;
  };
  const auto received_error = [&](const platform::FileWatcher::Item& item) {
    log_line(deps, "realtime: watcher error: " + item.error);
    if (item.events_lost) handler.catch_up_all();
  };
  // The settings and the folders that appeared are looked at every receive_timeout, also while
  // a flood keeps the watcher busy: a folder added meanwhile is watched (and listed) promptly.
  // False when the cycle must be rebuilt.
  const auto check = [&](bool idle) {
    const SteadyTime t = now_of(deps);
    if (!idle && t - last_check < deps.receive_timeout) return true;
    last_check = t;
    const std::optional<Settings> now = load_for_check(deps);
    if (now && !now->realtime_enabled) return false;
    if (now && folder_key(now->realtime_folders) != folders.key()) {
      // The watch is rebuilt: what waits here, what the system has not handed over yet and what
      // changes before the new watch begins would be lost with this one, so the next cycle walks
      // every folder it keeps.
      rebuilt = true;
      return false;
    }
    // What was written into a folder before its watch began is scanned as if it had just
    // come: a download may create the folder and fill it at once.
    if (folders.pick_up_missing(true)) {
      handler.set_watched(folders.roots(), folders.own());
      show_coverage();
    }
    if (t - last_poll >= deps.poll_interval) {
      last_poll = t;
      handler.poll(incomplete_real);
    }
    return true;
  };

  for (;;) {
    // Paths still waiting are scanned at once; only an idle watcher waits for events.
    const bool busy = handler.has_deferred();
    auto item = watcher->pop(busy ? std::chrono::milliseconds(0) : deps.receive_timeout);
    if (busy && item.what == platform::FileWatcher::Received::Timeout) {
      handler.scan_next();
      if (!check(false)) return unfinished_now();
      if (watcher->coverage_changes() != coverage) show_coverage();
      state.folders_catching_up.replace(handler.catching_up());
      if (state.stop) return unfinished_now();
      continue;
    }
    switch (item.what) {
      case platform::FileWatcher::Received::Event: {
        handler.queue_event(item.event);
        // Everything already waiting is read before the next scan, so that scan takes its turns
        // among all the folders' paths, not the oldest folder's flood first.
        bool closed = false;
        for (std::size_t waiting = watcher->queued(); waiting > 0 && !closed; --waiting) {
          auto next = watcher->pop(std::chrono::milliseconds(0));
          if (next.what == platform::FileWatcher::Received::Event) {
            handler.queue_event(next.event);
          } else if (next.what == platform::FileWatcher::Received::Error) {
            received_error(next);
          } else {
            closed = next.what == platform::FileWatcher::Received::Closed;
            break;
          }
        }
        handler.scan_next();
        if (closed) return unfinished_now();
        if (!check(false)) return unfinished_now();
        break;
      }
      case platform::FileWatcher::Received::Error:
        received_error(item);
        break;
      case platform::FileWatcher::Received::Timeout:
        handler.flush_deferred();
        if (!check(true)) return unfinished_now();
        break;
      case platform::FileWatcher::Received::Closed:
        return unfinished_now();
    }
    if (watcher->coverage_changes() != coverage) show_coverage();
    state.folders_catching_up.replace(handler.catching_up());
    if (state.stop) return unfinished_now();
  }
}

}  // namespace

namespace {

void clear_status(RealtimeState& state) {
  state.watched_folders.clear();
  state.folders_not_watched.clear();
  state.folders_polled.clear();
  state.folders_missing.clear();
  state.folders_catching_up.clear();
}

}  // namespace

void run_watcher(const WatcherDeps& deps) noexcept {
  RealtimeState& state = *deps.state;
  run_gated(state.running, state.stop, [&] {
    if (deps.start_ransomware) deps.start_ransomware();
    // Folders a rebuilt cycle must walk again: the paths that waited in the last one are gone.
    std::vector<std::string> unfinished;
    while (!state.stop) {
      try {
        const Settings settings = load(deps);
        if (!settings.realtime_enabled) {
          unfinished.clear();
          wait(deps, deps.idle_sleep);
          continue;
        }
        unfinished = run_cycle(deps, settings, unfinished);
      } catch (const std::exception& e) {
        log_line(deps, fmt::format("realtime: watch cycle failed: {}", e.what()));
        wait(deps, deps.backoff);
      }
      clear_status(state);
    }
    clear_status(state);
  });
}

void emit_hit(AppHandle& app, std::string_view event, const Json& payload) noexcept {
  try {
    app.emit(event, payload);
  } catch (const std::exception&) {
    // The front end may be gone; the alert and the history row still record the hit.
  }
}

void show_notification(AppHandle& app, std::string_view title, std::string_view body) noexcept {
  try {
    app.notify(title, body);
  } catch (const std::exception&) {
    // A missing notification service changes nothing else.
  }
}

namespace {

// `path` with the links on its folder's path resolved; nothing when it has none.
std::optional<std::string> real_folder_form(const std::string& path) {
  const std::filesystem::path named(path);
  if (!named.has_parent_path() || !named.has_filename()) return std::nullopt;
  const platform::ResolvedRoot folder = platform::resolve_root(named.parent_path());
  if (folder.real == folder.configured) return std::nullopt;
  return (std::filesystem::path(folder.real) / named.filename()).native();
}

}  // namespace

WatcherDeps default_deps(std::shared_ptr<AppHandle> app) {
  WatcherDeps deps;
  deps.app = std::move(app);
  deps.state = &global_state();
  static std::once_flag listening;
  std::call_once(listening, [] {
    quarantine::add_restore_listener([](const quarantine::RestoredFile& file) {
      // Events name the file under the real path of the watched folder, which the restore's own
      // name may reach through a link.
      std::vector<std::string> names{file.path};
      if (auto real = real_folder_form(file.path)) names.push_back(std::move(*real));
      for (std::string& name : names) {
        if (file.temporary) {
          global_state().restored_files.add_own_file(std::move(name));
        } else {
          global_state().restored_files.add(std::move(name), file.file_hash);
        }
      }
    });
  });
  deps.was_restored = [](std::string_view path, std::string_view hash) {
    return global_state().restored_files.contains(path, hash);
  };
  deps.is_own_file = [](std::string_view path) {
    return global_state().restored_files.is_own_file(path);
  };
  deps.quarantine = [app = deps.app](const std::filesystem::path& path,
                                     const scanner::ThreatHit& hit) {
    // Unasked: never while the exclusions are not known (start-up could not read them).
    exclusions::check_automatic_quarantine(*app, path.native(), hit.hash);
    quarantine::QuarantineStore store = quarantine::QuarantineStore::open(app_data_dir(*app));
    store.quarantine_file(path.native(), hit.signature_name, hit.severity, hit.hash);
  };
  deps.start_ransomware = [app = deps.app] {
    spawn_thread("ransomware", [app] {
      ransomware::run_watcher(ransomware::default_deps(app));
    }).detach();
  };
  return deps;
}

void start_realtime_thread(std::shared_ptr<AppHandle> app) {
  spawn_thread("realtime", [app = std::move(app)] { run_watcher(default_deps(app)); }).detach();
}

}  // namespace korvanel::realtime
