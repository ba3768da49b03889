/*
 * Looks up a path's metadata through one helper; the callers differ in whether a final link is
 * followed and in how failure is told: an empty optional, a bool or an exception.
 */
#include "platform/file_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "platform/linux/long_path.h"
#include "platform/linux/stat_meta.h"
#include "util/os_error.h"

namespace korvanel::platform {

namespace {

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
  return meta_of(st);
}

// Describes a link itself, so a dangling one has metadata here but none from file_metadata.
std::optional<FileMeta> entry_metadata(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (stat_any(path.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return meta_of(st);
}

// False does not prove the path exists: a lookup refused with EACCES gives false too. Links are
// followed, so a dangling one counts as absent.
bool is_absent(const std::filesystem::path& path) noexcept {
  struct stat st {};
  return stat_any(path.c_str(), st) != 0 && errno == ENOENT;
}

FileMeta read_file_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (stat_any(path.c_str(), st) != 0) throw last_os_error();
  return meta_of(st);
}

}  // namespace korvanel::platform
