// A child process a test starts itself, with the argv it chooses (argv[0] included), ended and
// reaped when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace korvanel::testing {

// Kills and reaps the child `pid` when it is running, and marks it gone.
inline void end_child(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

class SpawnedProcess {
 public:
  SpawnedProcess(const std::filesystem::path& program, std::vector<std::string> argv)
      : argv_(std::move(argv)) {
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

  // Waits (at most five seconds) until the child runs `program` rather than the copy of the test
  // binary it starts as, so a snapshot sees its own command line.
  bool wait_for_exec(const std::filesystem::path& program) const {
    std::error_code ec;
    const auto want = std::filesystem::canonical(program, ec);
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      const auto exe = std::filesystem::read_symlink(
          std::filesystem::path("/proc") / std::to_string(pid_) / "exe", ec);
      if (!ec && exe == want) return true;
      ::usleep(10000);
    }
    return false;
  }

  void stop() { end_child(pid_); }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
};

// A copy of the test process that names itself `name` with prctl(PR_SET_NAME), as any program may,
// and then keeps one processor busy until it is ended; ended and reaped when the object goes.
class RenamedProcess {
 public:
  explicit RenamedProcess(const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
      [[maybe_unused]] const auto wrote = ::write(ready[1], "r", 1);
      volatile unsigned long spin = 0;
      for (;;) {
        const unsigned long next = spin + 1;
        spin = next;
      }
    }
    ::close(ready[1]);
    char byte = 0;
    if (pid_ > 0 && ::read(ready[0], &byte, 1) != 1) stop();
    ::close(ready[0]);
  }
  RenamedProcess(const RenamedProcess&) = delete;
  RenamedProcess& operator=(const RenamedProcess&) = delete;
  ~RenamedProcess() { stop(); }

  pid_t pid() const { return pid_; }

  void stop() { end_child(pid_); }

 private:
  pid_t pid_ = -1;
};

}  // namespace korvanel::testing
