/*
 * Raises the process's soft limit on open descriptors to the hard limit and tells how many more it
 * can open. Both functions take the limit from the same helper.
 */
#include "platform/process_limits.h"

#include <dirent.h>
#include <sys/resource.h>

#include <limits>

namespace korvanel::platform {
namespace {

std::uint64_t soft_limit() noexcept {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return 1024;
  if (limits.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return limits.rlim_cur;
}

}  // namespace

std::uint64_t raise_open_file_limit() noexcept {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) == 0 && limits.rlim_cur != limits.rlim_max) {
    limits.rlim_cur = limits.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limits);
  }
  // Read back, so a refused raise reports the limit still in force.
  return soft_limit();
}

std::uint64_t open_file_room() noexcept {
  const std::uint64_t limit = soft_limit();
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 0;  // not even one more handle, or no /proc: assume none to spare
  std::uint64_t open = 0;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] != '.') ++open;
  }
  ::closedir(fds);
  if (open > 0) --open;  // the listing's own handle
  // Limit 1024 with 30 open leaves 994; the test keeps the unsigned subtraction from wrapping.
  return open >= limit ? 0 : limit - open;
}

}  // namespace korvanel::platform
