// The look at one process through /proc/<pid>: its fd folder's links, its cwd link and the wchar
// line of its io file, all opened relative to one descriptor of the process's folder.
#include "platform/process_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <string_view>

#include "platform/linux/proc_entry.h"
#include "platform/linux/unique_fd.h"
#include "platform/process_table.h"

namespace korvanel::platform {
namespace {

using linux_fd::Fd;
using proc_entry::read_at;
using proc_entry::read_link_at;

constexpr std::size_t kSmallFileLimit = 8192;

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
  const auto stat = read_at(dir, "stat", kSmallFileLimit);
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
    auto target = read_link_at(fds.get(), entry->d_name);
    // Pipes, sockets and the like read "pipe:[123]"; only a path names a file.
    if (target && target->starts_with('/')) files.open_files.push_back(std::move(*target));
  }
  files.working_folder = read_link_at(dir.get(), "cwd").value_or(std::string());
  if (const auto io = read_at(dir.get(), "io", kSmallFileLimit)) {
    files.bytes_written = wchar_of(*io);
  }
  // Read again last: what was read above belongs to the process that still has these ticks.
  if (start_ticks_of(dir.get()) != start_ticks) return std::nullopt;
  return files;
}

std::uint32_t current_user_id() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace korvanel::platform
