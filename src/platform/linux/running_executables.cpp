/*
 * Finds the processes that are running one particular file, matched by device and inode instead of
 * path, so a renamed or deleted program still matches. It is a single pass over /proc: a process
 * that starts or ends meanwhile may be missed or already gone.
 */
#include "platform/running_executables.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace korvanel::platform {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<RunningProcess> processes_executing(std::uint64_t device, std::uint64_t inode) {
  std::vector<RunningProcess> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    if (!all_digits(name)) continue;
    const std::string base = "/proc/" + std::string(name);
    // stat() follows the exe link to the program itself, deleted or not.
    struct stat st {};
    // Fails for a process that has just ended, a kernel thread, or a process this user may not
    // inspect; these are left out without an error.
    if (::stat((base + "/exe").c_str(), &st) != 0) continue;
    if (static_cast<std::uint64_t>(st.st_dev) != device ||
        static_cast<std::uint64_t>(st.st_ino) != inode) {
      continue;
    }
    RunningProcess process;
    process.pid = std::strtoll(std::string(name).c_str(), nullptr, 10);
    std::ifstream comm(base + "/comm");
    // When the process ends before this read, the name stays empty and the pid is still reported.
    std::getline(comm, process.name);
    found.push_back(std::move(process));
  }
  ::closedir(proc);
  return found;
}

}  // namespace korvanel::platform
