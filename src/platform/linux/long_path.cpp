/*
 * Shortens an overlong path by opening its leading folders one after another, each relative to the
 * one before, until the rest is under PATH_MAX.
 */
#include "platform/linux/long_path.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvanel::platform::linux_path {

// The header writes the value as a plain -100, so this stops the build should the two differ.
static_assert(AT_FDCWD == -100);

AtPath::~AtPath() {
  if (handle_ >= 0) ::close(handle_);
}

bool AtPath::resolve(const char* path) noexcept {
  const char* rest = path;
  std::size_t length = std::strlen(rest);
  while (length >= PATH_MAX) {
    // The longest leading piece that ends at a separator and fits.
    std::size_t cut = PATH_MAX - 1;
    while (cut > 0 && rest[cut] != '/') --cut;
    if (cut == 0 && rest[0] != '/') {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string piece;
    try {
      piece.assign(rest, cut == 0 ? 1 : cut);
    } catch (...) {
      errno = ENOMEM;
      return false;
    }
    int next;
    do {
      next = ::openat(handle_, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (next < 0 && errno == EINTR);
    if (next < 0) return false;
    // The old folder is closed only now because the openat above resolved the piece against it.
    if (handle_ >= 0) ::close(handle_);
    handle_ = next;
    rest += cut + 1;
    length -= cut + 1;
    // A leftover leading slash would make the rest absolute, and the folder just opened would be
    // ignored.
    while (*rest == '/') {
      ++rest;
      --length;
    }
  }
  // This points into the caller's string, which must outlive its use through name().
  name_ = *rest == '\0' ? "." : rest;
  return true;
}

}  // namespace korvanel::platform::linux_path
