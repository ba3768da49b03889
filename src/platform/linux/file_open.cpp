#include "platform/file_open.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/linux/long_path.h"
#include "platform/private_files.h"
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

namespace {

// What the open `fd` reports, once it is checked to be a regular file, which is then read ahead
// as a scan reads it. Closes `fd` and throws when it is anything else.
OpenFileInfo regular_file_info(int fd) {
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
  return info;
}

// O_NONBLOCK makes the open of a FIFO return at once; on a regular file it changes nothing.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

}  // namespace

ReadFile open_regular_file(const std::filesystem::path& path) {
  // A path longer than PATH_MAX, as a deep walk collects it, is opened piece by piece.
  linux_path::AtPath at;
  if (!at.resolve(path.c_str())) throw last_os_error();
  int fd;
  do {
    fd = ::openat(at.handle(), at.name(), kReadFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw last_os_error();
  const OpenFileInfo info = regular_file_info(fd);
  return ReadFile(fd, info);
}

ReadFile open_regular_file_without_links(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text.find('\0') != std::string::npos) throw os_error(EINVAL);
  struct open_how how {};
  how.flags = kReadFlags | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, text.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  // A link on the way (ELOOP), a name longer than the kernel resolves at once, or a kernel (or a
  // filter in front of it) without the call: the walk names the link or opens the file.
  if (fd < 0 && errno != ELOOP && errno != ENAMETOOLONG && errno != ENOSYS && errno != EPERM) {
    throw last_os_error();
  }
  if (fd < 0) {
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") throw os_error(EINVAL);
    const FolderHandle folder = FolderHandle::open_without_links(parent, false);
    do {
      fd = ::openat(folder.native_handle(), name.c_str(), kReadFlags | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int error = errno;
      struct stat st {};
      if (error == ELOOP &&
          ::fstatat(folder.native_handle(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        throw LinkOnPathError(text);
      }
      throw os_error(error);
    }
  }
  const int handle = static_cast<int>(fd);
  const OpenFileInfo info = regular_file_info(handle);
  return ReadFile(handle, info);
}

namespace {

FileTooLargeError too_large(std::uint64_t max_bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  if (max_bytes % kMiB == 0) {
    return FileTooLargeError(fmt::format("larger than {} MiB", max_bytes / kMiB));
  }
  if (max_bytes % 1024 == 0) {
    return FileTooLargeError(fmt::format("larger than {} KiB", max_bytes / 1024));
  }
  return FileTooLargeError(fmt::format("larger than {} bytes", max_bytes));
}

}  // namespace

int read_exactly_at(int handle, std::span<std::uint8_t> bytes, std::uint64_t offset) noexcept {
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        ::pread(handle, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != 0 ? errno : EIO;
    if (n == 0) return kReadEndedEarly;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string read_whole(ReadFile& file, std::uint64_t max_bytes) {
  const std::uint64_t expected = file.info().size;
  if (expected > max_bytes) throw too_large(max_bytes);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({expected, max_bytes, 1 << 26})));
  char buffer[65536];
  while (const std::size_t n = file.read(buffer, sizeof buffer)) {
    if (n > max_bytes - bytes.size()) throw too_large(max_bytes);
    bytes.append(buffer, n);
  }
  if (bytes.size() < expected) {
    throw ReadEndedEarlyError(
        fmt::format("read ended after {} of {} bytes", bytes.size(), expected));
  }
  return bytes;
}

std::string read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  for (int attempt = 1;; ++attempt) {
    ReadFile file = open_regular_file(path);
    try {
      return read_whole(file, max_bytes);
    } catch (const ReadEndedEarlyError&) {
      if (attempt >= kWholeReadAttempts) throw;
    }
  }
}

}  // namespace korvanel::platform
