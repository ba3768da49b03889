#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.h"

namespace korvanel::platform {
namespace {

// Takes the lock on `fd`, closing it when that fails.
void lock_or_close(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const Error error = last_os_error();
    ::close(fd);
    throw error;
  }
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& lock_path) {
  if (lock_path.native().find('\0') != std::string::npos) {
    throw Error("path contains a NUL byte");
  }
  fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) throw last_os_error();
  lock_or_close(fd_);
}

FileLock FileLock::on_folder(const std::filesystem::path& folder) {
  if (folder.native().find('\0') != std::string::npos) throw Error("path contains a NUL byte");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw last_os_error();
  lock_or_close(fd);
  return FileLock(fd);
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvanel::platform
