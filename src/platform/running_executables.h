// Which running processes execute a given file. On Linux an unlinked program keeps running, so a
// file that is some process's executable is not gone when its name is removed.
//
// Threading: safe from any thread; each call reads /proc afresh. A process that ends during the
// look-up, or one whose executable cannot be read (another user's), is simply not listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvanel::platform {

struct RunningProcess {
  std::int64_t pid = 0;
  std::string name;  // the process's short name, empty when it could not be read
};

// The processes whose executable is the file with this device and inode number.
std::vector<RunningProcess> processes_executing(std::uint64_t device, std::uint64_t inode);

}  // namespace korvanel::platform
