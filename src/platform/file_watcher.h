// FileWatcher: change events of folder trees, delivered into a queue that a consumer pops with a
// time-out.
//
// A watch is recursive: every folder of the tree gets its own watch, and a folder that appears
// later (created or moved in) is watched as soon as it is seen, then walked, and every file it
// already holds is reported as created, so nothing written into it meanwhile is missed. Only
// changes are watched, never reads or opens, so the scanner reading a file feeds back nothing.
// A file is reported as modified when a writer closes it, at once, and (unless the options say
// otherwise) also while a writer keeps it open past first_write_hold, at most once per
// open_write_interval and always once more after its last write, so a writer that never closes
// cannot hide what it wrote. A new file that
// is still empty is reported only when it is written or closed. A rename reports
// both names as modified. When the operating system loses events (its queue overflowed) the
// consumer gets an error naming what happened, never a silent gap; after an overflow the watcher
// can report every file of its trees as created again. A tree that the user's inotify watch limit
// leaves incomplete is reported once as an error and listed by incomplete(); it is tried again
// every few seconds, and soon after watches are freed, and once it is complete the files of the
// folders watched only then are reported as created.
//
// One drain thread per watcher reads the system's records and fills the queue; the destructor
// stops and joins it. watch() and pop() may be called from any one other thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvanel::platform {

enum class WatchEventKind { Created, Modified, Removed, Other };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Other;
  std::vector<std::filesystem::path> paths;
};

struct WatcherOptions {
  // Items the queue holds at most; beyond it, events are dropped and reported as an overflow.
  std::size_t queue_limit = 200'000;
  // After an overflow, report every file of every watched tree as created.
  bool rescan_on_overflow = true;
  // Once a tree left incomplete is watched further, report the files of the folders watched only
  // then as created (a consumer that counts changes rather than scans files looks for what
  // changed there by itself).
  bool report_files_of_new_watches = true;
  // Report writes to a file that is still open, not only its close.
  bool report_open_writes = true;
  // The shortest time between two reports of writes to one open file.
  std::chrono::milliseconds open_write_interval{1000};
  // How long the first write to a file waits for its close, which then reports it alone.
  std::chrono::milliseconds first_write_hold{200};
};

// The user's inotify watch limit in the user's namespace; nothing when it cannot be read.
std::optional<std::size_t> inotify_watch_limit();

class FileWatcher {
 public:
  enum class Received { Event, Error, Timeout, Closed };
  struct Item {
    Received what = Received::Timeout;
    WatchEvent event;   // for Event
    std::string error;  // for Error
    // For Error: events were lost (the queue or the system's queue overflowed), so what changed
    // meanwhile is known only by looking again.
    bool events_lost = false;
  };

  // Throws Error with the OS text when the watcher cannot be created.
  explicit FileWatcher(WatcherOptions options = {});
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  ~FileWatcher();

  // Watches `root` and every folder below it. Throws Error with the OS text when `root` itself
  // cannot be watched, except at the watch limit: then `root` is kept as incomplete, like a tree
  // whose folders below it reached the limit. Other failures below `root` are reported through the
  // queue. With `report_existing`, every file the tree already holds is reported as created: a
  // folder that appeared after watching began may have been written to before its own watch.
  // With `budget`, the tree takes at most that many watches (its root's included): past them it is
  // incomplete as at the watch limit, so one large tree cannot use up the watches other trees
  // need.
  void watch(const std::filesystem::path& root, bool report_existing = false,
             std::optional<std::size_t> budget = std::nullopt);

  // The roots passed to watch() that are not fully watched, at the watch limit.
  std::vector<std::filesystem::path> incomplete() const;
  // Counts the changes of incomplete(): a consumer compares it to learn when to look again.
  std::uint64_t coverage_changes() const;

  // The next item, waiting at most `timeout`. Closed once the drain thread has ended.
  Item pop(std::chrono::milliseconds timeout);

  // Items waiting in the queue right now.
  std::size_t queued() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvanel::platform
