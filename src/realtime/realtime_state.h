// The state that real-time protection shares between its two watcher threads and the commands:
// the running gates, the stop flag, the counters, the folders being watched and the allow-list of
// processes that a ransomware alert named.
//
// Flags and counters are atomics; the folder list and the allow-list each sit behind their own
// mutex, held only for a copy, a replacement or a look-up. The program uses one process-wide
// RealtimeState (global_state()); tests build their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_kill.h"

namespace korvanel::realtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyNow = std::function<SteadyTime()>;

// How long a ransomware alert keeps its process on the allow-list.
inline constexpr std::chrono::seconds kAlertAllowance{120};

// RECENT_ALERT_PIDS: process id to the time of its latest alert, the start time (in clock
// ticks) it had then, which tells the process from a later one that reuses its id, and the
// handle on the process held since it was named, through which it is ended.
class RecentAlertPids {
 public:
  // Stores `now` for `pid` and drops entries kAlertAllowance old or older.
  void record(std::uint32_t pid, std::uint64_t start_ticks, SteadyTime now,
              std::shared_ptr<const platform::ProcessHandle> handle = nullptr);
  // Drops old entries, then the start ticks recorded for `pid`, if it is still listed.
  std::optional<std::uint64_t> lookup(std::uint32_t pid, SteadyTime now);
  // The handle held for `pid` while it is listed; null when none could be had.
  std::shared_ptr<const platform::ProcessHandle> handle(std::uint32_t pid, SteadyTime now);

 private:
  struct Entry {
    SteadyTime at;
    std::uint64_t start_ticks;
    std::shared_ptr<const platform::ProcessHandle> handle;
  };
  void purge(SteadyTime now);  // mutex_ held

  std::mutex mutex_;
  std::map<std::uint32_t, Entry> entries_;  // guarded by mutex_
};

// WATCHED_FOLDERS.
class WatchedFolders {
 public:
  void replace(std::vector<std::string> folders);
  void clear();
  std::vector<std::string> copy() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> folders_;  // guarded by mutex_
};

// Files the user restored from the quarantine, as (path, hash): the watcher only prompts for
// them, so a restore is not undone at once. Bounded; the oldest pairs go first.
class RestoredFiles {
 public:
  static constexpr std::size_t kLimit = 10'000;
  void add(std::string path, std::string hash);
  bool contains(std::string_view path, std::string_view hash) const;
  // A restore's own temporary file, which the watcher never acts on. Bounded the same way.
  void add_own_file(std::string path);
  bool is_own_file(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> pairs_;  // guarded by mutex_, oldest first
  std::vector<std::string> own_files_;                      // guarded by mutex_, oldest first
};

struct RealtimeState {
  std::atomic<bool> running{false};             // REALTIME_RUNNING
  std::atomic<bool> stop{false};                // REALTIME_STOP
  std::atomic<bool> ransomware_running{false};  // at most one ransomware thread
  std::atomic<std::uint64_t> events_processed{0};
  std::atomic<std::uint64_t> threats_blocked{0};
  WatchedFolders watched_folders;      // fully watched
  WatchedFolders folders_not_watched;  // configured, existing, but left incomplete by the limit
  WatchedFolders folders_missing;      // configured, not there: watched once they appear
  // Not fully watched, and walked every few seconds instead, until the watch covers them again.
  WatchedFolders folders_polled;
  // Watched, but changes were lost (a full line, an overflowed event queue): walked again now.
  WatchedFolders folders_catching_up;
  // The same two for the ransomware watcher's protected folders.
  WatchedFolders protected_polled;
  WatchedFolders protected_catching_up;
  RecentAlertPids recent_alert_pids;
  RestoredFiles restored_files;
};

// The program's one state.
RealtimeState& global_state();

// Runs `body` as the one holder of `running`: returns at once when another thread holds it. A body
// ends when it sees `stop`; if a start cleared `stop` again while this thread was on its way out,
// the thread takes the gate back and runs once more, so a start that came during a pending stop
// never leaves protection off.
void run_gated(std::atomic<bool>& running, const std::atomic<bool>& stop,
               const std::function<void()>& body);

// `folders` joined with "|".
std::string folder_key(const std::vector<std::string>& folders);

// Among `folders`, the longest one that is a prefix of `path` with ASCII letters compared
// case-insensitively (the first of equal length); empty entries never match.
std::optional<std::string> longest_folder_prefix(const std::vector<std::string>& folders,
                                                 std::string_view path);

}  // namespace korvanel::realtime
