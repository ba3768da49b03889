/*
 * Holds an exclusive flock on a file or folder for as long as a FileLock keeps the descriptor
 * open. Each way in opens the path, takes the lock and hands the descriptor to fd_, whose close in
 * the destructor lets the next holder in. The constructor and on_folder wait in the kernel without
 * limit, while private_file polls until its patience runs out. A failure after the open closes the
 * descriptor before throwing.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "util/os_error.h"

namespace korvanel::platform {
namespace {

// Takes the lock on `fd`, closing it when that fails.
void lock_or_close(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Captured before the close, which may overwrite errno.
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
  // A throw here skips the destructor, so the helper has to close the descriptor itself.
  lock_or_close(fd_);
}

FileLock FileLock::on_folder(const std::filesystem::path& folder) {
  if (folder.native().find('\0') != std::string::npos) throw Error("path contains a NUL byte");
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw last_os_error();
  lock_or_close(fd);
  return FileLock(fd);
}

FileLock FileLock::private_file(const std::filesystem::path& lock_path,
                                std::chrono::milliseconds patience) {
  if (lock_path.native().find('\0') != std::string::npos) {
    throw Error("path contains a NUL byte");
  }
  const int fd =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) throw last_os_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const Error error = last_os_error();
    ::close(fd);
    throw error;
  }
  // The 0600 above applies only to a file this open creates, so an existing one is checked through
  // its descriptor: mode 0640 leaves 040 under the mask and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    throw Error(fmt::format("{} is not a lock file of this user's alone (owner uid {}, mode {:04o})",
                            lock_path.string(), st.st_uid, st.st_mode & 07777));
  }
  // Polled rather than waited for in the kernel, so the wait has an end.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const Error error = last_os_error();
      ::close(fd);
      throw error;
    }
    // Tested after an attempt, so zero patience still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      // Rounded up, so 1500 ms reads as 2 seconds.
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(patience).count();
      throw LockTimeoutError(fmt::format("{} stayed locked for {} second{}", lock_path.string(),
                                         seconds, seconds == 1 ? "" : "s"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvanel::platform
