// DirWalker: a depth-first walk of a folder tree, as every scan and the rule loader use it.
//
// The walk lists the starting entry first, then each folder before its contents and each folder's
// entries in the order the operating system lists them. Links met inside the tree are reported as
// links and never followed, so a walk cannot loop; a starting path that is a link is followed.
// Whatever cannot be read (a missing root, a folder that cannot be listed) is reported as an error
// entry and the walk goes on. A prune test can drop any entry, and with a folder its subtree.
// Pseudo file systems are never listed (see filesystems.h): a folder on one is reported without
// its contents, a starting file on one is not reported at all.
//
// Entries carry the kind the listing reported and read their metadata lazily, relative to the
// open parent folder, so collecting files costs one listing per folder and one stat per file that
// the caller asks about, without allocating per entry. A walker belongs to one thread; separate
// walkers may run at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/filesystems.h"

namespace korvanel::platform {

enum class EntryKind : std::uint8_t { Regular, Directory, Symlink, Other };

struct FileMeta {
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // last write, nanoseconds since 1970 (negative before)
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Last change of the file or of its name (a write, a rename), nanoseconds since 1970: unlike
  // the last write, no program can set it back.
  std::int64_t ctime_ns = 0;
};

// One step of a walk: an entry, or an error about a path. Owned by the walker and valid until its
// next call of next().
class WalkEntry {
 public:
  // The path as bytes: the starting path as given, then its entries joined to it with "/".
  std::string_view path() const { return {path_->data(), path_->size()}; }
  std::filesystem::path to_path() const { return std::filesystem::path(path()); }
  std::string_view file_name() const { return path().substr(name_offset_); }
  // 0 for the starting path, 1 for its entries, and so on.
  std::size_t depth() const { return depth_; }

  bool is_error() const { return !error_.empty(); }
  // The OS error text of an error entry; empty otherwise.
  const std::string& error() const { return error_; }

  // The entry's own kind, links not followed; for the starting path, what it leads to.
  EntryKind kind() const { return kind_; }
  bool is_dir() const { return kind_ == EntryKind::Directory; }
  bool is_file() const { return kind_ == EntryKind::Regular; }
  bool is_symlink() const { return kind_ == EntryKind::Symlink; }
  // True also for a starting path that is a link (whose kind() is that of its target).
  bool path_is_symlink() const { return path_is_symlink_; }

  // The entry's metadata, links not followed (for the starting path: followed). Read on the first
  // call; nullptr when it cannot be read, as when the entry vanished after the listing.
  const FileMeta* metadata() const;
  // The metadata of what the entry leads to: the same as metadata() unless the entry is a link;
  // nullptr for a dangling link.
  const FileMeta* target_metadata() const;
  // Whether the entry is a folder or a link to one.
  bool leads_to_dir() const;

 private:
  friend class DirWalker;

  const std::string* path_ = nullptr;
  std::size_t name_offset_ = 0;
  std::size_t depth_ = 0;
  EntryKind kind_ = EntryKind::Other;
  bool path_is_symlink_ = false;
  std::string error_;
  // Where the metadata is read from: a folder handle and the name in it, or the current folder
  // and the whole path.
  int at_handle_ = -1;
  std::size_t at_offset_ = 0;
  mutable bool meta_read_ = false;
  mutable bool target_read_ = false;
  mutable std::optional<FileMeta> meta_;
  mutable std::optional<FileMeta> target_;
};

// The folders a scan has listed, by device and inode: a folder reached again (through a bind mount,
// which keeps both) is listed once, so bind mounts of a tree inside itself cannot multiply it.
// Shared by the walkers of one scan; thread-safe, and the lock is held only to insert.
class FolderSet {
 public:
  // True the first time a folder is offered, false after.
  bool claim(std::uint64_t device, std::uint64_t inode);

 private:
  struct Hash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& id) const {
      return std::hash<std::uint64_t>{}(id.second * 0x9E3779B97F4A7C15ULL ^ id.first);
    }
  };
  std::mutex mutex_;
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, Hash> seen_;  // guarded by mutex_
};

struct WalkOptions {
  // Entries deeper than this are not listed: 0 gives the starting entry alone, 1 adds its entries.
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  // Called for every entry that is not an error, the starting one included; true drops the entry
  // and, for a folder, everything below it.
  std::function<bool(const WalkEntry&)> prune;
  // Whether a starting path that is a link is followed. A walk that goes on another's listing
  // sets it false: a folder that was swapped for a link since then is then refused (an error
  // entry, ELOOP) as a walk refuses it inside the tree.
  bool follow_start_link = true;
  // The file system probe to ask (borrowed, used by this walker's thread only); the walker's own
  // when null. Walkers that take turns on one thread share one, so the mount table is read once.
  FilesystemProbe* probe = nullptr;
  // When set, a folder (the start included) already in the set is reported like any other folder
  // but not listed again; each folder the walk lists is added. Borrowed; may be shared.
  FolderSet* listed_folders = nullptr;
};

// A root as the user gave it and as a walk or a watch of it names what lies below it: its real
// path, with no symbolic link on the way (the quarantine reaches a file only by such a path).
// Only the root is resolved; the walk below it still never follows a link.
struct ResolvedRoot {
  std::string configured;
  std::string real;

  // `path`, which a walk from `real` reported, as the walk from `configured` would have named it;
  // nothing when the two names are the same or `path` does not lie at or below `real`.
  std::optional<std::string> as_configured(std::string_view path) const;
};

// `root` with every link on it resolved once, now. A root that cannot be resolved (missing,
// unreadable, longer than the system resolves) keeps its own name, so the walk or the watch of it
// fails as it would have. Throws only when out of memory.
ResolvedRoot resolve_root(const std::filesystem::path& root);

class DirWalker {
 public:
  explicit DirWalker(const std::filesystem::path& root, WalkOptions options = {});
  DirWalker(const DirWalker&) = delete;
  DirWalker& operator=(const DirWalker&) = delete;
  ~DirWalker();

  // The next entry in walk order; nullptr when the walk is done.
  const WalkEntry* next();

  // Does not descend into the folder that next() returned last.
  void skip_current_dir() { descend_ = false; }

 private:
  struct Frame;

  const WalkEntry* start();
  const WalkEntry* descend();
  const WalkEntry* error_entry(std::size_t path_len, std::size_t depth, int error_number);
  bool read_next(Frame& frame, std::string_view& name, unsigned char& type);
  void buffer_oldest_open_frame();
  bool pruned() const;

  FilesystemProbe& probe() { return options_.probe != nullptr ? *options_.probe : own_probe_; }

  std::string root_;
  WalkOptions options_;
  FilesystemProbe own_probe_;
  std::string path_;
  WalkEntry entry_;
  std::vector<std::unique_ptr<Frame>> frames_;
  std::size_t open_frames_ = 0;
  bool started_ = false;
  bool descend_ = false;
};

}  // namespace korvanel::platform
