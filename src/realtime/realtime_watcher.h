// The real-time watcher: one thread that watches the folders of realtime_folders, scans every file
// written or moved there through the path-scan entry (so exclusions, pruning and the scan cache
// apply), and handles each new detection: the auto-quarantine policy, the "realtime-threat" and
// "quarantine-prompt" events, a notification, an alert and a history row.
//
// The thread follows the settings by itself (idle while switched off, watches rebuilt when the
// folder list changes) and starts the ransomware watcher each time it starts. Every event waiting
// is read before the next scan, and the changed paths it names wait in a PathQueue, where each
// watched folder has its own line and its own turn: a flood in one folder holds another's files
// back by one turn at most, and the user's own folders' files go before any other's. A path
// alone is scanned by itself; several waiting are scanned together, in parallel, a short batch
// of turns at a time (a batch of another folder's files also ends at kSharedBatchBytes, so large
// files there hold the user's own back by one short batch). Nothing lost is left unscanned: paths
// a full line could not keep, events the system lost and whatever a rebuilt watch missed make
// their folders walked again ("catching up"), fed into their lines as room opens, and a folder the
// watch limit or its share of watches leaves incomplete is walked every poll_interval for what is
// new or changed, both shown in the status. A burst of more than 50 events in 2
// seconds is logged once per window. Each file is opened with no symbolic link on its path; a name
// that now leads through a link to a folder is logged and the folder that holds the link is scanned
// again, so what was moved away meanwhile is still found. Everything that reaches outside (scan,
// quarantine, clock, settings, log) is injected through WatcherDeps so tests can fake it; one
// RealtimeWatcher belongs to one thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "app_handle.h"
#include "platform/dir_walker.h"
#include "platform/file_watcher.h"
#include "realtime/folder_set.h"
#include "realtime/path_queue.h"
#include "realtime/realtime_state.h"
#include "records/settings.h"
#include "scanner/scan_pipeline.h"
#include "scanner/threat_hit.h"

namespace korvanel::realtime {

// Files above this size are not scanned here.
inline constexpr std::uint64_t kMaxRealtimeFileSize = 104'857'600;
// At most this many events pass in one burst window of kBurstWindow.
inline constexpr std::uint32_t kBurstLimit = 50;
inline constexpr std::chrono::seconds kBurstWindow{2};
// Paths each watched folder keeps waiting for their scan; past them its changes are found by
// walking the folder again.
inline constexpr std::size_t kMaxDeferredPaths = 100'000;
// A batch of paths of folders that are not the user's own ends once its files reach this size, so
// that one large file cannot hold the user's own files back for long.
inline constexpr std::uint64_t kSharedBatchBytes = 32ull << 20;
// Paths scanned together in one batch at the least (more on a machine of more than 16 workers,
// four to a worker): short, so a file queued meanwhile in another folder waits little.
inline constexpr std::size_t kScanBatch = 64;

enum class HitAction { Quarantine, Prompt, LogOnly };

// The policy table: `severity` is compared after full lower-casing.
HitAction action_for(AutoQuarantinePolicy policy, std::string_view severity);

// The hit a file's hits (at least one) are handled by: the highest-ranked
// (api::severity_rank_value, after the pipeline raised every hit of a file with several); among
// equal ranks the first, as the pipeline puts the layer that names the threat most exactly (its
// signature) first.
const scanner::ThreatHit& strongest_hit(std::span<const scanner::ThreatHit> hits);

struct WatcherDeps {
  std::shared_ptr<AppHandle> app;
  RealtimeState* state = nullptr;
  SteadyNow now;                            // steady clock when empty
  std::function<Settings()> load_settings;  // settings::load_settings
  // A stand-in for the scan of one file, given a file that was just opened with no link on its
  // path; unset, the files go to scanner::scan_watched_files.
  std::function<scanner::ScanResult(const std::filesystem::path&)> scan;
  // A stand-in for the scan of several files together, as `scan` is; unset with `scan` set, each
  // path goes through `scan`.
  std::function<std::vector<scanner::ScanResult>(std::span<const std::filesystem::path>)>
      scan_together;
  // Moves the file into the quarantine; throws Error with the reason on failure.
  std::function<void(const std::filesystem::path& path, const scanner::ThreatHit& hit)> quarantine;
  // Whether the user restored this (path bytes, hash) from the quarantine: such a hit is only
  // prompted.
  std::function<bool(std::string_view path, std::string_view hash)> was_restored;
  // Whether the path is a file the program itself is writing (a restore's temporary file): such a
  // path is never scanned.
  std::function<bool(std::string_view path)> is_own_file;
  std::function<void(std::string_view line)> log;  // standard error
  // Waits; false when the wait should end early. A plain sleep when empty.
  std::function<bool(std::chrono::milliseconds)> sleep;
  // Starts the ransomware watcher thread; nothing when empty.
  std::function<void()> start_ransomware;
  std::chrono::milliseconds receive_timeout{2000};
  std::chrono::milliseconds idle_sleep{2000};
  std::chrono::milliseconds backoff{5000};
  // How the watches are shared out among the folders (the system's limit when unset).
  WatchBudget watch_budget;
  // How often a folder the watch does not fully cover is walked for what changed.
  std::chrono::milliseconds poll_interval{10000};
  // Paths each watched folder keeps waiting (kMaxDeferredPaths in the program).
  std::size_t max_waiting = kMaxDeferredPaths;
};

// The per-cycle event handling: burst window, deferred paths, path and hit handling.
class RealtimeWatcher {
 public:
  // `watched` are the folders being watched, each with the real path its events come under;
  // `own` the real paths of those that are the user's own, whose files are scanned first.
  RealtimeWatcher(WatcherDeps deps, std::vector<platform::ResolvedRoot> watched,
                  std::set<std::string> own = {});
  // Folders whose names have no link on them: each is its own real path.
  RealtimeWatcher(WatcherDeps deps, const std::vector<std::string>& watched);

  // One event from the file watcher: queue_event, then, outside a burst, scan_next until the
  // queue is empty.
  void handle_event(const platform::WatchEvent& event);
  // Counts one event and queues the changed paths it names, each in its folder's line; nothing
  // is scanned yet.
  void queue_event(const platform::WatchEvent& event);
  // Scans the next batch of the queue's turns (one path when one waits), together; false when
  // nothing waited.
  bool scan_next();
  // Scans everything queued, batch after batch; true when anything was.
  bool flush_deferred();
  // Whether paths wait or a walk is under way.
  bool has_deferred() const {
    return !queue_.empty() || std::any_of(walks_.begin(), walks_.end(), [](const auto& walk) {
      return walk.second.walker != nullptr;
    });
  }
  std::size_t deferred_count() const { return queue_.size(); }

  void set_watched(std::vector<platform::ResolvedRoot> folders, std::set<std::string> own = {}) {
    queue_.set_roots(folders, own);
    watched_ = std::move(folders);
  }

  // Walks the watched folder whose real path is `root` again, feeding its files into its line as
  // room opens, because changes of it were lost; catching_up() names it until they are scanned.
  void catch_up(const std::string& root);
  // The same for every watched folder (the system lost events of unknown folders).
  void catch_up_all();
  // Walks each of `roots` (real paths of folders the watch does not fully cover) for the files
  // that are new or changed since its last walk, unless a walk of it is under way.
  void poll(const std::vector<std::string>& roots);
  // The watched folders being caught up, as configured.
  std::vector<std::string> catching_up() const;
  // The real paths of the folders with paths waiting or a walk under way: what a new watch cycle
  // must catch up on.
  std::vector<std::string> unfinished() const;
  // The settings the cycle started with: what a detection is handled by while settings.json
  // cannot be read (defaults would quarantine or report by rules the user never chose).
  void remember_settings(const Settings& settings) { last_settings_ = settings; }

 private:
  struct Scanned {
    std::filesystem::path path;
    scanner::ScanResult result;
  };
  SteadyTime now() const;
  void log(std::string_view line) const;
  bool ignored(const std::filesystem::path& path) const;
  // Whether the user excluded the file, by its path or by its path under the folder as configured.
  bool excluded(const std::filesystem::path& path) const;
  // Reads the exclusions when start-up could not; logs once when they become unknown or known.
  void load_exclusions();
  bool in_burst() const;
  // Feeds the walks' files into their lines while the lines have room.
  void feed_walks();
  // The next batch: the user's own folders' paths alone when one waits, else the others' up to
  // kSharedBatchBytes.
  std::vector<PathQueue::Entry> next_batch();
  // Scans `entries`, `together` when several were taken: their results, and the link met on the
  // way of those that met one.
  std::vector<scanner::WatchedFileScan> scan_entries(const std::vector<PathQueue::Entry>& entries,
                                                     bool together);
  // `entry` names a file whose path now leads through the link `link`: logged, and the folder
  // holding the link queued to be scanned again (once: not for a file such a scan found).
  void met_link(const PathQueue::Entry& entry, const std::string& link,
                std::set<std::filesystem::path>& rescanned);
  void handle_result(const std::filesystem::path& path, const scanner::ScanResult& result);
  void handle_hit(const std::filesystem::path& path, const scanner::ThreatHit& hit,
                  const Settings& settings, const std::string& watched_folder,
                  std::uint64_t duration_ms);

  WatcherDeps deps_;
  std::vector<platform::ResolvedRoot> watched_;
  std::optional<std::string> app_data_;  // the program's own folder with "/", never scanned here
  SteadyTime window_start_;
  std::uint32_t window_count_ = 0;
  bool window_logged_ = false;
  PathQueue queue_;
  // Path and hash of a handled detection, to when it was handled.
  std::unordered_map<std::string, SteadyTime> recent_hits_;
  std::optional<Settings> last_settings_;  // the last record read
  // A walk of one watched folder, by its real path. `walker` is null once the walk is through;
  // a catch-up then lasts until its folder's line is empty.
  // What a walk saw of each file: (inode, size, mtime).
  using Seen =
      std::unordered_map<std::string, std::tuple<std::uint64_t, std::uint64_t, std::int64_t>>;
  struct Walk {
    std::unique_ptr<platform::DirWalker> walker;
    bool catch_up = false;  // a full walk after lost changes, not a poll for what changed
    bool again = false;     // more changes were lost meanwhile: walk once more
    Seen seen;              // a poll's view of the files so far
  };
  std::map<std::string, Walk> walks_;
  std::map<std::string, Seen> polled_;  // what each polled folder's last walk saw
  // Why the exclusions could not be read, as last told in the log; empty while they are known.
  std::string exclusions_error_;
};

// The thread body: returns when the stop flag is seen, or at once when another real-time thread
// runs. Never throws.
void run_watcher(const WatcherDeps& deps) noexcept;

// The program's wiring of WatcherDeps: the real scan, settings and log, the global state, the
// quarantine store and the restores it reports.
WatcherDeps default_deps(std::shared_ptr<AppHandle> app);

// Starts a detached thread running run_watcher with the program's wiring.
void start_realtime_thread(std::shared_ptr<AppHandle> app);

// Sends a RealtimeHitEvent-shaped payload; the shell's failure is ignored.
void emit_hit(AppHandle& app, std::string_view event, const Json& payload) noexcept;

// One desktop notification; a failure is ignored.
void show_notification(AppHandle& app, std::string_view title, std::string_view body) noexcept;

}  // namespace korvanel::realtime
