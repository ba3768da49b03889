// Opening files for reading without ever blocking on, or reading from, something that is not a
// plain file.
//
// Scans open whatever a folder holds. A FIFO opened for reading blocks until a writer appears and
// a device such as /dev/zero never ends, so a worker that opened one could hang for good. Every
// open here is non-blocking, and after it the handle must be a regular file; anything else counts
// as a failed open. File handles are move-only and not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>

#include "util/error.h"

namespace korvanel::platform {

// What an open file's handle reports about it.
struct OpenFileInfo {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // last write, nanoseconds since 1970 (negative before)
};

// An open regular file, read sequentially from its start.
class ReadFile {
 public:
  ReadFile() = default;
  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  bool is_open() const { return handle_ >= 0; }
  const OpenFileInfo& info() const { return info_; }

  // Reads up to `size` bytes into `buffer`; returns how many were read, 0 at the end of the file.
  // Interrupted reads are retried. Throws Error with the OS text on a read error.
  std::size_t read(void* buffer, std::size_t size);

  // Closes the file (also done by the destructor); a closed file reads as at its end.
  void close() noexcept;

  // The operating system's handle, for the other platform files (mapping).
  int native_handle() const { return handle_; }

 private:
  friend ReadFile open_regular_file(const std::filesystem::path& path);
  friend ReadFile open_regular_file_without_links(const std::filesystem::path& path);
  ReadFile(int handle, OpenFileInfo info) : handle_(handle), info_(info) {}

  int handle_ = -1;
  OpenFileInfo info_;
};

// Opens an existing file for reading; other processes may read, write, rename and delete it
// meanwhile. Throws Error with the OS text when it cannot be opened, and with the text of EISDIR
// for a folder or EINVAL for any other kind that is not a regular file (FIFO, device, socket).
ReadFile open_regular_file(const std::filesystem::path& path);

// The same with no symbolic link in any component of `path`, its last one included: what is
// opened is the file the name led to while nobody had swapped a folder on the way for a link.
// Resolved by the kernel in one step where it can (openat2 with RESOLVE_NO_SYMLINKS), else by a
// walk of opens that follow no link, which also reaches paths longer than the system resolves at
// once. A link on the way throws LinkOnPathError (private_files.h) whose text is the link's path
// (`path` itself when the file is a link); other failures throw as open_regular_file does.
ReadFile open_regular_file_without_links(const std::filesystem::path& path);

// What a whole read throws when the file ended before the size its open handle reported (it was
// cut or rewritten under the reader): those bytes are not the file, and nothing may be taken from
// them. The text says how far the read came ("read ended after 3 of 120 bytes").
class ReadEndedEarlyError : public Error {
 public:
  using Error::Error;
};

// What a whole read throws when the file holds more than the reader takes ("larger than 256 MiB").
class FileTooLargeError : public Error {
 public:
  using Error::Error;
};

// What read_exactly_at gives when the file ends before the bytes asked for.
inline constexpr int kReadEndedEarly = -1;

// Reads exactly `bytes.size()` bytes at `offset` of the open file `handle` (pread: its position
// is left alone, so several threads may read it at once): 0, the read's errno, or
// kReadEndedEarly when the file ends first. Interrupted reads are retried.
int read_exactly_at(int handle, std::span<std::uint8_t> bytes, std::uint64_t offset) noexcept;

inline constexpr std::uint64_t kNoReadLimit = std::numeric_limits<std::uint64_t>::max();

// Every byte of `file` from its start to its end. Throws ReadEndedEarlyError when fewer bytes come
// than the handle reported at its open, Error with the OS text on a read error, and
// FileTooLargeError when the handle reports, or the read brings, more than `max_bytes`.
std::string read_whole(ReadFile& file, std::uint64_t max_bytes = kNoReadLimit);

// How often read_whole_file opens and reads a file again whose read ended early before it gives
// up: a writer that rewrites it in place is done by then, or will not be.
inline constexpr int kWholeReadAttempts = 3;

// open_regular_file and read_whole, the file opened and read again while its read ends early, up
// to kWholeReadAttempts times; the last attempt's error is thrown. The one way the program reads a
// whole file it keeps or ships.
std::string read_whole_file(const std::filesystem::path& path,
                            std::uint64_t max_bytes = kNoReadLimit);

}  // namespace korvanel::platform
