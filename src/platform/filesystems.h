// The machine's file systems as a full scan sees them: where it starts, and which folders hold a
// pseudo file system that it must not walk.
//
// Kernel tables (/proc, /sys), device nodes (/dev), control file systems and the runtime tmpfs
// under /run hold no files a user stored; walking them costs time, reads that never end or block
// (/proc/kmsg, FIFOs, devices) and matches on kernel memory images. A full scan prunes every folder
// whose file system is of such a kind, so other disks mounted anywhere below the root are still
// scanned. All functions are thread-safe and ask the operating system on every call.
#pragma once

#include <filesystem>
#include <vector>

namespace korvanel::platform {

// Where a full scan of this machine starts, before the roots are checked for existence.
std::vector<std::filesystem::path> full_scan_roots();

// True when the folder at `path` lies on a pseudo file system; false for ordinary file systems
// and whenever the file system cannot be asked (the walk then reports the folder itself).
bool is_pseudo_filesystem(const std::filesystem::path& path) noexcept;

}  // namespace korvanel::platform
