// The ransomware watcher: one thread that watches protected_folders for one process changing many
// files in a short time, at least one of them with an extension typical of encrypted files, and
// raises an alert ("ransomware-suspected", a notification, an alert). The alert names a process
// only on evidence that it changed the files (attribution.h), and only such a process goes on the
// allow-list of the termination command; otherwise it says the writer is unknown. It never ends a
// process by itself.
//
// Changes are drained in batches: each batch is coalesced by path and costs one attribution, so a
// flood of benign changes cannot build a backlog or be blamed on whatever runs much later. Every
// change waiting is read before the next batch into ProtectedChanges, where each protected folder
// has its own bounded line and the user's own folders go first, so a shared folder's flood never
// holds back, nor is attributed together with, the user's own changes. Nothing lost is silence:
// changes a full line could not keep and events the system or the watcher lost make their folders
// looked through again for the files changed since, which reach the tracker as changes, and a
// folder the watch leaves incomplete is looked through every poll_interval; the status lists
// both. At most one ransomware thread runs; it ends on the real-time stop flag. ActivityTracker
// (PID_ACTIVITY) is used by that thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app_handle.h"
#include "platform/dir_walker.h"
#include "platform/file_watcher.h"
#include "realtime/attribution.h"
#include "realtime/folder_set.h"
#include "realtime/path_queue.h"
#include "realtime/realtime_state.h"
#include "records/settings.h"

namespace korvanel::realtime::ransomware {

inline constexpr std::chrono::seconds kActivityWindow{30};
inline constexpr std::size_t kFireAt = 26;
inline constexpr std::size_t kMaxEventFiles = 20;

// Whether a changed path's extension marks it as a likely encrypted file.
bool is_suspicious_path(std::string_view path);

// What an alert reports of one process's record.
struct Firing {
  std::size_t count = 0;           // changes in the window
  std::size_t suspicious = 0;      // suspicious ones among them
  std::vector<std::string> files;  // newest first, at most kMaxEventFiles
};

// PID_ACTIVITY: the changes of the last kActivityWindow per process. A change costs the same
// however many the window holds (times `now` never go back): a flood of changes in one folder
// is read as fast as it comes, so it never holds back, or pushes out of the bounded queue, the
// changes in another protected folder.
class ActivityTracker {
 public:
  // Records one change of `pid` at `now`; the firing when this change makes the record pass the
  // threshold outside its cool-down (the record is then emptied).
  std::optional<Firing> record(std::uint32_t pid, std::string path, bool suspicious,
                               SteadyTime now);
  std::size_t records() const { return activity_.size(); }

 private:
  struct Change {
    SteadyTime at;
    bool suspicious;
  };
  struct Named {
    SteadyTime at;
    std::string path;
  };
  struct Activity {
    std::deque<Change> changes;  // in the window, oldest first
    std::size_t suspicious = 0;  // those of `changes` that are suspicious
    std::deque<Named> newest;    // the last kMaxEventFiles changes' paths, oldest first
    std::optional<SteadyTime> last_alert;
  };
  std::map<std::uint32_t, Activity> activity_;
};

using WallTime = std::chrono::system_clock::time_point;

// How long before a loss was noticed, or a look began, a change may have happened and still not
// been handed over (the system's queue, the watcher's, the file clock's coarse ticks).
inline constexpr std::chrono::milliseconds kLossMargin{2000};

// The changed paths of the protected folders on their way to the tracker, one bounded line per
// folder (PathQueue: the user's own folders' lines first), and the looks through a folder that
// find what the watch lost or cannot see: the files whose last change (ctime, which no program
// can set back) came between the moment it looks from and its own beginning, less those already
// handed over since they last changed, so a change is counted once whichever way it came, and an
// event of a path handed over already counts only when the file changed since (a look can find a
// file before its event comes, and the watch can tell of one file twice). A look reads at most
// `walk_step` entries a turn and only while its folder's line has room, so however large the
// folder it costs a bounded time between two batches and never overflows that line. Belongs to
// the ransomware thread.
class ProtectedChanges {
 public:
  // `own` are the real paths of the user's own folders; `ignored` a prefix (the program's own
  // data folder) whose paths are never changes.
  ProtectedChanges(std::vector<platform::ResolvedRoot> roots, std::set<std::string> own,
                   std::size_t line_limit, std::optional<std::string> ignored = std::nullopt,
                   std::chrono::milliseconds margin = kLossMargin, std::size_t walk_step = 4096);

  // The folders now protected (one that appeared since was added).
  void set_roots(std::vector<platform::ResolvedRoot> roots, std::set<std::string> own);

  // Queues the paths a change event names under the folders, each in its folder's line.
  void add(const platform::WatchEvent& event);
  // The folders whose lines lost paths since the last call are looked through for the files
  // changed since `since` (when everything before was known to be handed over); the count lost.
  std::size_t take_lost(WallTime since);
  // The folder whose real path is `root` is looked through for the files changed since `since`;
  // catching_up() names it until they are handed over.
  void catch_up(const std::string& root, WallTime since);
  // The same for every folder: the system or the watcher lost events of unknown folders.
  void catch_up_all(WallTime since);
  // Each of `roots` (real paths of folders the watch does not fully cover) is looked through for
  // the files changed since its last look began (since `now` for one new to the list), unless a
  // look is under way.
  void poll(const std::vector<std::string>& roots, WallTime now);

  struct Batch {
    std::vector<std::string> paths;  // as text, each once
    std::vector<std::string> roots;  // the real paths of the folders they are in
  };
  // Up to `most` paths taken turn by turn: the user's own folders' alone while one waits, else
  // the others'. Each is taken as handed over at `now`.
  Batch next(std::size_t most, WallTime now);

  // Whether paths wait or a look is under way.
  bool busy() const;
  // The folders being caught up on, as configured.
  std::vector<std::string> catching_up() const;
  // Forgets what was handed over before `t`, which no look starting later needs.
  void forget_before(WallTime t);

 private:
  struct Walk {
    std::unique_ptr<platform::DirWalker> walker;
    std::int64_t since_ns = 0;
    std::int64_t until_ns = 0;  // when the look began
    bool catch_up = false;      // after lost changes, not a poll
    bool again = false;         // more were lost meanwhile: look once more, from again_since_ns
    std::int64_t again_since_ns = 0;
  };
  void start(Walk& walk, const std::string& root);
  void feed();
  bool handed_over_since(const std::string& path, std::int64_t changed_ns) const;

  std::vector<platform::ResolvedRoot> roots_;
  PathQueue queue_;
  std::size_t line_limit_;
  std::optional<std::string> ignored_;
  std::chrono::milliseconds margin_;
  std::size_t walk_step_;
  std::map<std::string, Walk> walks_;
  std::map<std::string, std::int64_t> poll_since_;  // a polled folder's next look starts here
  // Each path handed over, to when it last was, and the same in the order they were.
  std::unordered_map<std::string, std::int64_t> handed_;
  std::deque<std::pair<std::int64_t, std::string>> handed_order_;
};

struct RansomwareDeps {
  std::shared_ptr<AppHandle> app;
  RealtimeState* state = nullptr;
  SteadyNow now;
  std::function<Settings()> load_settings;
  // The writer of a batch of changes under `folders` (real paths); attribute_pid when empty.
  std::function<PidAttribution(std::span<const std::string> folders)> attribute;
  std::function<std::optional<std::string>(std::uint32_t pid)> process_name;
  std::function<void(std::string_view line)> log;
  std::function<bool(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds receive_timeout{2000};
  std::chrono::milliseconds idle_sleep{2000};
  std::chrono::milliseconds backoff{5000};
  // Events the watcher's queue holds, and paths each folder's line keeps.
  std::size_t queue_limit = 50'000;
  std::size_t batch_limit = 4'096;
  // How the watches are shared out among the folders (the system's limit when unset).
  WatchBudget watch_budget;
  // How often a folder the watch does not fully cover is looked through.
  std::chrono::milliseconds poll_interval{10000};
  // See kLossMargin.
  std::chrono::milliseconds loss_margin = kLossMargin;
};

// The alert of one firing of the changes blamed on `writer`: event, notification, alert record,
// and for a process named on evidence its allow-list entry (an unknown writer is never offered
// to be ended).
void raise_alert(const RansomwareDeps& deps, const PidAttribution& writer, const Firing& firing);

// The thread body; returns on the stop flag or at once when another one runs. Never throws.
void run_watcher(const RansomwareDeps& deps) noexcept;

RansomwareDeps default_deps(std::shared_ptr<AppHandle> app);

}  // namespace korvanel::realtime::ransomware
