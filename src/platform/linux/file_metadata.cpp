#include "platform/file_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "platform/linux/long_path.h"
#include "util/os_error.h"

namespace korvanel::platform {

namespace {

FileMeta from_stat(const struct stat& st) noexcept {
  FileMeta meta;
  if (S_ISREG(st.st_mode)) {
    meta.kind = EntryKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    meta.kind = EntryKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    meta.kind = EntryKind::Symlink;
  } else {
    meta.kind = EntryKind::Other;
  }
  meta.size = static_cast<std::uint64_t>(st.st_size);
  meta.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  meta.device = static_cast<std::uint64_t>(st.st_dev);
  meta.inode = static_cast<std::uint64_t>(st.st_ino);
  return meta;
}

// stat() (or lstat() with AT_SYMLINK_NOFOLLOW) that also takes paths longer than PATH_MAX.
int stat_any(const char* path, struct stat& st, int flags = 0) noexcept {
  linux_path::AtPath at;
  if (!at.resolve(path)) return -1;
  return ::fstatat(at.handle(), at.name(), &st, flags);
}

}  // namespace

std::optional<FileMeta> file_metadata(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (stat_any(path.c_str(), st) != 0) return std::nullopt;
  return from_stat(st);
}

std::optional<FileMeta> entry_metadata(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (stat_any(path.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return from_stat(st);
}

FileMeta read_file_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (stat_any(path.c_str(), st) != 0) throw last_os_error();
  return from_stat(st);
}

}  // namespace korvanel::platform
