#include "platform/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/linux/long_path.h"
#include "platform/linux/unique_fd.h"
#include "util/os_error.h"
#include "util/thread.h"

namespace korvanel::platform {
namespace {

using linux_fd::Fd;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = kInstanceLockName.data();
constexpr const char* kSocketName = "instance.sock";

// The folder as an O_PATH handle; -1 with errno set when it cannot be opened.
int open_dir(const std::filesystem::path& dir) {
  if (dir.native().find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  linux_path::AtPath at;
  if (!at.resolve(dir.c_str())) return -1;
  int fd;
  do {
    fd = ::openat(at.handle(), at.name(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The socket's address: its path when that fits, else the same file reached through the open
// folder, whose /proc name is short whatever the folder's path is.
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

SocketAddress socket_address(const std::filesystem::path& dir, int dir_fd) {
  SocketAddress result;
  result.address.sun_family = AF_UNIX;
  std::string path = (dir / kSocketName).native();
  if (path.size() >= sizeof result.address.sun_path) {
    path = fmt::format("/proc/self/fd/{}/{}", dir_fd, kSocketName);
  }
  std::memcpy(result.address.sun_path, path.c_str(), path.size() + 1);
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return result;
}

// The milliseconds left until `deadline`, for poll; 0 once it has passed.
int millis_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` (and, when given, for the wake descriptor); false on timeout, on a
// wake-up or on a poll failure.
bool wait_for(int fd, short events, Clock::time_point deadline, int wake_fd = -1) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, millis_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (wake_fd >= 0 && fds[1].revents != 0) return false;
    return true;
  }
}

bool same_user(int socket_fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return size == sizeof peer && peer.uid == ::geteuid();
}

// Sends all of `bytes` before `deadline`; false when the peer is gone or too slow.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline, int wake_fd = -1) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN && wait_for(fd, POLLOUT, deadline, wake_fd)) continue;
    return false;
  }
  return true;
}

}  // namespace

struct InstanceLock::State {
  std::filesystem::path path;
  // Closed in the reverse order: the lock goes last, so until then no other copy binds a socket
  // of its own here.
  Fd lock{-1};
  Fd dir{-1};
  Fd listener{-1};
  Fd wake_read{-1};
  Fd wake_write{-1};
  bool bound = false;
  bool read_only = false;  // taken on a read-only file system
  std::thread thread;
  InstanceHandler handler;
  std::chrono::milliseconds read_timeout{1000};

  void listen_loop();
  void answer(int connection);
};

void InstanceLock::State::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "[korvanel] instance: waiting for later launches: %s\n",
                   os_error_text(errno).c_str());
      return;
    }
    if (fds[1].revents != 0) return;
    const int connection = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      // Out of descriptors: back off instead of spinning on a queue that stays readable.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    const Fd owned(connection);
    if (same_user(connection)) answer(connection);
  }
}

void InstanceLock::State::answer(int connection) {
  const auto deadline = Clock::now() + read_timeout;
  char buffer[kInstanceMessageMax];
  std::size_t used = 0;
  InstanceRequestFrame frame;
  while (!frame.line) {
    const ssize_t got = ::recv(connection, buffer + used, sizeof buffer - used, 0);
    if (got > 0) {
      used += static_cast<std::size_t>(got);
      frame = frame_instance_request(std::string_view(buffer, used));
      if (frame.overflow) return;
      continue;
    }
    if (got == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !wait_for(connection, POLLIN, deadline, wake_read.get())) return;
  }
  std::string reply;
  try {
    reply = handler(*frame.line);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[korvanel] instance: answering a later launch: %s\n", e.what());
    return;
  }
  if (reply.size() > kInstanceMessageMax) reply.resize(kInstanceMessageMax);
  send_all(connection, reply, Clock::now() + read_timeout, wake_read.get());
}

InstanceRequestFrame frame_instance_request(std::string_view received) {
  InstanceRequestFrame frame;
  const std::string_view window = received.substr(0, kInstanceMessageMax);
  if (const auto newline = window.find('\n'); newline != std::string_view::npos) {
    frame.line = window.substr(0, newline + 1);
  } else {
    frame.overflow = received.size() >= kInstanceMessageMax;
  }
  return frame;
}

InstanceLock::InstanceLock(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& dir) {
  auto state = std::make_unique<State>();
  state->path = dir;
  state->dir.reset(open_dir(dir));
  if (state->dir.get() < 0) throw last_os_error();
  state->lock.reset(
      ::openat(state->dir.get(), kLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (state->lock.get() < 0 && errno == EROFS) {
    // A read-only data folder is still read (as a full one is). A lock taken through a handle
    // that only reads holds against every other copy all the same; where no lock file is there,
    // none can be made by any copy, and the folder is the lock.
    state->read_only = true;
    state->lock.reset(::openat(state->dir.get(), kLockName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (state->lock.get() < 0 && errno == ENOENT) {
      state->lock.reset(::openat(state->dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  }
  if (state->lock.get() < 0) throw last_os_error();
  while (::flock(state->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return nullptr;
    throw last_os_error();
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(state)));
}

bool InstanceLock::read_only() const { return state_->read_only; }

void InstanceLock::serve(InstanceHandler handler, std::chrono::milliseconds read_timeout) {
  State& s = *state_;
  if (s.listener.get() >= 0) throw Error("the instance socket is already served");
  s.listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.listener.get() < 0) throw last_os_error();
  // Only the lock holder gets here, so a socket file present now was left by a copy that ended.
  if (::unlinkat(s.dir.get(), kSocketName, 0) != 0 && errno != ENOENT) throw last_os_error();
  const SocketAddress address = socket_address(s.path, s.dir.get());
  if (::bind(s.listener.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) !=
      0) {
    throw last_os_error();
  }
  s.bound = true;
  // The folder is private already; the socket is too, whatever the umask.
  ::fchmodat(s.dir.get(), kSocketName, 0600, 0);
  if (::listen(s.listener.get(), 16) != 0) throw last_os_error();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw last_os_error();
  s.wake_read.reset(wake[0]);
  s.wake_write.reset(wake[1]);
  s.handler = std::move(handler);
  s.read_timeout = read_timeout;
  try {
    s.thread = spawn_thread("instance", [&s] { s.listen_loop(); });
  } catch (const std::system_error& e) {
    throw Error(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

InstanceLock::~InstanceLock() {
  State& s = *state_;
  if (s.thread.joinable()) {
    const char stop = 1;
    while (::write(s.wake_write.get(), &stop, 1) < 0 && errno == EINTR) {
    }
    s.thread.join();
  }
  // Still holding the lock, so no other copy has bound its own socket under this name.
  if (s.bound) ::unlinkat(s.dir.get(), kSocketName, 0);
}

std::optional<std::string> ask_running_instance(const std::filesystem::path& dir,
                                                std::string_view request,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const Fd folder(open_dir(dir));
  if (folder.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw last_os_error();
  }
  const Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (connection.get() < 0) throw last_os_error();
  const SocketAddress address = socket_address(dir, folder.get());
  int connected;
  do {
    connected = ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address.address),
                          address.length);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    // No socket, a socket left by a copy that ended, or a queue that is full for now.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return std::nullopt;
    throw last_os_error();
  }
  if (!same_user(connection.get())) throw Error("the running copy belongs to another user");
  if (!send_all(connection.get(), request, deadline)) {
    // A copy on its way out closes its socket with what is queued on it unread: as a close
    // without a word, its lock is about to go.
    if (errno == EPIPE || errno == ECONNRESET) return std::string();
    throw Error("the running copy did not take the request");
  }
  ::shutdown(connection.get(), SHUT_WR);
  std::string answer;
  char buffer[kInstanceMessageMax];
  while (answer.size() < kInstanceMessageMax) {
    const ssize_t got = ::recv(connection.get(), buffer, kInstanceMessageMax - answer.size(), 0);
    if (got > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return answer;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return answer;
    if (errno != EAGAIN) throw last_os_error();
    if (!wait_for(connection.get(), POLLIN, deadline)) {
      throw Error(fmt::format("no answer within {} ms", timeout.count()));
    }
  }
  return answer;
}

}  // namespace korvanel::platform
