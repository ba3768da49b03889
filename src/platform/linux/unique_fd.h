// A file descriptor closed when it goes out of scope, for the Linux platform files. Close errors
// are not reported: the files here either only read, or have flushed what matters before closing.
#pragma once

#include <unistd.h>

namespace korvanel::platform::linux_fd {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Takes `fd` in place of the one held, which is closed.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace korvanel::platform::linux_fd
