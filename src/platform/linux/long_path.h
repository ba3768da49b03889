// Paths longer than PATH_MAX, as a walk of a deep tree reaches them: the kernel refuses such a
// path whole (ENAMETOOLONG), so it is resolved through a chain of openat calls, each on a piece
// shorter than PATH_MAX, and the last piece is then opened or examined relative to the folder the
// chain ended in. Intermediate links are followed as the kernel follows them in a short path.
// Shorter paths cost nothing extra. Linux-only helper of the platform files; thread-safe.
#pragma once

#include <cstddef>

namespace korvanel::platform::linux_path {

// A path as a folder handle and a name relative to it.
class AtPath {
 public:
  AtPath() = default;
  AtPath(const AtPath&) = delete;
  AtPath& operator=(const AtPath&) = delete;
  ~AtPath();

  // Resolves `path` (NUL-terminated); false with errno set when a folder of the chain cannot be
  // opened.
  bool resolve(const char* path) noexcept;

  int handle() const { return handle_; }  // AT_FDCWD for a short path
  const char* name() const { return name_; }

 private:
  int handle_ = -100;  // AT_FDCWD
  const char* name_ = "";
};

}  // namespace korvanel::platform::linux_path
