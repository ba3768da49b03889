/*
 * Replaces the open family and read with versions that fail a set number of times for names with a
 * given ending. One shared state holds a single rule for opens and a single rule for reads. An
 * open that matches the read rule leaves its descriptor in read_fd, and read fails on that
 * descriptor while failures remain, so fail_reads has to come before the open.
 */
#include "support/injected_io.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string_view>

namespace korvanel::testing {
namespace {

struct Injected {
  std::mutex mutex;
  std::string open_suffix;  // guarded by mutex
  int open_error = 0;       // guarded by mutex
  int open_times = 0;       // guarded by mutex
  std::string read_suffix;  // guarded by mutex
  int read_error = 0;       // guarded by mutex
  int read_times = 0;       // guarded by mutex
  std::atomic<int> read_fd{-1};
  std::atomic<bool> armed{false};
};

Injected& injected() {
  static Injected state;
  return state;
}

// Called with the mutex held after either count changes. The flag stays true until both counts
// reach 0, then calls go to the kernel without the lock.
void rearm(Injected& state) {
  state.armed = state.open_times > 0 || state.read_times > 0;
}

// -1 with errno set when this open is to fail; otherwise the kernel's answer.
int injected_openat(int folder, const char* file, int flags, mode_t mode) {
  Injected& state = injected();
  bool watch_reads = false;
  if (state.armed.load()) {
    std::lock_guard lock(state.mutex);
    const std::string_view name(file);
    if (state.open_times > 0 && name.ends_with(state.open_suffix)) {
      // The open rule is tried first and returns before the system call, so a failing open creates
      // nothing and starts no watch on reads.
      --state.open_times;
      rearm(state);
      errno = state.open_error;
      return -1;
    }
    watch_reads = state.read_times > 0 && name.ends_with(state.read_suffix);
  }
  const int fd = static_cast<int>(::syscall(SYS_openat, folder, file, flags, mode));
  // One descriptor is watched at a time: a later matching open replaces it, while a failed open
  // leaves it as it was.
  if (watch_reads && fd >= 0) state.read_fd = fd;
  return fd;
}

mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

// Replaces the earlier open rule, including failures it had left, rather than adding to it; the
// read rule is untouched.
void fail_opens(const std::string& suffix, int error, int times) {
  Injected& state = injected();
  std::lock_guard lock(state.mutex);
  state.open_suffix = suffix;
  state.open_error = error;
  state.open_times = times;
  rearm(state);
}

void fail_reads(const std::string& suffix, int error, int times) {
  Injected& state = injected();
  std::lock_guard lock(state.mutex);
  state.read_suffix = suffix;
  state.read_error = error;
  state.read_times = times;
  // Forgets the descriptor watched under the earlier rule, so a new suffix does not hit a file
  // opened for the old one.
  state.read_fd = -1;
  rearm(state);
}

void clear_injected_failures() {
  Injected& state = injected();
  std::lock_guard lock(state.mutex);
  // Zero counts are enough to switch both rules off; the suffixes and errors left behind are not
  // looked at until a new rule overwrites them.
  state.open_times = 0;
  state.read_times = 0;
  state.read_fd = -1;
  rearm(state);
}

}  // namespace korvanel::testing

using korvanel::testing::injected_openat;
using korvanel::testing::mode_of;

extern "C" int open(const char* file, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return injected_openat(AT_FDCWD, file, flags, mode);
}
extern "C" int open64(const char* file, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return injected_openat(AT_FDCWD, file, flags, mode);
}
extern "C" int openat(int folder, const char* file, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return injected_openat(folder, file, flags, mode);
}
extern "C" int openat64(int folder, const char* file, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return injected_openat(folder, file, flags, mode);
}
extern "C" ssize_t read(int fd, void* buffer, size_t size) {
  auto& state = korvanel::testing::injected();
  if (state.armed.load() && fd == state.read_fd.load()) {
    std::lock_guard lock(state.mutex);
    // Checked again under the lock, since another thread may have used the last failure or changed
    // the rule after the first test.
    if (state.read_times > 0 && fd == state.read_fd.load()) {
      --state.read_times;
      // With read_times 2, two reads of the descriptor fail; the second lets go of it, and the
      // third reaches the kernel.
      if (state.read_times == 0) state.read_fd = -1;
      korvanel::testing::rearm(state);
      errno = state.read_error;
      return -1;
    }
  }
  return ::syscall(SYS_read, fd, buffer, size);
}
