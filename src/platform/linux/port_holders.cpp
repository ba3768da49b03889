// The kernel's socket tables name each listener by its inode; a process's descriptors name the
// sockets it holds as "socket:[inode]". Only processes whose executable is the very file this one
// runs are looked into, so the walk stays short on a busy machine.
#include "platform/port_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace korvanel::platform {
namespace {

// A table of /proc/net is small; a larger one is cut at this bound and what is past it not seen.
constexpr std::size_t kTableBytes = 4 << 20;

std::string read_proc_file(const char* path) {
  std::string text;
  const linux_fd::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return text;
  char buffer[16384];
  while (text.size() < kTableBytes) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::string_view next_field(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

bool is_loopback_hex(std::string_view address) {
  if (address.size() == 8) return address.substr(6, 2) == "7F";  // 127.x.x.x, little-endian
  return address == "00000000000000000000000001000000";          // ::1 as the kernel writes it
}

// The inodes of the sockets listening on a loopback address at `port` in one table
// ("sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...").
void listening_inodes(const char* table, std::uint16_t port, std::vector<std::string>& out) {
  const std::string text = read_proc_file(table);
  std::string_view rest(text);
  bool header = true;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (std::exchange(header, false)) continue;
    std::string_view fields[10];
    for (std::string_view& field : fields) field = next_field(line);
    const std::string_view local = fields[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos || fields[3] != "0A") continue;  // 0A: LISTEN
    unsigned value = 0;
    const std::string_view port_hex = local.substr(colon + 1);
    const auto [ptr, ec] =
        std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), value, 16);
    if (ec != std::errc() || ptr != port_hex.data() + port_hex.size() || value != port) continue;
    if (!is_loopback_hex(local.substr(0, colon)) || fields[9].empty() || fields[9] == "0") continue;
    out.emplace_back(fields[9]);
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool holds_one_of(const std::string& pid, const std::vector<std::string>& inodes) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  char target[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = fd_dir + "/" + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string_view name(target, static_cast<std::size_t>(length));
    if (!name.starts_with("socket:[") || !name.ends_with("]")) continue;
    const std::string_view inode = name.substr(8, name.size() - 9);
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool this_program_listens_on(std::uint16_t port) noexcept {
  try {
    std::vector<std::string> inodes;
    listening_inodes("/proc/net/tcp", port, inodes);
    listening_inodes("/proc/net/tcp6", port, inodes);
    if (inodes.empty()) return false;
    struct stat self {};
    if (::stat("/proc/self/exe", &self) != 0) return false;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(proc)) {
      const std::string_view name(entry->d_name);
      if (name.empty() ||
          !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      const std::string pid(name);
      struct stat exe {};
      if (::stat(("/proc/" + pid + "/exe").c_str(), &exe) != 0 || !same_file(exe, self)) continue;
      if (holds_one_of(pid, inodes)) {
        found = true;
        break;
      }
    }
    ::closedir(proc);
    return found;
  } catch (...) {
    return false;
  }
}

}  // namespace korvanel::platform
