#include "platform/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.h"
#include "util/os_error.h"

namespace korvanel::platform {

ReplacementFile ReplacementFile::create(const std::filesystem::path& temp,
                                        const std::filesystem::path& like) {
  struct stat original {};
  if (::stat(like.c_str(), &original) != 0) throw last_os_error();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw last_os_error();
  ReplacementFile file(fd, temp);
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
    : fd_(other.fd_), temp_(std::move(other.temp_)) {
  other.fd_ = -1;
  other.temp_.clear();
}

ReplacementFile::~ReplacementFile() { discard(); }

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

void ReplacementFile::commit(const std::filesystem::path& target) {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int error = errno;
    discard();
    throw os_error(error);
  }
  if (::rename(temp_.c_str(), target.c_str()) != 0) {
    const int error = errno;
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
}

}  // namespace korvanel::platform
