#include "platform/file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/linux/long_path.h"
#include "util/os_error.h"

namespace korvanel::platform {

ReadFile::ReadFile(ReadFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), info_(other.info_) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    info_ = other.info_;
  }
  return *this;
}

ReadFile::~ReadFile() { close(); }

void ReadFile::close() noexcept {
  if (handle_ >= 0) {
    ::close(handle_);
    handle_ = -1;
  }
}

std::size_t ReadFile::read(void* buffer, std::size_t size) {
  if (handle_ < 0) return 0;
  for (;;) {
    const ssize_t n = ::read(handle_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw last_os_error();
  }
}

ReadFile open_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK makes the open of a FIFO return at once; on a regular file it changes nothing.
  // A path longer than PATH_MAX, as a deep walk collects it, is opened piece by piece.
  linux_path::AtPath at;
  if (!at.resolve(path.c_str())) throw last_os_error();
  int fd;
  do {
    fd = ::openat(at.handle(), at.name(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw last_os_error();

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw os_error(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  // Reads go to the file directly and sequentially; tell the kernel to read ahead accordingly.
  // A file within the kernel's first read-ahead (128 KiB) is read whole by it anyway, and most
  // files a scan meets are that small: they are spared the system call.
  constexpr off_t kFirstReadAhead = 128 * 1024;
  if (st.st_size > kFirstReadAhead) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  OpenFileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return ReadFile(fd, info);
}

}  // namespace korvanel::platform
