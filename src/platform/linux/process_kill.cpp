// Process termination through pidfd_open and pidfd_send_signal, waiting on the pidfd for the exit.
// A pidfd turns readable once its process has exited, reaped or not.
#include "platform/process_kill.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>

#include "platform/file_io.h"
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

// Waits until `pidfd`'s process has exited or `deadline` has passed; true when it exited.
bool wait_for_exit(int pidfd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{pidfd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

namespace {

KillResult kill_through(int pidfd, std::chrono::milliseconds wait);

}  // namespace

std::shared_ptr<const ProcessHandle> ProcessHandle::open(std::uint32_t pid,
                                                         std::uint64_t start_ticks) {
  Fd pidfd(pidfd_open(pid));
  if (pidfd.get() < 0) return nullptr;
  // Checked after the handle exists: it is the process that had these ticks.
  const auto ticks = process_start_ticks(pid);
  if (!ticks || *ticks != start_ticks) return nullptr;
  return std::shared_ptr<const ProcessHandle>(new ProcessHandle(pidfd.release(), pid));
}

ProcessHandle::~ProcessHandle() { ::close(fd_); }

KillResult ProcessHandle::kill(std::chrono::milliseconds wait) const {
  return kill_through(fd_, wait);
}

KillResult kill_process(std::uint32_t pid, std::uint64_t start_ticks,
                        std::chrono::milliseconds wait) {
  const Fd pidfd(pidfd_open(pid));
  if (pidfd.get() < 0) return {KillResult::Outcome::OpenFailed, last_os_error().what()};
  // Checked after the handle exists: from here on the id cannot move to another process.
  const auto ticks = process_start_ticks(pid);
  if (!ticks || *ticks != start_ticks) return {KillResult::Outcome::Reused, {}};
  return kill_through(pidfd.get(), wait);
}

namespace {

KillResult kill_through(int pidfd, std::chrono::milliseconds wait) {
  if (pidfd_send_signal(pidfd, SIGKILL) != 0) {
    return {KillResult::Outcome::SignalFailed, last_os_error().what()};
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{pidfd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return {KillResult::Outcome::Exited, {}};
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return {KillResult::Outcome::SignalFailed, last_os_error().what()};
    return {KillResult::Outcome::SignalFailed,
            fmt::format("the process did not exit within {} ms", wait.count())};
  }
}

}  // namespace

std::vector<std::uint32_t> child_processes() {
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string text;
    try {
      text = file_io::read_file(task.path() / "children");
    } catch (const Error&) {
      continue;  // the thread ended meanwhile
    }
    std::istringstream fields(text);
    for (std::uint32_t pid = 0; fields >> pid;) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

std::size_t end_child_processes(std::chrono::milliseconds grace) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<std::unique_ptr<Fd>> running;
  for (const std::uint32_t pid : child_processes()) {
    auto pidfd = std::make_unique<Fd>(pidfd_open(pid));
    if (pidfd->get() < 0) continue;  // reaped meanwhile
    // With the handle held the id cannot move; a process that is not ours any more is left alone.
    const auto identity = process_identity(pid);
    if (!identity || identity->parent_pid != self) continue;
    if (pidfd_send_signal(pidfd->get(), SIGTERM) == 0) running.push_back(std::move(pidfd));
  }
  const auto wait_all = [&](std::chrono::steady_clock::time_point deadline) {
    std::erase_if(running,
                  [&](const auto& pidfd) { return wait_for_exit(pidfd->get(), deadline); });
  };
  wait_all(std::chrono::steady_clock::now() + grace);
  for (const auto& pidfd : running) pidfd_send_signal(pidfd->get(), SIGKILL);
  wait_all(std::chrono::steady_clock::now() + grace);
  return running.size();
}

}  // namespace korvanel::platform
