/*
 * Stands in front of the C library's file calls and makes chosen ones fail or reads end early.
 * Open, stat, rename and link faults are matched by name and taken before the kernel is asked.
 * Read faults and early ends wait for an open of a matching name, then move to the descriptor it
 * returned, where read and pread find them and close drops them. One mutex guards the lists, and
 * armed counts the entries waiting in them, so calls skip the lock at zero.
 */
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

#include "util/os_error.h"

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
struct EarlyEnd {
  std::string name_end;
  std::size_t bytes;
};
// One early end bound to an open descriptor. Both counts start at the same value; read uses up
// left as it delivers bytes, while pread compares its offset with limit, which stays fixed.
struct CutDescriptor {
  int fd;
  std::size_t left;   // bytes the descriptor still delivers by read
  std::size_t limit;  // where its file ends for pread
  bool fired;
};
// Both guarded by faults_mutex().
std::vector<EarlyEnd>& early_ends() {
  static std::vector<EarlyEnd> list;
  return list;
}
std::vector<CutDescriptor>& cut_descriptors() {
  static std::vector<CutDescriptor> list;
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
    // The oldest matching entry wins, so different errors for one name come out in the order they
    // were armed. The erase invalidates the iterator, hence the return straight after it.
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
    // take() counted the fault as spent, but it still waits on the descriptor; without this the
    // count could reach 0 and take_read would skip its list.
    armed.fetch_add(1);
    fired.fetch_sub(1);  // counted when the read fails
  }
}

// A descriptor just opened by `name`: when an early end waits for that name, its reads stop there.
void arm_early_end(const char* name, int fd) {
  if (fd < 0 || armed.load() == 0 || name == nullptr) return;
  const std::string_view given(name);
  const std::lock_guard lock(faults_mutex());
  auto& list = early_ends();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (given.ends_with(it->name_end)) {
      // bytes fills both left and limit, because a fresh descriptor starts at offset 0. The entry
      // only moves between lists, so armed keeps its value.
      cut_descriptors().push_back({fd, it->bytes, it->bytes, false});
      list.erase(it);
      return;  // still armed until the descriptor closes
    }
  }
}

// How many bytes a read of `size` at `offset` (or, below 0, at the descriptor's position) may
// deliver on `fd`; `size` when it is not cut.
std::size_t allowed_read(int fd, std::size_t size, long long offset) {
  if (armed.load() == 0) return size;
  const std::lock_guard lock(faults_mutex());
  for (auto& cut : cut_descriptors()) {
    if (cut.fd != fd) continue;
    std::size_t left = cut.left;
    if (offset >= 0) {
      const auto at = static_cast<std::size_t>(offset);
      // With limit 3, a pread at offset 2 may deliver 1 byte and one at offset 3 or beyond 0;
      // testing first keeps the unsigned subtraction from wrapping.
      left = at >= cut.limit ? 0 : cut.limit - at;
    }
    // A read that fits exactly is not cut: with 3 left, a read of 3 passes uncounted and the next,
    // finding 0 left, fires. The flag keeps later short reads from counting again.
    if (size > left && !cut.fired) {
      cut.fired = true;
      fired.fetch_add(1);
    }
    // A result of 0 makes the kernel read 0 bytes and return 0, which the caller takes for the end
    // of the file.
    return size < left ? size : left;
  }
  return size;
}

// Takes what a read really delivered off the descriptor's allowance: with 3 left, a read that got
// 2 leaves 1. The subtraction is capped at left, so the unsigned count stops at 0.
void count_read(int fd, std::size_t got) {
  if (armed.load() == 0) return;
  const std::lock_guard lock(faults_mutex());
  for (auto& cut : cut_descriptors()) {
    if (cut.fd == fd) cut.left -= got < cut.left ? got : cut.left;
  }
}

// Gives the error waiting on this descriptor, or 0, and removes it, so the following read can
// reach the kernel. Only here does a read fault finally count as fired.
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

// Drops what is tied to a descriptor about to close, since the kernel reuses the number and a
// later file would inherit the fault. Faults dropped here do not count as fired.
void forget_descriptor(int fd) {
  if (armed.load() == 0) return;
  const std::lock_guard lock(faults_mutex());
  auto& list = armed_reads();
  const auto before = list.size();
  std::erase_if(list, [fd](const auto& entry) { return entry.first == fd; });
  auto& cuts = cut_descriptors();
  const auto cuts_before = cuts.size();
  std::erase_if(cuts, [fd](const auto& cut) { return cut.fd == fd; });
  armed.fetch_sub(static_cast<int>(before - list.size() + cuts_before - cuts.size()));
}

int fail(int error) {
  errno = error;
  return -1;
}

// The fault is taken before the system call, so a failing open creates or truncates nothing. The
// raw syscall is needed because calling openat by name would land in the wrapper below and
// recurse.
int open_at(int dir, const char* file, int flags, va_list args) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
  if (const int error = take(FaultCall::Open, file); error != 0) return fail(error);
  const int fd = static_cast<int>(::syscall(SYS_openat, dir, file, flags, mode));
  arm_read(file, fd);
  arm_early_end(file, fd);
  return fd;
}

int stat_at(int dir, const char* file, struct stat* st, int flags) {
  if (const int error = take(FaultCall::Stat, file); error != 0) return fail(error);
  return static_cast<int>(::syscall(SYS_newfstatat, dir, file, st, flags));
}

// Matches the new name, so a file written under a temporary name is caught at the step that puts
// it in place. With flags 0, renameat2 acts as a plain renameat.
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
  // With times 3, three equal entries go in and armed goes up by 3, so each later match uses up
  // one.
  for (int i = 0; i < times; ++i) faults().push_back({call, name_end, error});
  armed.fetch_add(times);
}

void end_reads_early(std::string name_end, std::size_t bytes, int times) {
  const std::lock_guard lock(faults_mutex());
  for (int i = 0; i < times; ++i) early_ends().push_back({name_end, bytes});
  armed.fetch_add(times);
}

const char* describe(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::Error:
      return "a read error";
    case ReadFailure::EndsAtStart:
      return "a read that ends at the start";
    case ReadFailure::EndsPartWay:
      return "a read that ends part way";
  }
  return "";
}

void arm_read_failure(ReadFailure failure, const std::string& name_end, int times) {
  switch (failure) {
    case ReadFailure::Error:
      fail_next(FaultCall::Read, name_end, EIO, times);
      break;
    case ReadFailure::EndsAtStart:
      end_reads_early(name_end, 0, times);
      break;
    case ReadFailure::EndsPartWay:
      end_reads_early(name_end, 3, times);
      break;
  }
}

std::string read_failure_text(ReadFailure failure) {
  if (failure == ReadFailure::Error) return os_error_text(EIO);
  return "read ended after";
}

int faults_fired() { return fired.load(); }

// Descriptors that are still open lose their waiting errors and cuts too, and read normally from
// here on. Setting armed to 0 restores the path without the lock.
void clear_faults() {
  const std::lock_guard lock(faults_mutex());
  faults().clear();
  armed_reads().clear();
  early_ends().clear();
  cut_descriptors().clear();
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
  const ssize_t got =
      ::syscall(SYS_read, fd, buffer, korvanel::testing::allowed_read(fd, size, -1));
  // Skips -1, which would turn into a huge size_t and use up the whole allowance.
  if (got > 0) korvanel::testing::count_read(fd, static_cast<size_t>(got));
  return got;
}

// There is no count_read here: pread leaves the descriptor's position alone, so the cut is worked
// out from offset each time and the allowance for read stays untouched.
ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  if (const int error = korvanel::testing::take_read(fd); error != 0) {
    return korvanel::testing::fail(error);
  }
  return ::syscall(SYS_pread64, fd, buffer, korvanel::testing::allowed_read(fd, size, offset),
                   offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
  if (const int error = korvanel::testing::take_read(fd); error != 0) {
    return korvanel::testing::fail(error);
  }
  return ::syscall(SYS_pread64, fd, buffer, korvanel::testing::allowed_read(fd, size, offset),
                   offset);
}

int close(int fd) {
  // Has to come before the system call: once the kernel frees the number, another thread's open
  // may get it, and this would drop that file's faults.
  korvanel::testing::forget_descriptor(fd);
  return static_cast<int>(::syscall(SYS_close, fd));
}

// noexcept matches glibc's own declaration of the stat family, with which this definition has to
// agree.
int stat(const char* file, struct stat* st) noexcept {
  return korvanel::testing::stat_at(AT_FDCWD, file, st, 0);
}

int stat64(const char* file, struct stat64* st) noexcept {
  // The cast relies on struct stat and struct stat64 having one layout, as in glibc on 64-bit
  // Linux.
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

// Has a system call and a result type of its own, so it cannot go through stat_at, but it uses up
// the same Stat faults.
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
