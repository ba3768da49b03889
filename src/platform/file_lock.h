// An advisory lock that every process of this user takes before a load-change-save cycle of a
// shared file (settings.json, exclusions.json), so two running copies of the program cannot lose
// each other's change.
//
// The lock lives on a separate lock file beside the data file: the data file itself is replaced by
// a rename, and a lock on the old file would not hold back a writer that opens the new one. Locks
// of separate FileLock objects exclude each other also inside one process; callers still keep
// their own mutex so threads queue in order instead of all blocking in the kernel.
#pragma once

#include <chrono>
#include <filesystem>

#include "util/error.h"

namespace korvanel::platform {

// The lock was still held by another when the wait ended.
class LockTimeoutError : public Error {
 public:
  using Error::Error;
};

class FileLock {
 public:
  // Opens (creating it with mode 0600 when missing) `lock_path` and waits until the exclusive lock
  // is held. Throws Error with the OS text when the file cannot be opened or locked.
  explicit FileLock(const std::filesystem::path& lock_path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock

  // Waits for the exclusive lock on the folder itself, for files that are replaced by a rename
  // in a folder where no lock file of ours may be left (the hosts file's /etc). Throws Error with
  // the OS text.
  static FileLock on_folder(const std::filesystem::path& folder);

  // Waits at most `patience` for the exclusive lock on `lock_path`, a lock file that only the
  // effective user may open, so nobody else can take the lock to hold its writers back: created
  // with mode 0600 without following a link, and refused when what is there is not a regular
  // file of this user's without rights for anyone else. Throws LockTimeoutError ("<path> stayed
  // locked for N seconds") when the lock is still held after `patience`, Error ("<path> is not a lock file of this user's alone ...") for
  // a refused file, or Error with the OS text.
  static FileLock private_file(const std::filesystem::path& lock_path,
                               std::chrono::milliseconds patience);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;

 private:
  explicit FileLock(int fd) noexcept : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace korvanel::platform
