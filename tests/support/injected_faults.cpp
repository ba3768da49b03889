#include "support/injected_faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

namespace korvanel::testing {
namespace {

struct Fault {
  FaultCall call;
  std::string name_end;
  int error;
};

std::mutex& faults_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Both guarded by faults_mutex().
std::vector<Fault>& faults() {
  static std::vector<Fault> list;
  return list;
}
std::vector<std::pair<int, int>>& armed_reads() {  // descriptor, error
  static std::vector<std::pair<int, int>> list;
  return list;
}
// Nothing armed: every call goes straight through without the lock.
std::atomic<int> armed{0};
std::atomic<int> fired{0};

// The error of the armed fault for `call` on `name`, taken off the list; 0 when none.
int take(FaultCall call, const char* name) {
  if (armed.load() == 0 || name == nullptr) return 0;
  const std::string_view given(name);
  const std::lock_guard lock(faults_mutex());
  auto& list = faults();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->call == call && given.ends_with(it->name_end)) {
      const int error = it->error;
      list.erase(it);
      armed.fetch_sub(1);
      fired.fetch_add(1);
      return error;
    }
  }
  return 0;
}

// A descriptor just opened by `name`: when a read fault waits for that name, its next read fails.
void arm_read(const char* name, int fd) {
  if (fd < 0) return;
  if (const int error = take(FaultCall::Read, name); error != 0) {
    const std::lock_guard lock(faults_mutex());
    armed_reads().emplace_back(fd, error);
    armed.fetch_add(1);
    fired.fetch_sub(1);  // counted when the read fails
  }
}

int take_read(int fd) {
  if (armed.load() == 0) return 0;
  const std::lock_guard lock(faults_mutex());
  auto& list = armed_reads();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first == fd) {
      const int error = it->second;
      list.erase(it);
      armed.fetch_sub(1);
      fired.fetch_add(1);
      return error;
    }
  }
  return 0;
}

void forget_descriptor(int fd) {
  if (armed.load() == 0) return;
  const std::lock_guard lock(faults_mutex());
  auto& list = armed_reads();
  const auto before = list.size();
  std::erase_if(list, [fd](const auto& entry) { return entry.first == fd; });
  armed.fetch_sub(static_cast<int>(before - list.size()));
}

int fail(int error) {
  errno = error;
  return -1;
}

int open_at(int dir, const char* file, int flags, va_list args) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
  if (const int error = take(FaultCall::Open, file); error != 0) return fail(error);
  const int fd = static_cast<int>(::syscall(SYS_openat, dir, file, flags, mode));
  arm_read(file, fd);
  return fd;
}

int stat_at(int dir, const char* file, struct stat* st, int flags) {
  if (const int error = take(FaultCall::Stat, file); error != 0) return fail(error);
  return static_cast<int>(::syscall(SYS_newfstatat, dir, file, st, flags));
}

int rename_at(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (const int error = take(FaultCall::Rename, to); error != 0) return fail(error);
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

int link_at(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (const int error = take(FaultCall::Link, to); error != 0) return fail(error);
  return static_cast<int>(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
}

}  // namespace

void fail_next(FaultCall call, std::string name_end, int error, int times) {
  const std::lock_guard lock(faults_mutex());
  for (int i = 0; i < times; ++i) faults().push_back({call, name_end, error});
  armed.fetch_add(times);
}

int faults_fired() { return fired.load(); }

void clear_faults() {
  const std::lock_guard lock(faults_mutex());
  faults().clear();
  armed_reads().clear();
  armed.store(0);
  fired.store(0);
}

}  // namespace korvanel::testing

using korvanel::testing::FaultCall;

// The C library's names, as the program's code and the C++ library call them.
extern "C" {

int open(const char* file, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = korvanel::testing::open_at(AT_FDCWD, file, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* file, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = korvanel::testing::open_at(AT_FDCWD, file, flags, args);
  va_end(args);
  return fd;
}

int openat(int dir, const char* file, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = korvanel::testing::open_at(dir, file, flags, args);
  va_end(args);
  return fd;
}

int openat64(int dir, const char* file, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = korvanel::testing::open_at(dir, file, flags, args);
  va_end(args);
  return fd;
}

ssize_t read(int fd, void* buffer, size_t size) {
  if (const int error = korvanel::testing::take_read(fd); error != 0) {
    return korvanel::testing::fail(error);
  }
  return ::syscall(SYS_read, fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  if (const int error = korvanel::testing::take_read(fd); error != 0) {
    return korvanel::testing::fail(error);
  }
  return ::syscall(SYS_pread64, fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  if (const int error = korvanel::testing::take_read(fd); error != 0) {
    return korvanel::testing::fail(error);
  }
  return ::syscall(SYS_pread64, fd, buffer, size, offset);
}

int close(int fd) {
  korvanel::testing::forget_descriptor(fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}

int stat(const char* file, struct stat* st) noexcept {
  return korvanel::testing::stat_at(AT_FDCWD, file, st, 0);
}

int stat64(const char* file, struct stat64* st) noexcept {
  return korvanel::testing::stat_at(AT_FDCWD, file, reinterpret_cast<struct stat*>(st), 0);
}

int lstat(const char* file, struct stat* st) noexcept {
  return korvanel::testing::stat_at(AT_FDCWD, file, st, AT_SYMLINK_NOFOLLOW);
}

int lstat64(const char* file, struct stat64* st) noexcept {
  return korvanel::testing::stat_at(AT_FDCWD, file, reinterpret_cast<struct stat*>(st),
                                    AT_SYMLINK_NOFOLLOW);
}

int fstatat(int dir, const char* file, struct stat* st, int flags) noexcept {
  return korvanel::testing::stat_at(dir, file, st, flags);
}

int fstatat64(int dir, const char* file, struct stat64* st, int flags) noexcept {
  return korvanel::testing::stat_at(dir, file, reinterpret_cast<struct stat*>(st), flags);
}

int statx(int dir, const char* file, int flags, unsigned int mask, struct statx* out) noexcept {
  if (const int error = korvanel::testing::take(FaultCall::Stat, file); error != 0) {
    return korvanel::testing::fail(error);
  }
  return static_cast<int>(::syscall(SYS_statx, dir, file, flags, mask, out));
}

int rename(const char* from, const char* to) noexcept {
  return korvanel::testing::rename_at(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  return korvanel::testing::rename_at(from_dir, from, to_dir, to, 0);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to,
              unsigned int flags) noexcept {
  return korvanel::testing::rename_at(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) noexcept {
  return korvanel::testing::link_at(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  return korvanel::testing::link_at(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
