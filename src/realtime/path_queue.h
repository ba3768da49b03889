// The changed paths the real-time watcher has still to scan, one line per watched folder, handed
// out in turns: every folder with paths waiting gives one path in each turn, so a flood of files
// in one folder (a shared one, say) never holds the files of another back by more than a turn.
//
// A path is queued once while it waits, in the line of the watched folder whose real path is the
// longest it lies under (paths under none share one line of their own). Each line keeps at most
// `limit` paths; what comes past that is counted as lost, in that line alone. Belongs to the
// thread of its watcher.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/dir_walker.h"

namespace korvanel::realtime {

class PathQueue {
 public:
  struct Entry {
    std::filesystem::path path;
    // Found by scanning a folder again, not reported by the watch.
    bool rescan = false;
  };

  PathQueue(std::vector<platform::ResolvedRoot> roots, std::size_t limit);

  // The folders the lines are kept for; paths already queued keep their line.
  void set_roots(std::vector<platform::ResolvedRoot> roots) { roots_ = std::move(roots); }

  // Queues `path` at the end of its folder's line; false when it is queued already or its line
  // is full (then it is counted as lost).
  bool push(std::filesystem::path path, bool rescan = false);

  // The next path in turn: the first of the next folder's line.
  std::optional<Entry> pop();
  // Up to `most` paths taken turn by turn, in the order pop() would give them.
  std::vector<Entry> pop_turns(std::size_t most);

  bool empty() const { return queued_.empty(); }
  std::size_t size() const { return queued_.size(); }
  // The paths lost to full lines since the last call.
  std::size_t take_lost();

 private:
  // The real path of the folder whose line `path` goes into, or "" for none.
  std::string line_of(const std::string& path) const;

  std::vector<platform::ResolvedRoot> roots_;
  std::size_t limit_;
  std::map<std::string, std::deque<Entry>> lines_;
  std::deque<std::string> turns_;  // the lines with paths waiting, the next one first
  std::unordered_set<std::string> queued_;
  std::size_t lost_ = 0;
};

}  // namespace korvanel::realtime
