// A child process a test starts itself, with the argv it chooses (argv[0] included), ended and
// reaped when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace korvanel::testing {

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

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
};

}  // namespace korvanel::testing
