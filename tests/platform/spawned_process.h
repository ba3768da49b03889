// Child processes a test starts itself: a program with the argv it chooses (argv[0] included), or
// a fork of the test process at some endless work; each is ended and reaped when its object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace korvanel::testing {

// Kills and reaps the child `pid` when it is running, and marks it gone; false when it was not
// running or could not be reaped.
inline bool end_child(pid_t& pid) {
  if (pid <= 0) return false;
  ::kill(pid, SIGKILL);
  int status = 0;
  const bool reaped = ::waitpid(pid, &status, 0) == pid;
  pid = -1;
  return reaped;
}

// A fork of the test process that runs `body` until it is ended. The body calls its `ready`
// argument once it is at the work the test waits for (and never returns, or the child ends); the
// constructor returns after that call, or with pid() -1 when the child could not start or ended
// first. The child is a fork: its body must not wait for threads of the parent.
class ForkedChild {
 public:
  using Ready = std::function<void()>;
  explicit ForkedChild(const std::function<void(const Ready& ready)>& body) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      body([fd = ready[1]] {
        if (::write(fd, "r", 1) != 1) std::_Exit(1);
      });
      std::_Exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    if (pid_ > 0 && ::read(ready[0], &byte, 1) != 1) stop();
    ::close(ready[0]);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild() { stop(); }

  pid_t pid() const { return pid_; }

  // Ends the child now; false when it was not running or could not be reaped.
  bool stop() { return end_child(pid_); }

 private:
  pid_t pid_ = -1;
};

// A child that exchanges the names `a` and `b` (renameat2 RENAME_EXCHANGE) without pause, as
// someone racing a check of one of them would; ready once the first exchange is done.
inline ForkedChild exchanging_names(const std::filesystem::path& a,
                                    const std::filesystem::path& b) {
  return ForkedChild([&](const ForkedChild::Ready& ready) {
    bool told = false;
    for (;;) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 && !told) {
        ready();
        told = true;
      }
    }
  });
}

class SpawnedProcess {
 public:
  SpawnedProcess(const std::filesystem::path& program, std::vector<std::string> argv)
      : program_(program), argv_(std::move(argv)) {
    std::vector<char*> raw;
    for (auto& arg : argv_) raw.push_back(arg.data());
    raw.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, raw.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  ~SpawnedProcess() { stop(); }

  pid_t pid() const { return pid_; }

  // Waits (at most ten seconds) until the child runs `program` with its own arguments, rather than
  // the copy of the test binary it starts as, so a snapshot sees its command line. The kernel
  // points /proc/<pid>/exe at the new program before it lays out the new arguments, so the
  // command line is waited for too: the argv given here when `program` is the one spawned, else
  // (a shell that execs it) any other than the spawned one's.
  bool wait_for_exec(const std::filesystem::path& program) const {
    std::error_code ec;
    const auto want = std::filesystem::canonical(program, ec);
    const bool spawned = want == std::filesystem::canonical(program_, ec);
    std::string spawned_cmdline;
    for (const auto& arg : argv_) spawned_cmdline.append(arg).push_back('\0');
    const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid_);
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      const auto exe = std::filesystem::read_symlink(proc / "exe", ec);
      if (!ec && exe == want) {
        const std::string cmdline = read_all(proc / "cmdline");
        if (spawned ? cmdline == spawned_cmdline : !cmdline.empty() && cmdline != spawned_cmdline) {
          return true;
        }
      }
      ::usleep(10000);
    }
    return false;
  }

  void stop() { end_child(pid_); }

 private:
  static std::string read_all(const std::filesystem::path& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
  }

  std::filesystem::path program_;
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
};

// A copy of the test process that names itself `name` with prctl(PR_SET_NAME), as any program may,
// and then keeps one processor busy until it is ended; ended and reaped when the object goes.
class RenamedProcess : public ForkedChild {
 public:
  explicit RenamedProcess(const std::string& name)
      : ForkedChild([&](const Ready& ready) {
          ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
          ready();
          volatile unsigned long spin = 0;
          for (;;) {
            const unsigned long next = spin + 1;
            spin = next;
          }
        }) {}
};

}  // namespace korvanel::testing
