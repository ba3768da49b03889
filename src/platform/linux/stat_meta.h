// FileMeta from a stat record: how the walker and the metadata reads report an entry.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "platform/dir_walker.h"

namespace korvanel::platform {

// Symlink can only come from a record taken without following links (lstat); after stat, a link
// shows its target's kind. Sockets, pipes and devices all become Other.
inline EntryKind kind_of_mode(mode_t mode) noexcept {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

inline FileMeta meta_of(const struct stat& st) noexcept {
  FileMeta meta;
  meta.kind = kind_of_mode(st.st_mode);
  meta.size = static_cast<std::uint64_t>(st.st_size);
  // The seconds are widened to 64 bits before the multiplication, so it is not done in a narrower
  // time_t: 2 s and 5 ns give 2'000'000'005.
  meta.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  meta.device = static_cast<std::uint64_t>(st.st_dev);
  meta.inode = static_cast<std::uint64_t>(st.st_ino);
  meta.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                  static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return meta;
}

}  // namespace korvanel::platform
