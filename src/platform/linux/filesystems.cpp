#include "platform/filesystems.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace korvanel::platform {
namespace {

// f_type values of the kernel's pseudo file systems; those <linux/magic.h> lacks are given by
// value.
constexpr std::uint32_t kPseudoTypes[] = {
    PROC_SUPER_MAGIC,     // proc
    SYSFS_MAGIC,          // sysfs
    DEVPTS_SUPER_MAGIC,   // devpts
    CGROUP_SUPER_MAGIC,   // cgroup
    CGROUP2_SUPER_MAGIC,  // cgroup2
    SECURITYFS_MAGIC,     // securityfs
    DEBUGFS_MAGIC,        // debugfs
    TRACEFS_MAGIC,        // tracefs
    PSTOREFS_MAGIC,       // pstore
    BPF_FS_MAGIC,         // bpf
    0x65735543,           // fusectl
    0x62656570,           // configfs
    0x19800202,           // mqueue
    HUGETLBFS_MAGIC,      // hugetlbfs
    AUTOFS_SUPER_MAGIC,   // autofs: entering one would mount whatever it stands for
    BINFMTFS_MAGIC,       // binfmt_misc
    EFIVARFS_MAGIC,       // efivarfs
    SELINUX_MAGIC,        // selinuxfs
    SMACK_MAGIC,          // smackfs
    NSFS_MAGIC,           // nsfs
    0x67596969,           // rpc_pipefs
};

// devtmpfs reports itself as tmpfs, and /run is a tmpfs of sockets, FIFOs and runtime state, while
// a tmpfs at /tmp or elsewhere holds ordinary user files and is scanned.
bool is_runtime_tmpfs_path(std::string_view path) {
  for (const std::string_view top : {std::string_view("/dev"), std::string_view("/run")}) {
    if (path.starts_with(top) && (path.size() == top.size() || path[top.size()] == '/')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::filesystem::path> full_scan_roots() { return {"/"}; }

bool is_pseudo_filesystem(const std::filesystem::path& path) noexcept {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return false;
  const auto type = static_cast<std::uint32_t>(info.f_type);
  if (std::find(std::begin(kPseudoTypes), std::end(kPseudoTypes), type) != std::end(kPseudoTypes)) {
    return true;
  }
  if (type == TMPFS_MAGIC || type == RAMFS_MAGIC) {
    return is_runtime_tmpfs_path(path.native());
  }
  return false;
}

}  // namespace korvanel::platform
