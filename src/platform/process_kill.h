// Ending a process on the user's request, safely against a reused process id, and ending the
// processes this one started when the program ends.
//
// The process is opened as a process handle first (a pidfd), and only then is its start time
// compared with the one recorded when it was named; a match proves the handle is the process that
// was named, so the signal cannot reach a newcomer that inherited its id. The call returns only
// once the process has exited (or the wait ran out). Thread-safe; no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvanel::platform {

struct KillResult {
  enum class Outcome {
    Exited,        // the process received SIGKILL and has exited
    Reused,        // the id now names another process (or none with the recorded start)
    OpenFailed,    // no process handle could be had (no such process, not permitted)
    SignalFailed,  // the signal could not be sent, or the process did not exit in time
  };
  Outcome outcome = Outcome::Exited;
  std::string error;  // the OS error text for OpenFailed and SignalFailed
};

// Sends SIGKILL to `pid` when it still has `start_ticks`, then waits at most `wait` for it to
// exit.
KillResult kill_process(std::uint32_t pid, std::uint64_t start_ticks,
                        std::chrono::milliseconds wait);

// A process held by its handle from the moment it was named: a signal sent through it reaches
// that process or none, whatever later takes its id. Thread-safe; the handle closes with the last
// owner.
class ProcessHandle {
 public:
  // The process `pid` while it still has `start_ticks`; nothing when it is gone, its id names
  // another process, or no handle may be had.
  static std::shared_ptr<const ProcessHandle> open(std::uint32_t pid, std::uint64_t start_ticks);
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  std::uint32_t pid() const { return pid_; }
  // SIGKILL through the handle, then a wait of at most `wait` for the exit. A process that has
  // exited already answers SignalFailed.
  KillResult kill(std::chrono::milliseconds wait) const;

 private:
  ProcessHandle(int fd, std::uint32_t pid) : fd_(fd), pid_(pid) {}
  int fd_;
  std::uint32_t pid_;
};

// What decides whether a process may be ended at all. The name is the process's own choice; the
// rest is what it cannot set for itself.
struct ProcessIdentity {
  std::string name;  // the kernel's name for it
  std::uint32_t parent_pid = 0;
  bool kernel_thread = false;
  std::string image_path;                    // the exe link's text; empty when unreadable
  std::optional<std::uint32_t> image_owner;  // the executable file's owner; none when deleted
  std::optional<std::uint32_t> uid;          // the real user id
};

// Nothing when no such process exists.
std::optional<ProcessIdentity> process_identity(std::uint32_t pid);

// The processes this one started (of any of its threads) that have not been reaped yet.
std::vector<std::uint32_t> child_processes();

// Ends the processes this one started (the web view's processes, a helper still running): SIGTERM
// to each, SIGKILL to those still running after `grace`, then a wait of at most `grace` more.
// Returns how many were still running at the end. Children are not reaped, so whoever waits for
// them (GLib's child watch) still can.
std::size_t end_child_processes(std::chrono::milliseconds grace);

}  // namespace korvanel::platform
