/*
 * Sends one request to a Unix stream socket and returns what comes back up to a newline, a size
 * limit, a closed connection or a deadline. The socket is non-blocking, so waiting happens in
 * wait_for, and one deadline taken at the start covers connecting, sending and receiving together.
 * Failing before the request is fully sent gives nullopt; after that, a timeout or error still
 * returns the bytes already received.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/linux/unique_fd.h"

namespace korvanel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using linux_fd::Fd;

// What is left of the time until `deadline`, as poll wants it; 0 once it has passed.
int poll_timeout(Clock::time_point deadline) {
  // The cast drops fractions of a millisecond: with 0.9 ms left the result is 0, and poll looks
  // once without waiting.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The timeout is worked out again on each pass, so signals that interrupt poll cannot stretch the
// wait past the deadline. True can also mean a hangup or an error, which the caller's next call on
// the socket finds.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, poll_timeout(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::optional<std::string> ask_local_socket(const std::filesystem::path& path,
                                            std::string_view request,
                                            std::chrono::milliseconds limit,
                                            std::size_t max_bytes) {
  const auto deadline = Clock::now() + limit;
  if (path.native().find('\0') != std::string::npos || !path.has_filename()) return std::nullopt;

  // A name longer than the address holds is reached through its folder's open handle.
  std::optional<Fd> folder;
  std::string name = path.native();
  sockaddr_un address{};
  // The comparison keeps one byte for the NUL: with Linux's 108-byte sun_path, 107 bytes still fit
  // and 108 take the detour. The folder's handle must stay open until connect has resolved the
  // /proc name.
  if (name.size() >= sizeof address.sun_path) {
    folder.emplace(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder->get() < 0) return std::nullopt;
    name = fmt::format("/proc/self/fd/{}/{}", folder->get(), path.filename().native());
    if (name.size() >= sizeof address.sun_path) return std::nullopt;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);

  const Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::nullopt;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // A listener with a full backlog makes a local connect wait; anything else is a refusal.
    if (errno != EAGAIN && errno != EINPROGRESS) return std::nullopt;
    if (!wait_for(socket.get(), POLLOUT, deadline)) return std::nullopt;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return std::nullopt;
    }
  }

  while (!request.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error here; without it SIGPIPE could
    // end the process.
    const ssize_t sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      request.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && errno == EAGAIN) {
      if (!wait_for(socket.get(), POLLOUT, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }

  std::string answer;
  char buffer[1024];
  while (answer.size() < max_bytes && answer.find('\n') == std::string::npos) {
    if (!wait_for(socket.get(), POLLIN, deadline)) break;
    // Keeps the answer within max_bytes: with a limit of 1500 and 1024 bytes held, at most 476
    // more are read. Bytes that arrive together with the newline but after it stay in the answer.
    const std::size_t room = std::min(sizeof buffer, max_bytes - answer.size());
    const ssize_t got = ::recv(socket.get(), buffer, room, 0);
    if (got > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      break;  // closed, or an error: what came so far is the answer
    }
  }
  if (answer.empty()) return std::nullopt;
  return answer;
}

}  // namespace korvanel::platform
