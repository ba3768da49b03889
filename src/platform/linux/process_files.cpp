// The look at one process through /proc/<pid>: its fd folder's links, its cwd link and the wchar
// line of its io file, all opened relative to one descriptor of the process's folder.
#include "platform/process_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <string_view>

#include "platform/linux/unique_fd.h"
#include "platform/process_table.h"

namespace korvanel::platform {
namespace {

using linux_fd::Fd;

constexpr std::size_t kSmallFileLimit = 8192;
constexpr std::size_t kLinkLimit = 64 * 1024;

std::optional<std::string> read_small(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  std::string bytes(kSmallFileLimit, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::optional<std::string> link_text(int dir, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= kLinkLimit) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

std::optional<std::uint64_t> wchar_of(std::string_view io) {
  constexpr std::string_view kKey = "wchar: ";
  const std::size_t at = io.find(kKey);
  if (at == std::string_view::npos || (at != 0 && io[at - 1] != '\n')) return std::nullopt;
  const std::string_view rest = io.substr(at + kKey.size());
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || (end != rest.data() + rest.size() && *end != '\n')) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> start_ticks_of(int dir) {
  const auto stat = read_small(dir, "stat");
  if (!stat) return std::nullopt;
  const auto parsed = parse_proc_stat(*stat);
  if (!parsed) return std::nullopt;
  return parsed->start_ticks;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<ProcessFiles> process_files(std::uint32_t pid, std::uint64_t start_ticks,
                                          const std::filesystem::path& proc_root) {
  const std::filesystem::path folder = proc_root / std::to_string(pid);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  const auto ticks = start_ticks_of(dir.get());
  if (!ticks || *ticks != start_ticks) return std::nullopt;

  ProcessFiles files;
  files.start_ticks = *ticks;
  Fd fds(::openat(dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fds.get() < 0) return std::nullopt;  // another user's process, or gone
  const int listed = ::dup(fds.get());
  if (listed < 0) return std::nullopt;
  const std::unique_ptr<DIR, DirCloser> entries(::fdopendir(listed));
  if (!entries) {
    ::close(listed);
    return std::nullopt;
  }
  while (files.open_files.size() < kMaxOpenFilesRead) {
    const dirent* entry = ::readdir(entries.get());
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    auto target = link_text(fds.get(), entry->d_name);
    // Pipes, sockets and the like read "pipe:[123]"; only a path names a file.
    if (target && target->starts_with('/')) files.open_files.push_back(std::move(*target));
  }
  files.working_folder = link_text(dir.get(), "cwd").value_or(std::string());
  if (const auto io = read_small(dir.get(), "io")) files.bytes_written = wchar_of(*io);
  // Read again last: what was read above belongs to the process that still has these ticks.
  if (start_ticks_of(dir.get()) != start_ticks) return std::nullopt;
  return files;
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace korvanel::platform
