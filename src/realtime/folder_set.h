// The configured folders of one watch cycle of either watcher: those being watched, and those that
// did not exist yet and are picked up once they appear, without rebuilding the others.
//
// The user's own folders (theirs, and writable by nobody else) are watched first and take the
// watches they need; a folder another user can write to (a shared one) takes at most its share of
// the watch limit, so another user's flood of folders there cannot use up the watches the user's
// own folders need. A folder its share leaves incomplete is listed as not fully watched.
//
// The cycle's key is the configured list itself, so a missing folder does not make every quiet
// check rebuild the watches. Each folder is watched by its real path, resolved once when its watch
// is set up, so the paths of its events lead to their files with no link on the way (the
// quarantine reaches a file only by such a path); what the status shows is the folder as
// configured. Belongs to the thread of its watcher.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "platform/dir_walker.h"
#include "platform/file_watcher.h"

namespace korvanel::realtime {

// How the watches are shared out among the folders.
struct WatchBudget {
  // The user's watch limit; read from the system when unset.
  std::optional<std::size_t> limit;
  // Whether the folder at the real path is the user's own; users_own_folder when unset.
  std::function<bool(const std::string& real)> is_own;
};

// Whether the folder is owned by this user and nobody else may write to it (no group or other
// write bit: a group is taken to hold other accounts).
bool users_own_folder(const std::string& real);

class FolderSet {
 public:
  using Log = std::function<void(std::string_view line)>;

  // Watches each folder of `configured` that exists, the user's own first; a failure is logged as
  // "<prefix>failed to watch <folder>: <error>" and leaves the folder out. A folder that is not
  // the user's own may take half the watch limit shared among the configured folders.
  FolderSet(platform::FileWatcher& watcher, const std::vector<std::string>& configured,
            std::string log_prefix, Log log, WatchBudget budget = {});

  // Watches the folders that have appeared since; true when one was added. With
  // `report_existing`, the files such a folder already holds come as created (the scanner's
  // watcher wants them; the ransomware watcher, which counts changes, does not).
  bool pick_up_missing(bool report_existing = false);

  // The folders being watched, some of them perhaps only in part, as configured.
  std::vector<std::string> watched() const;
  // The same, each with the real path its events are named under.
  const std::vector<platform::ResolvedRoot>& roots() const { return roots_; }
  // The configured folders that are not there (yet): each is watched once it appears.
  const std::vector<std::string>& missing() const { return missing_; }
  // Those of watched() that are fully watched, and those the watch limit leaves incomplete.
  std::vector<std::string> fully_watched() const;
  std::vector<std::string> not_fully_watched() const;
  // The configured list joined with "|".
  const std::string& key() const { return key_; }
  // The real paths of the watched folders that are the user's own.
  const std::set<std::string>& own() const { return own_; }

 private:
  bool watch(const std::string& folder, bool report_existing = false);
  // The watches a folder that is not the user's own may take.
  std::size_t shared_budget() const;

  platform::FileWatcher& watcher_;
  std::string log_prefix_;
  Log log_;
  std::vector<platform::ResolvedRoot> roots_;
  std::vector<std::string> missing_;
  std::string key_;
  WatchBudget budget_;
  std::size_t configured_count_ = 0;
  std::set<std::string> own_;
};

// The watched folder of `roots` whose real path is the longest that `path` (an event's path)
// starts with, letter case aside, as configured; nothing when none is.
std::optional<std::string> watched_folder_of(const std::vector<platform::ResolvedRoot>& roots,
                                             std::string_view path);
// The same folder's real path.
std::optional<std::string> watched_root_of(const std::vector<platform::ResolvedRoot>& roots,
                                           std::string_view path);

// The program's own data folder as text with a final "/", by its real path as events name it,
// which neither watcher looks into (the scan cache's writes would feed an endless self-scan);
// nothing when it cannot be resolved.
std::optional<std::string> own_folder_prefix(const AppHandle& app);

}  // namespace korvanel::realtime
