// A user namespace of a test's own, with an inotify watch limit it chooses, so a test reaches the
// limit without touching the machine's.
#pragma once

#include <fmt/format.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace korvanel::testing {

// Runs `body` in a child process in a user namespace of its own, where this user may hold `limit`
// inotify watches, so the limit is reached without touching the machine's. The answer is what
// `body` returns (empty when all went well), or nothing when no such namespace can be had.
inline std::optional<std::string> with_watch_limit(int limit,
                                                   const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const uid_t uid = ::getuid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string answer = "\x01";  // no namespace
    if (::unshare(CLONE_NEWUSER) == 0) {
      std::ofstream(fmt::format("/proc/{}/uid_map", ::getpid())) << "0 " << uid << " 1\n";
      std::ofstream sysctl("/proc/sys/user/max_inotify_watches");
      sysctl << limit << std::flush;
      if (sysctl) answer = body();
    }
    [[maybe_unused]] const auto wrote = ::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (answer == "\x01") return std::nullopt;
  return answer;
}

}  // namespace korvanel::testing
