#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/file_io.h"
#include "util/os_error.h"

namespace korvanel::platform {
namespace {

FileIdentity identity_from(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.links = static_cast<std::uint64_t>(st.st_nlink);
  id.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  id.mode = static_cast<unsigned>(st.st_mode & 07777);
  id.regular = S_ISREG(st.st_mode);
  id.symlink = S_ISLNK(st.st_mode);
  return id;
}

// A name no other writer picks: ".<name>.<16 random hex digits>.tmp".
std::string temp_name_for(const std::string& name) {
  unsigned char random[8];
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw last_os_error();
    }
    got += static_cast<std::size_t>(n);
  }
  std::string text = "." + name + ".";
  char hex[3];
  for (unsigned char byte : random) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    text += hex;
  }
  return text + ".tmp";
}

void sync_fd(int fd) {
  if (::fsync(fd) != 0) throw last_os_error();
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw last_os_error();
  }
  return identity_from(st);
}

void make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw last_os_error();
  if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) throw last_os_error();
}

void touch_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw last_os_error();
  ::close(fd);
}

bool publish_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temp = folder_of(path) / temp_name_for(path.filename().string());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw last_os_error();
  try {
    file_io::write_all(fd, bytes);
    sync_fd(fd);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  // link() never replaces: of two writers racing for the name exactly one succeeds.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_error = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_error == EEXIST) return false;
    throw os_error(link_error);
  }
  sync_dir(folder_of(path));
  return true;
}

bool remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw last_os_error();
}

void remove_if_same(const std::filesystem::path& path, const FileIdentity& expected) {
  const auto now = identity_of(path);
  if (!now) throw os_error(ENOENT);
  if (now->device != expected.device || now->inode != expected.inode) throw os_error(EBUSY);
  if (::unlink(path.c_str()) != 0) throw last_os_error();
}

void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw last_os_error();
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) throw os_error(error);
}

SourceFile SourceFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) {
      const auto link = identity_of(path);
      if (link && link->symlink) return SourceFile(-1, Kind::Symlink, *link);
    }
    throw os_error(error);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw os_error(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return SourceFile(-1, Kind::Other, identity_from(st));
  }
  // Reads of a regular file never block; the flag only mattered for opening a FIFO.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return SourceFile(fd, Kind::Regular, identity_from(st));
}

SourceFile::SourceFile(SourceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kind_(other.kind_), identity_(other.identity_) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
    identity_ = other.identity_;
  }
  return *this;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t SourceFile::read(void* buffer, std::size_t size) {
  if (fd_ < 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw last_os_error();
  }
}

void SourceFile::rewind() {
  if (fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) < 0) throw last_os_error();
}

PendingFile PendingFile::create(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") throw os_error(EINVAL);
  const int dir_fd = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) throw last_os_error();
  const std::string temp = temp_name_for(name);
  const int fd =
      ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    ::close(dir_fd);
    throw os_error(error);
  }
  return PendingFile(dir_fd, fd, temp, name);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      temp_name_(std::move(other.temp_name_)),
      target_name_(std::move(other.target_name_)),
      published_(std::exchange(other.published_, true)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    temp_name_ = std::move(other.temp_name_);
    target_name_ = std::move(other.target_name_);
    published_ = std::exchange(other.published_, true);
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::write(std::string_view bytes) { file_io::write_all(fd_, bytes); }

void PendingFile::set_mode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) throw last_os_error();
}

void PendingFile::publish(bool replace) {
  sync_fd(fd_);
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str(), flags) != 0) {
    // Some file systems (older NFS, FUSE) lack the no-replace rename; a hard link never
    // replaces either, and the temporary name is then dropped.
    if (errno != EINVAL || replace) throw last_os_error();
    if (::linkat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str(), 0) != 0) {
      throw last_os_error();
    }
    ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  }
  published_ = true;
  sync_fd(dir_fd_);
  ::close(fd_);
  fd_ = -1;
  ::close(dir_fd_);
  dir_fd_ = -1;
}

void PendingFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!published_ && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  published_ = true;
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

}  // namespace korvanel::platform
