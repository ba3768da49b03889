// Files that hold secrets or must never be lost half-way: private folders, files published only
// when none exists yet, temporary files that become their final name in one rename, and sources
// that are opened without following links and read twice (once to encrypt, once to verify).
//
// Everything here is created 0600 (folders 0700) whatever the process umask is. Failures throw
// Error with the OS text; callers add the context a user needs. Objects are move-only and belong to
// one thread at a time; the free functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::platform {

// Who a file is, as its file system reports it, and what kind of file it is.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  std::uint64_t size = 0;
  unsigned mode = 0;  // permission bits only
  bool regular = false;
  bool symlink = false;
};

// The identity of `path` itself (a link is not followed); nothing when nothing is there. Other
// failures (a parent that is not a folder, no permission) throw.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// Creates `dir` with its parents; the folder itself ends with mode 0700 also when it existed.
void make_private_dir(const std::filesystem::path& dir);

// Creates `path` empty with mode 0600 when it is missing, never through a link; an existing file
// is left as it is.
void touch_private_file(const std::filesystem::path& path);

// Publishes `bytes` as a new file at `path` with mode 0600, only when nothing exists there: the
// bytes go to a temporary file in the same folder, are flushed, and are linked to `path` in one
// step that fails when the name is taken. Returns false (and leaves the existing file alone) when
// another writer got there first. The folder entry is flushed before true is returned.
bool publish_new_file(const std::filesystem::path& path, std::string_view bytes);

// Removes `path` (never following a link); false when it was already gone.
bool remove_file(const std::filesystem::path& path);

// Removes `path` only while it is still the file `expected` names (same device and inode), so a
// file put in its place meanwhile is never deleted. Throws the OS error, or EBUSY's text when
// another file now has the name.
void remove_if_same(const std::filesystem::path& path, const FileIdentity& expected);

// Flushes a folder's entries (after a rename, link or unlink in it).
void sync_dir(const std::filesystem::path& dir);

// A regular file opened for reading without following a final link and without blocking on a
// FIFO. Reads are sequential from the start; rewind() starts over.
class SourceFile {
 public:
  enum class Kind { Regular, Symlink, Other };

  // Opens `path`. A link or anything but a regular file is not an error here: is_open() stays
  // false and kind() says what was found. A missing file or another OS failure throws.
  static SourceFile open(const std::filesystem::path& path);

  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  bool is_open() const { return fd_ >= 0; }
  Kind kind() const { return kind_; }
  const FileIdentity& identity() const { return identity_; }

  // Up to `size` bytes; 0 at the end of the file. Interrupted reads are retried.
  std::size_t read(void* buffer, std::size_t size);
  void rewind();

 private:
  SourceFile(int fd, Kind kind, FileIdentity identity)
      : fd_(fd), kind_(kind), identity_(identity) {}
  int fd_ = -1;
  Kind kind_ = Kind::Other;
  FileIdentity identity_;
};

// A new file written under a temporary name beside its final one, and given that name only by
// publish(). Until then it is invisible under the final name; destroying it unpublished removes
// it. The temporary name is created exclusively with mode 0600 inside the folder, which is opened
// once, so a link swapped in for the final name is replaced, never followed.
class PendingFile {
 public:
  // Starts a file that will be named `target`. The folder of `target` must exist.
  static PendingFile create(const std::filesystem::path& target);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  void write(std::string_view bytes);
  void set_mode(unsigned mode);

  // Flushes the bytes, renames the file to its target and flushes the folder. With `replace`
  // false an existing target makes it fail with EEXIST's text and stay unpublished.
  void publish(bool replace);

  // Removes the temporary file now (also done by the destructor when unpublished).
  void discard() noexcept;

 private:
  PendingFile(int dir_fd, int fd, std::string temp_name, std::string target_name)
      : dir_fd_(dir_fd),
        fd_(fd),
        temp_name_(std::move(temp_name)),
        target_name_(std::move(target_name)) {}
  int dir_fd_ = -1;
  int fd_ = -1;
  std::string temp_name_;
  std::string target_name_;
  bool published_ = false;
};

}  // namespace korvanel::platform
