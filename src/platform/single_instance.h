// One running copy of the program per data folder: the process holding an exclusive lock on a
// file in the folder is the running copy, and it answers later launches through a local socket in
// the same folder.
//
// The lock ("instance.lock") is held for the life of the InstanceLock and dropped by the kernel on
// any exit, so a crashed copy leaves no stale lock. Only the lock holder binds the socket
// ("instance.sock"), after removing one a crashed copy left behind. The holder answers on a thread
// of its own, one connection at a time, and only peers of its own user; each request is read with
// a deadline and a size cap, so a peer that sends nothing or too much costs a later launch at most
// one read timeout and never blocks the program. Folders whose socket path does not fit a socket
// address are reached through the folder's open handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::platform {

// The lock file's name in the folder.
inline constexpr std::string_view kInstanceLockName = "instance.lock";

// The longest request and the longest answer, newline included.
inline constexpr std::size_t kInstanceMessageMax = 256;

// How a request comes in: the bytes received so far hold one when a newline comes within the
// first kInstanceMessageMax bytes, and the request is everything up to and including it. Until
// then `line` is empty; `overflow` says that no request can come any more.
struct InstanceRequestFrame {
  std::optional<std::string_view> line;
  bool overflow = false;
};
InstanceRequestFrame frame_instance_request(std::string_view received);

// Answers one request: its bytes up to and including the first newline. Runs on the listener
// thread; what it throws drops that connection only.
using InstanceHandler = std::function<std::string(std::string_view request)>;

class InstanceLock {
 public:
  // Takes the lock of `dir` (an existing folder) without waiting; nullptr when another process,
  // or another InstanceLock, holds it. Throws Error with the OS text. On a read-only file system
  // the lock file that is there is locked as it is, and without one (no copy can have made it
  // there either) the folder itself is: what the folder holds can still be read.
  static std::unique_ptr<InstanceLock> try_acquire(const std::filesystem::path& dir);
  // Whether the lock was taken on a read-only file system: nothing in the folder can be changed.
  bool read_only() const;

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Stops the listener, removes the socket and releases the lock.
  ~InstanceLock();

  // Binds the folder's socket and answers its connections until destroyed. A request that has no
  // newline within kInstanceMessageMax bytes or `read_timeout` is dropped unanswered. Call once.
  // Throws Error with the OS text.
  void serve(InstanceHandler handler,
             std::chrono::milliseconds read_timeout = std::chrono::milliseconds(1000));

  struct State;

 private:
  explicit InstanceLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sends `request` to the copy serving `dir` and returns its answer (read until it closes the
// connection, at most kInstanceMessageMax bytes); nothing when no copy listens there yet (no
// socket, a socket nobody accepts on, or a full queue). Throws Error when a copy was reached but
// gave no answer within `timeout`, or belongs to another user.
std::optional<std::string> ask_running_instance(const std::filesystem::path& dir,
                                                std::string_view request,
                                                std::chrono::milliseconds timeout);

}  // namespace korvanel::platform
