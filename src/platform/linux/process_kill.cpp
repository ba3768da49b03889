// Process termination through pidfd_open and pidfd_send_signal, waiting on the pidfd for the exit.
#include "platform/process_kill.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/unique_fd.h"
#include "platform/process_table.h"
#include "util/os_error.h"

namespace korvanel::platform {
namespace {

int pidfd_open(std::uint32_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

using linux_fd::Fd;

}  // namespace

KillResult kill_process(std::uint32_t pid, std::uint64_t start_ticks,
                        std::chrono::milliseconds wait) {
  const Fd pidfd(pidfd_open(pid));
  if (pidfd.get() < 0) return {KillResult::Outcome::OpenFailed, last_os_error().what()};
  // Checked after the handle exists: from here on the id cannot move to another process.
  const auto ticks = process_start_ticks(pid);
  if (!ticks || *ticks != start_ticks) return {KillResult::Outcome::Reused, {}};
  if (pidfd_send_signal(pidfd.get(), SIGKILL) != 0) {
    return {KillResult::Outcome::SignalFailed, last_os_error().what()};
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{pidfd.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return {KillResult::Outcome::Exited, {}};
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {KillResult::Outcome::SignalFailed, last_os_error().what()};
    return {KillResult::Outcome::SignalFailed,
            fmt::format("the process did not exit within {} ms", wait.count())};
  }
}

}  // namespace korvanel::platform
