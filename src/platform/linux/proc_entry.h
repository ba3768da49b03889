// Bounded reads of the entries of one /proc/<pid> folder through a descriptor of that folder, for
// the Linux process files. Entries under /proc report size 0, so every read runs to end of file,
// but never past the caller's bound. For a process that has ended, the kernel answers ESRCH through
// a descriptor that still names it, so what is read always belongs to the process the folder was
// opened for.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/linux/unique_fd.h"

namespace korvanel::platform::proc_entry {

// A symbolic link's target longer than this is taken for unreadable.
inline constexpr std::size_t kLinkLimit = 64 * 1024;

// The file `name` under the folder `dir`, at most `limit` bytes; nothing when it cannot be opened
// or read.
inline std::optional<std::string> read_at(int dir, const char* name, std::size_t limit) {
  const linux_fd::Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  while (bytes.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The target of the link `name` under the folder `dir`; nothing when it cannot be read or is
// longer than kLinkLimit.
inline std::optional<std::string> read_link_at(int dir, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= kLinkLimit) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

}  // namespace korvanel::platform::proc_entry
