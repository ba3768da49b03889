#include "platform/dir_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "platform/linux/long_path.h"
#include "platform/linux/stat_meta.h"
#include "util/os_error.h"

namespace korvanel::platform {
namespace {

// Folders held open at once by one walker. Deeper folders read their parents' remaining entries
// into memory and close them, so a deep tree cannot exhaust the process's file handles.
constexpr std::size_t kMaxOpenFolders = 32;

// A whole path (handle AT_FDCWD) longer than PATH_MAX, as the entries of a buffered folder deep in
// a tree have, is resolved through a chain of folder handles.
std::optional<FileMeta> stat_at(int handle, const char* name, int flags) {
  struct stat st {};
  linux_path::AtPath at;
  if (handle == AT_FDCWD) {
    if (!at.resolve(name)) return std::nullopt;
    handle = at.handle();
    name = at.name();
  }
  if (::fstatat(handle, name, &st, flags) != 0) return std::nullopt;
  return meta_of(st);
}

int open_folder_at(int handle, const char* name, int flags) {
  linux_path::AtPath at;
  if (handle == AT_FDCWD) {
    if (!at.resolve(name)) return -1;
    handle = at.handle();
    name = at.name();
  }
  int fd;
  do {
    fd = ::openat(handle, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A folder's entries read straight from its handle. opendir and fdopendir would first check the
// handle with fstat and fcntl, two system calls per folder that opening it with O_DIRECTORY has
// already answered.
class DirStream {
 public:
  explicit DirStream(int handle)
      : handle_(handle), buffer_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() { ::close(handle_); }

  int handle() const { return handle_; }

  // The next entry's name and listed type; false at the end, with errno 0, or on a listing
  // error, with errno set.
  bool next(std::string_view& name, unsigned char& type) {
    if (at_ == filled_) {
      ssize_t n;
      do {
        n = ::getdents64(handle_, buffer_.get(), kBufferSize);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (n == 0) errno = 0;
        return false;
      }
      at_ = 0;
      filled_ = static_cast<std::size_t>(n);
    }
    // The records lie one after another, each a dirent64 of d_reclen bytes with its name's NUL.
    const char* record = buffer_.get() + at_;
    unsigned short length = 0;
    std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
    if (length <= offsetof(dirent64, d_name) || length > filled_ - at_) {
      errno = EIO;
      return false;
    }
    at_ += length;
    name = std::string_view(record + offsetof(dirent64, d_name));
    type = static_cast<unsigned char>(record[offsetof(dirent64, d_type)]);
    return true;
  }

 private:
  static constexpr std::size_t kBufferSize = 32 * 1024;  // as glibc's own folder streams
  const int handle_;
  const std::unique_ptr<char[]> buffer_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace

struct DirWalker::Frame {
  std::unique_ptr<DirStream> dir;  // null once buffered or finished
  std::size_t path_len = 0;        // the folder's own path in path_
  std::size_t base_len = 0;        // path_ length where entry names start (after the separator)
  std::size_t depth = 0;           // depth of the entries listed here
  int read_error = 0;              // a listing error, reported when the folder's entries run out
  // A devtmpfs folder: only its sub-folders on another device (mount points) are listed.
  bool mount_points_only = false;
  std::uint64_t device = 0;
  struct Buffered {
    std::string name;
    unsigned char type;
  };
  std::vector<Buffered> buffered;
  std::size_t next_buffered = 0;
  bool is_buffered = false;
};

const FileMeta* WalkEntry::metadata() const {
  if (!meta_read_) {
    meta_read_ = true;
    if (!is_error()) {
      meta_ = stat_at(at_handle_, path_->c_str() + at_offset_, AT_SYMLINK_NOFOLLOW);
    }
  }
  return meta_ ? &*meta_ : nullptr;
}

const FileMeta* WalkEntry::target_metadata() const {
  if (!path_is_symlink_ || depth_ == 0) return metadata();  // the start was followed already
  if (!target_read_) {
    target_read_ = true;
    target_ = stat_at(at_handle_, path_->c_str() + at_offset_, 0);
  }
  return target_ ? &*target_ : nullptr;
}

bool WalkEntry::leads_to_dir() const {
  if (is_dir()) return true;
  if (!is_symlink()) return false;
  const FileMeta* target = target_metadata();
  return target != nullptr && target->kind == EntryKind::Directory;
}

ResolvedRoot resolve_root(const std::filesystem::path& root) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(root, ec);
  return {root.native(), ec ? root.native() : real.native()};
}

std::optional<std::string> ResolvedRoot::as_configured(std::string_view path) const {
  if (configured == real || !path.starts_with(real)) return std::nullopt;
  std::string_view rest = path.substr(real.size());
  if (!rest.empty() && !real.ends_with('/')) {
    if (rest.front() != '/') return std::nullopt;  // a sibling whose name merely starts the same
    rest.remove_prefix(1);
  }
  std::string out = configured;
  // Joined as the walk joins names, so the text is the one the user's entries were written for.
  if (!rest.empty() && !out.empty() && out.back() != '/') out += '/';
  out += rest;
  return out;
}

bool FolderSet::claim(std::uint64_t device, std::uint64_t inode) {
  const std::lock_guard lock(mutex_);
  return seen_.emplace(device, inode).second;
}

DirWalker::DirWalker(const std::filesystem::path& root, WalkOptions options)
    : root_(root.native()), options_(std::move(options)) {
  entry_.path_ = &path_;
}

DirWalker::~DirWalker() = default;

bool DirWalker::pruned() const { return options_.prune && options_.prune(entry_); }

const WalkEntry* DirWalker::error_entry(std::size_t path_len, std::size_t depth, int error_number) {
  path_.resize(path_len);
  const std::size_t slash = path_.find_last_of('/', path_len > 1 ? path_len - 2 : 0);
  entry_.name_offset_ = slash == std::string::npos || path_len <= 1 ? 0 : slash + 1;
  entry_.depth_ = depth;
  entry_.kind_ = EntryKind::Other;
  entry_.path_is_symlink_ = false;
  entry_.error_ = os_error_text(error_number);
  entry_.meta_read_ = entry_.target_read_ = true;
  entry_.meta_.reset();
  entry_.target_.reset();
  return &entry_;
}

const WalkEntry* DirWalker::start() {
  path_ = root_;
  const std::size_t slash = path_.find_last_of('/', path_.size() > 1 ? path_.size() - 2 : 0);
  entry_.name_offset_ = slash == std::string::npos || path_.size() <= 1 ? 0 : slash + 1;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) return error_entry(path_.size(), 0, errno);
  const bool is_link = S_ISLNK(st.st_mode);
  if (is_link && !options_.follow_start_link) return error_entry(path_.size(), 0, ELOOP);
  if (is_link && ::stat(path_.c_str(), &st) != 0) return error_entry(path_.size(), 0, errno);

  entry_.depth_ = 0;
  entry_.kind_ = kind_of_mode(st.st_mode);
  entry_.path_is_symlink_ = is_link;
  entry_.error_.clear();
  entry_.at_handle_ = AT_FDCWD;
  entry_.at_offset_ = 0;
  entry_.meta_ = meta_of(st);
  entry_.meta_read_ = true;
  entry_.target_read_ = true;
  // A folder's file system is asked when it is opened; a file on a pseudo file system (a /proc
  // entry that reports size 0 and streams for ever) is not walked at all.
  if (!entry_.is_dir() && probe().of_path(path_.c_str()) != FolderTreatment::Walk) return nullptr;
  if (pruned()) return nullptr;
  descend_ = entry_.is_dir() && options_.max_depth > 0;
  return &entry_;
}

void DirWalker::buffer_oldest_open_frame() {
  for (auto& frame : frames_) {
    if (frame->dir == nullptr) continue;
    std::string_view name;
    unsigned char type = DT_UNKNOWN;
    while (frame->dir->next(name, type)) frame->buffered.push_back({std::string(name), type});
    if (errno != 0) frame->read_error = errno;
    frame->dir.reset();
    frame->is_buffered = true;
    --open_frames_;
    return;
  }
}

// Opens the folder that was returned last (its path is still in path_) and lists it.
const WalkEntry* DirWalker::descend() {
  if (open_frames_ >= kMaxOpenFolders) {
    buffer_oldest_open_frame();
    if (!frames_.empty() && frames_.back()->dir == nullptr) {
      entry_.at_handle_ = AT_FDCWD;  // the parent's handle went with its buffering
      entry_.at_offset_ = 0;
    }
  }
  const std::size_t dir_len = path_.size();
  // The start is followed if it is a link; below it a folder that was swapped for a link since it
  // was listed is refused rather than followed.
  const bool follow = entry_.depth_ == 0 && options_.follow_start_link;
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const int fd = open_folder_at(entry_.at_handle_, path_.c_str() + entry_.at_offset_, flags);
  if (fd < 0) return error_entry(dir_len, entry_.depth_, errno);
  const FolderTreatment treatment = probe().of_handle(fd);
  struct stat st {};
  const bool need_stat =
      treatment == FolderTreatment::MountPointsOnly || options_.listed_folders != nullptr;
  if (treatment == FolderTreatment::Prune || (need_stat && ::fstat(fd, &st) != 0)) {
    ::close(fd);
    return nullptr;
  }
  // The folder is known by the handle just opened, not by its name, which may have changed.
  if (options_.listed_folders != nullptr) {
    bool fresh = false;
    try {
      fresh = options_.listed_folders->claim(static_cast<std::uint64_t>(st.st_dev),
                                             static_cast<std::uint64_t>(st.st_ino));
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (!fresh) {
      ::close(fd);
      return nullptr;
    }
  }
  std::unique_ptr<Frame> frame;
  try {
    frame = std::make_unique<Frame>();
    frame->dir = std::make_unique<DirStream>(fd);
  } catch (...) {
    ::close(fd);  // not yet owned by a stream
    throw;
  }
  frame->path_len = dir_len;
  frame->base_len = dir_len + (path_.empty() || path_.back() == '/' ? 0 : 1);
  frame->depth = entry_.depth_ + 1;
  frame->mount_points_only = treatment == FolderTreatment::MountPointsOnly;
  frame->device = static_cast<std::uint64_t>(st.st_dev);
  frames_.push_back(std::move(frame));
  ++open_frames_;
  return nullptr;
}

bool DirWalker::read_next(Frame& frame, std::string_view& name, unsigned char& type) {
  if (frame.is_buffered) {
    if (frame.next_buffered >= frame.buffered.size()) return false;
    const auto& item = frame.buffered[frame.next_buffered++];
    name = item.name;
    type = item.type;
    return true;
  }
  if (frame.dir == nullptr) return false;
  if (frame.dir->next(name, type)) return true;
  if (errno != 0) frame.read_error = errno;
  frame.dir.reset();
  --open_frames_;
  return false;
}

const WalkEntry* DirWalker::next() {
  if (!started_) {
    started_ = true;
    if (const WalkEntry* first = start()) return first;
  }
  if (descend_) {
    descend_ = false;
    if (const WalkEntry* failed = descend()) return failed;
  }
  while (!frames_.empty()) {
    Frame& frame = *frames_.back();
    std::string_view name;
    unsigned char type = DT_UNKNOWN;
    if (!read_next(frame, name, type)) {
      const int error = frame.read_error;
      const std::size_t dir_len = frame.path_len;
      const std::size_t depth = frame.depth - 1;
      frames_.pop_back();
      if (error != 0) return error_entry(dir_len, depth, error);
      continue;
    }
    if (name == "." || name == "..") continue;

    path_.resize(frame.base_len);
    if (frame.base_len > frame.path_len) path_.back() = '/';
    path_.append(name);
    entry_.name_offset_ = frame.base_len;
    entry_.depth_ = frame.depth;
    entry_.error_.clear();
    entry_.path_is_symlink_ = false;
    entry_.meta_read_ = entry_.target_read_ = false;
    entry_.meta_.reset();
    entry_.target_.reset();
    if (frame.dir != nullptr) {
      entry_.at_handle_ = frame.dir->handle();
      entry_.at_offset_ = frame.base_len;
    } else {
      entry_.at_handle_ = AT_FDCWD;
      entry_.at_offset_ = 0;
    }
    switch (type) {
      case DT_REG:
        entry_.kind_ = EntryKind::Regular;
        break;
      case DT_DIR:
        entry_.kind_ = EntryKind::Directory;
        break;
      case DT_LNK:
        entry_.kind_ = EntryKind::Symlink;
        break;
      case DT_UNKNOWN: {
        // Some file systems do not say; ask once and keep the answer as the entry's metadata.
        const FileMeta* meta = entry_.metadata();
        entry_.kind_ = meta != nullptr ? meta->kind : EntryKind::Other;
        break;
      }
      default:
        entry_.kind_ = EntryKind::Other;
        break;
    }
    entry_.path_is_symlink_ = entry_.kind_ == EntryKind::Symlink;
    if (frame.mount_points_only) {
      if (!entry_.is_dir()) continue;
      const FileMeta* meta = entry_.metadata();
      if (meta == nullptr || meta->device == frame.device) continue;
    }
    if (pruned()) continue;
    descend_ = entry_.is_dir() && entry_.depth_ < options_.max_depth;
    return &entry_;
  }
  return nullptr;
}

}  // namespace korvanel::platform
