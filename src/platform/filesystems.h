// The machine's file systems as every walk sees them: where a full scan starts, and which folders
// hold a file system that no walk may enter.
//
// Kernel tables (/proc, /sys), terminals (devpts), control file systems and the device nodes of
// devtmpfs hold no files a user stored; walking them costs time, reads that never end or block
// (/proc/kmsg, FIFOs, devices) and matches on kernel memory images. Every walk (folder and full
// scans, path scans, the real-time watcher) prunes them. tmpfs and ramfs are real file systems
// and the classic world-writable drop places (/tmp, /dev/shm, /run/user/UID): they are walked.
// devtmpfs reports itself as tmpfs; only the mount table tells them apart, so a walk that meets a
// tmpfs asks it once. Inside devtmpfs (/dev) a walk enters only the other file systems mounted
// there, so /dev/shm is reached while the device nodes are not listed.
//
// The free functions are thread-safe and ask the operating system on every call; a
// FilesystemProbe belongs to one walk (one thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace korvanel::platform {

// What a walk does with a folder, by the file system it lies on.
enum class FolderTreatment : std::uint8_t {
  Walk,             // an ordinary file system
  Prune,            // a pseudo file system: not listed
  MountPointsOnly,  // devtmpfs: only folders that are mount points of another file system
};

// The treatment of a file system of type `fs_magic` (statfs's f_type); `devtmpfs` tells a tmpfs
// that the mount table names devtmpfs.
FolderTreatment treatment_of(std::uint32_t fs_magic, bool devtmpfs) noexcept;

// The devices (st_dev) of the devtmpfs mounts listed in a /proc/self/mountinfo text. Lines that
// cannot be read are skipped.
std::vector<std::uint64_t> devtmpfs_devices(std::string_view mountinfo) noexcept;

// Decides the treatment of folders for one walk. Reads the mount table at most once.
class FilesystemProbe {
 public:
  // The treatment of the open folder `handle`; Walk when the file system cannot be asked.
  FolderTreatment of_handle(int handle);
  // The same for whatever lies at `path` (links followed).
  FolderTreatment of_path(const char* path);

 private:
  FolderTreatment of(std::uint32_t fs_magic, std::uint64_t device);

  std::optional<std::vector<std::uint64_t>> devtmpfs_;
};

// Where a full scan of this machine starts, before the roots are checked for existence.
std::vector<std::filesystem::path> full_scan_roots();

// True when the folder at `path` lies on a file system that walks prune; false for ordinary file
// systems and whenever the file system cannot be asked.
bool is_pseudo_filesystem(const std::filesystem::path& path) noexcept;

}  // namespace korvanel::platform
