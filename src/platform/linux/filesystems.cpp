#include "platform/filesystems.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "platform/file_io.h"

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

// The next field of a mountinfo line (fields are separated by single blanks).
std::string_view next_field(std::string_view& line) {
  const std::size_t blank = line.find(' ');
  const std::string_view field = line.substr(0, blank);
  line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  return field;
}

std::optional<std::uint64_t> device_of(std::string_view major_minor) {
  const std::size_t colon = major_minor.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major = 0;
  unsigned minor = 0;
  const char* begin = major_minor.data();
  const char* end = begin + major_minor.size();
  const auto a = std::from_chars(begin, begin + colon, major);
  const auto b = std::from_chars(begin + colon + 1, end, minor);
  if (a.ec != std::errc() || a.ptr != begin + colon || b.ec != std::errc() || b.ptr != end) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(makedev(major, minor));
}

}  // namespace

FolderTreatment treatment_of(std::uint32_t fs_magic, bool devtmpfs) noexcept {
  if (std::find(std::begin(kPseudoTypes), std::end(kPseudoTypes), fs_magic) !=
      std::end(kPseudoTypes)) {
    return FolderTreatment::Prune;
  }
  if (fs_magic == TMPFS_MAGIC && devtmpfs) return FolderTreatment::MountPointsOnly;
  return FolderTreatment::Walk;
}

std::vector<std::uint64_t> devtmpfs_devices(std::string_view mountinfo) noexcept {
  std::vector<std::uint64_t> out;
  try {
    while (!mountinfo.empty()) {
      const std::size_t newline = mountinfo.find('\n');
      std::string_view line = mountinfo.substr(0, newline);
      mountinfo = newline == std::string_view::npos ? std::string_view()
                                                    : mountinfo.substr(newline + 1);
      // "36 35 98:0 /root /mount/point options [optional fields] - fstype source options"
      next_field(line);
      next_field(line);
      const std::optional<std::uint64_t> device = device_of(next_field(line));
      const std::size_t separator = line.find(" - ");
      if (!device || separator == std::string_view::npos) continue;
      std::string_view rest = line.substr(separator + 3);
      if (next_field(rest) == "devtmpfs") out.push_back(*device);
    }
  } catch (...) {
    // Out of memory: the devices found so far.
  }
  return out;
}

FolderTreatment FilesystemProbe::of(std::uint32_t fs_magic, std::uint64_t device) {
  if (fs_magic != TMPFS_MAGIC) return treatment_of(fs_magic, false);
  if (!devtmpfs_) {
    devtmpfs_.emplace();
    try {
      *devtmpfs_ = devtmpfs_devices(file_io::read_file("/proc/self/mountinfo"));
    } catch (...) {
      // No mount table: every tmpfs is walked, which costs a listing of /dev at worst.
    }
  }
  const bool devtmpfs =
      std::find(devtmpfs_->begin(), devtmpfs_->end(), device) != devtmpfs_->end();
  return treatment_of(fs_magic, devtmpfs);
}

FolderTreatment FilesystemProbe::of_handle(int handle) {
  struct statfs info {};
  struct stat st {};
  if (::fstatfs(handle, &info) != 0 || ::fstat(handle, &st) != 0) return FolderTreatment::Walk;
  return of(static_cast<std::uint32_t>(info.f_type), static_cast<std::uint64_t>(st.st_dev));
}

FolderTreatment FilesystemProbe::of_path(const char* path) {
  struct statfs info {};
  struct stat st {};
  if (::statfs(path, &info) != 0 || ::stat(path, &st) != 0) return FolderTreatment::Walk;
  return of(static_cast<std::uint32_t>(info.f_type), static_cast<std::uint64_t>(st.st_dev));
}

std::vector<std::filesystem::path> full_scan_roots() { return {"/"}; }

bool is_pseudo_filesystem(const std::filesystem::path& path) noexcept {
  FilesystemProbe probe;
  return probe.of_path(path.c_str()) != FolderTreatment::Walk;
}

}  // namespace korvanel::platform
