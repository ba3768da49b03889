#include "platform/replacement_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_io.h"
#include "platform/file_open.h"
#include "util/os_error.h"

namespace korvanel::platform {

ReplacementFile ReplacementFile::create(const std::filesystem::path& temp,
                                        const std::filesystem::path& like) {
  const int replaced = ::open(like.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (replaced < 0) throw last_os_error();
  struct stat original {};
  const bool looked = ::fstat(replaced, &original) == 0;
  if (!looked || !S_ISREG(original.st_mode)) {
    const int error = looked ? EINVAL : errno;
    ::close(replaced);
    throw os_error(error);
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    ::close(replaced);
    throw os_error(error);
  }
  ReplacementFile file(fd, replaced, temp);
  // Owner first: changing the owner may clear set-id bits that the mode then restores.
  struct stat now {};
  if (::fstat(fd, &now) != 0) throw last_os_error();
  if ((now.st_uid != original.st_uid || now.st_gid != original.st_gid) &&
      ::fchown(fd, original.st_uid, original.st_gid) != 0) {
    throw last_os_error();
  }
  if (::fchmod(fd, original.st_mode & 07777) != 0) throw last_os_error();
  return file;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : fd_(other.fd_), replaced_(other.replaced_), temp_(std::move(other.temp_)) {
  other.fd_ = -1;
  other.replaced_ = -1;
  other.temp_.clear();
}

ReplacementFile::~ReplacementFile() {
  discard();
  if (replaced_ >= 0) ::close(replaced_);
}

bool ReplacementFile::replaces(const std::filesystem::path& target) const {
  struct stat held {};
  struct stat now {};
  return ::fstat(replaced_, &held) == 0 && ::stat(target.c_str(), &now) == 0 &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

void ReplacementFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

void ReplacementFile::write(std::string_view bytes) { file_io::write_all(fd_, bytes); }

void ReplacementFile::sync() {
  if (::fsync(fd_) != 0) throw last_os_error();
}

bool ReplacementFile::commit(const std::filesystem::path& target) {
  if (fd_ >= 0) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      const int error = errno;
      discard();
      throw os_error(error);
    }
  }
  if (::rename(temp_.c_str(), target.c_str()) != 0) {
    const int error = errno;
    if (error == EBUSY) return false;
    discard();
    throw os_error(error);
  }
  temp_.clear();
  // The rename is done; a folder that cannot be flushed only risks the change across a power loss.
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

namespace {

// Writes all of `bytes` at the start of `fd`, cuts the file there and flushes it.
void overwrite(int fd, std::string_view bytes) {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw last_os_error();
  file_io::write_all(fd, bytes);
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) throw last_os_error();
  if (::fsync(fd) != 0) throw last_os_error();
}

// The whole file from its start, whatever its offset. Fewer bytes than the handle reports are
// no whole text: they would be kept, compared or written back as if they were the file.
std::string read_all(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw last_os_error();
  const auto expected = static_cast<std::size_t>(st.st_size);
  std::string bytes;
  bytes.reserve(expected);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw last_os_error();
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() < expected) {
    throw ReadEndedEarlyError(
        fmt::format("read ended after {} of {} bytes", bytes.size(), expected));
  }
  return bytes;
}

struct Fd {
  int value = -1;
  ~Fd() {
    if (value >= 0) ::close(value);
  }
};

}  // namespace

std::string ReplacementFile::replaced_text() const { return read_all(replaced_); }

bool ReplacementFile::commit_in_place(const std::filesystem::path& target, std::string_view bytes,
                                      const std::filesystem::path& keep,
                                      const std::filesystem::path& keep_temp,
                                      std::optional<std::string_view> expected,
                                      const std::function<void()>& after_keep) {
  Fd file{::open(target.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)};
  if (file.value < 0) throw last_os_error();
  const std::string old = read_all(file.value);
  if (expected && old != *expected) return false;
  {
    // Written whole under its temporary name first: a kill while it is written leaves no `keep`
    // that holds part of the old text, which a later change would take for the file's earlier
    // text and refuse over.
    Fd copy{::open(keep_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (copy.value < 0) throw last_os_error();
    try {
      file_io::write_all(copy.value, old);
      if (::fsync(copy.value) != 0) throw last_os_error();
      if (::rename(keep_temp.c_str(), keep.c_str()) != 0) throw last_os_error();
    } catch (...) {
      ::unlink(keep_temp.c_str());
      throw;
    }
    Fd dir{::open(keep.has_parent_path() ? keep.parent_path().c_str() : ".",
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.value >= 0) ::fsync(dir.value);
  }
  if (after_keep) after_keep();
  // Other programs append without any lock, to this very file: what they added while the old
  // text was kept is looked for last of all, before it would be written over.
  if (expected) {
    bool same = false;
    try {
      same = read_all(file.value) == old;
    } catch (...) {
      ::unlink(keep.c_str());
      throw;
    }
    if (!same) {
      ::unlink(keep.c_str());
      return false;
    }
  }
  try {
    overwrite(file.value, bytes);
  } catch (...) {
    // The old text goes back; when even that fails, `keep` holds it.
    bool restored = true;
    try {
      overwrite(file.value, old);
    } catch (...) {
      restored = false;
    }
    if (restored) ::unlink(keep.c_str());
    throw;
  }
  ::unlink(keep.c_str());
  discard();
  return true;
}

bool ReplacementFile::is_mount_point(const std::filesystem::path& path) noexcept {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &info) != 0) {
    return false;
  }
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace korvanel::platform
