/*
 * Holds the state that the watcher threads and the commands share. Each container locks its own
 * mutex for one operation and returns values, so callers keep no reference into guarded data.
 * Expired alert entries leave on the next access to the allow-list, not by a timer. The gate at
 * the end decides which thread runs a watcher body.
 */
#include "realtime/realtime_state.h"

#include <algorithm>

#include "util/text.h"

namespace korvanel::realtime {

// With an allowance of 120 s, an entry 119 s old stays and one exactly 120 s old goes.
void RecentAlertPids::purge(SteadyTime now) {
  std::erase_if(entries_,
                [&](const auto& entry) { return now - entry.second.at >= kAlertAllowance; });
}

void RecentAlertPids::record(std::uint32_t pid, std::uint64_t start_ticks, SteadyTime now,
                             std::shared_ptr<const platform::ProcessHandle> handle) {
  std::lock_guard lock(mutex_);
  // A repeated alert replaces the whole entry: its time starts afresh, and a call without a handle
  // drops the one held before.
  entries_[pid] = Entry{now, start_ticks, std::move(handle)};
  purge(now);
}

std::shared_ptr<const platform::ProcessHandle> RecentAlertPids::handle(std::uint32_t pid,
                                                                       SteadyTime now) {
  std::lock_guard lock(mutex_);
  purge(now);
  const auto it = entries_.find(pid);
  // The returned shared_ptr keeps the handle alive even if the entry is purged meanwhile.
  return it == entries_.end() ? nullptr : it->second.handle;
}

std::optional<std::uint64_t> RecentAlertPids::lookup(std::uint32_t pid, SteadyTime now) {
  std::lock_guard lock(mutex_);
  purge(now);
  const auto it = entries_.find(pid);
  if (it == entries_.end()) return std::nullopt;
  return it->second.start_ticks;
}

void WatchedFolders::replace(std::vector<std::string> folders) {
  std::lock_guard lock(mutex_);
  folders_ = std::move(folders);
}

void WatchedFolders::clear() { replace({}); }

std::vector<std::string> WatchedFolders::copy() const {
  std::lock_guard lock(mutex_);
  return folders_;
}

void RestoredFiles::add(std::string path, std::string hash) {
  std::lock_guard lock(mutex_);
  // Making room first keeps the list within kLimit; a pair added twice takes two places.
  if (pairs_.size() >= kLimit) pairs_.erase(pairs_.begin());
  pairs_.emplace_back(std::move(path), std::move(hash));
}

bool RestoredFiles::contains(std::string_view path, std::string_view hash) const {
  std::lock_guard lock(mutex_);
  for (const auto& [p, h] : pairs_) {
    if (p == path && h == hash) return true;
  }
  return false;
}

void RestoredFiles::add_own_file(std::string path) {
  std::lock_guard lock(mutex_);
  if (own_files_.size() >= kLimit) own_files_.erase(own_files_.begin());
  own_files_.push_back(std::move(path));
}

bool RestoredFiles::is_own_file(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return std::find(own_files_.begin(), own_files_.end(), path) != own_files_.end();
}

RealtimeState& global_state() {
  static RealtimeState state;
  return state;
}

void run_gated(std::atomic<bool>& running, const std::atomic<bool>& stop,
               const std::function<void()>& body) {
  for (;;) {
    if (running.exchange(true)) return;
    body();
    // Released before `stop` is read: a start that clears `stop` and then finds the gate taken
    // returns, and this thread sees the cleared flag and loops.
    running = false;
    if (stop) return;
  }
}

// Order counts: the same folders listed differently give another key.
std::string folder_key(const std::vector<std::string>& folders) {
  std::string key;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) key += '|';
    key += folders[i];
  }
  return key;
}

std::optional<std::string> longest_folder_prefix(const std::vector<std::string>& folders,
                                                 std::string_view path) {
  // For "/DATA/in/x", "/data" is found first and the longer "/data/in" then replaces it.
  const std::string* best = nullptr;
  for (const std::string& folder : folders) {
    if (folder.empty() || folder.size() > path.size()) continue;
    if (!text::ascii_iequals(folder, path.substr(0, folder.size()))) continue;
    if (best == nullptr || folder.size() > best->size()) best = &folder;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace korvanel::realtime
