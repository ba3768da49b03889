// The changed paths the real-time watcher has still to scan, one line per watched folder, handed
// out in turns: every folder with paths waiting gives one path in each turn, so a flood of files
// in one folder (a shared one, say) never holds the files of another back by more than a turn.
// The lines of the user's own folders come first: while one of them has a path waiting, no
// other folder's path is handed out, so whatever waits in a shared folder's line, the user's own
// files are next.
//
// A path is queued once while it waits, in the line of the watched folder whose real path is the
// longest it lies under (paths under none share one line of their own). Each line keeps at most
// `limit` paths; what comes past that is counted as lost, in that line alone, and the line is
// named by take_lost so its folder can be scanned again. Belongs to the thread of its watcher.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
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

  // `own` are the real paths of the roots whose lines come first.
  PathQueue(std::vector<platform::ResolvedRoot> roots, std::size_t limit,
            std::set<std::string> own = {});

  // The folders the lines are kept for; paths already queued keep their line.
  void set_roots(std::vector<platform::ResolvedRoot> roots, std::set<std::string> own = {});

  // Queues `path` at the end of its folder's line; false when it is queued already or its line
  // is full (then it is counted as lost).
  bool push(std::filesystem::path path, bool rescan = false);

  // The next path in turn: the first of the next own folder's line, else of the next folder's.
  std::optional<Entry> pop();
  // Up to `most` paths taken turn by turn, in the order pop() would give them.
  std::vector<Entry> pop_turns(std::size_t most);
  // Whether the next path pop() gives is in a line of the user's own folders.
  bool next_is_own() const { return !own_turns_.empty(); }

  bool empty() const { return queued_.empty(); }
  std::size_t size() const { return queued_.size(); }
  // Paths waiting in the line of the root whose real path is `root`.
  std::size_t waiting_in(const std::string& root) const;
  // The line `path` goes into: the real path of its root, or "" for none.
  std::string line_of(const std::string& path) const;

  struct Lost {
    std::size_t count = 0;
    std::vector<std::string> lines;  // the lines that lost paths, as line_of names them
  };
  // The paths lost to full lines since the last call, and the lines they were lost from.
  Lost take_lost();

 private:
  std::vector<platform::ResolvedRoot> roots_;
  std::set<std::string> own_;
  std::size_t limit_;
  std::map<std::string, std::deque<Entry>> lines_;
  std::deque<std::string> own_turns_;  // the own lines with paths waiting, the next one first
  std::deque<std::string> turns_;      // the other lines with paths waiting
  std::unordered_set<std::string> queued_;
  std::size_t lost_ = 0;
  std::set<std::string> lost_lines_;
};

}  // namespace korvanel::realtime
