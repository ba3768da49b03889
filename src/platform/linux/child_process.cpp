/*
 * Runs a program without a shell and captures its output and exit code within a time and a size
 * limit. run_child connects the child's stdout and stderr to two pipes and polls both in one loop,
 * so a child that fills one is not stuck while the parent waits on the other. Passing either limit
 * kills the child, and it is then reaped before the result is returned.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "util/os_error.h"

extern char** environ;

namespace korvanel::platform {
namespace {

class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps these descriptors out of the started program; it gets only the dup2
    // copies on stdout and stderr.
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) throw last_os_error();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // With -1 stored, the destructor does not close a number again that may by then belong to
    // another file.
    fd = -1;
  }
  std::array<int, 2> fds_{-1, -1};
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads what is available from `fd` into `sink`; false once the pipe has closed.
bool drain(int fd, std::string& sink) {
  char buffer[16384];
  // One read per call: the pipe is blocking, so a second read could wait past the deadline.
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit, std::size_t output_limit) {
  Pipe out, err;
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out.write_end(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err.write_end(), STDERR_FILENO);

  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  // All copies exist before a pointer is taken, since a growing vector would move its strings and
  // leave argv dangling.
  std::vector<std::string> owned(args);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (spawn_error != 0) throw os_error(spawn_error);
  // While the parent held a write end, the pipes would never report their end.
  out.close_write();
  err.close_write();

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<pollfd, 2> fds{pollfd{out.read_end(), POLLIN, 0}, pollfd{err.read_end(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    // Worked out anew each round, so steady output does not extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (!drain(fds[i].fd, *sinks[i])) {
        // poll skips negative descriptors; the Pipe still owns the real one and closes it.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
    const std::size_t total = result.out.size() + result.err.size();
    if (total > output_limit) {
      // Cut back to the bound, the later stream first, so what is kept is the start of each.
      std::size_t excess = total - output_limit;
      // With a limit of 100, 90 bytes of out and 30 of err: the excess of 20 comes off err,
      // leaving 10, and out stays whole. With 130 and 30, err is emptied and out cut to 100.
      const std::size_t from_err = std::min(excess, result.err.size());
      result.err.resize(result.err.size() - from_err);
      excess -= from_err;
      result.out.resize(result.out.size() - excess);
      result.output_cut = true;
      ::kill(pid, SIGKILL);
      break;
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1; timed_out and output_cut tell the kills made here from a
  // crash.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace korvanel::platform
