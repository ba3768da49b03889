/*
 * Reads processes from a /proc tree, either as a snapshot of the user-space ones with their CPU
 * use or one pid at a time for its start ticks or identity. For each process one descriptor of its
 * folder is opened and its entries are read through that, so a pid reused midway cannot mix two
 * processes in one record. A stat text that does not parse counts as no process. The table keeps
 * the samples and the time of its last snapshot, and the next one measures CPU use against them,
 * so the first has none to report.
 */
#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

#include "platform/linux/proc_entry.h"
#include "platform/linux/unique_fd.h"
#include "platform/process_kill.h"
#include "util/text.h"

namespace korvanel::platform {
namespace {

// A stat line is a few hundred bytes, while a command line can be as long as the argument space.
constexpr std::size_t kStatLimit = 4096;
constexpr std::size_t kCmdlineLimit = 256 * 1024;
// The system-wide stat lists its per-CPU and interrupt counters ahead of the btime line, so the
// bound leaves room for a machine with many of them.
constexpr std::size_t kSystemStatLimit = 4 * 1024 * 1024;

// The kernel keeps the first 15 bytes of a program's name.
constexpr std::size_t kCommLength = 15;

constexpr unsigned long kPfKthread = 0x00200000;

using linux_fd::Fd;
using proc_entry::read_at;
using proc_entry::read_link_at;

// The whole text has to be the number: an empty text, "12a" or a value too large for T fails.
// After "12a" `value` already holds 12, so look at the result before using it.
template <typename T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<std::uint64_t> read_boot_time(const std::filesystem::path& root) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  const auto text = read_at(dir.get(), "stat", kSystemStatLimit);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    // On a last line without a newline `end` is already the full size, and removing one byte more
    // would run past the view.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.starts_with("btime ")) {
      line.remove_prefix(6);
      std::uint64_t secs = 0;
      if (parse_number(line, secs)) return secs;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<std::string> split_cmdline(std::string_view bytes) {
  std::vector<std::string> args;
  // Each argument ends with a NUL; a program that rewrote its arguments may leave the last one
  // unterminated.
  while (!bytes.empty()) {
    // An empty argument keeps its place: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
    const std::size_t end = std::min(bytes.find('\0'), bytes.size());
    args.push_back(text::lossy_utf8(bytes.substr(0, end)));
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
  }
  return args;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The kernel's name is cut at 15 bytes; when it is, the program file's own name (or that of
// argv[0]) gives the rest, as long as it starts with what the kernel kept.
std::string full_name(std::string_view comm, std::string_view image,
                      const std::vector<std::string>& args) {
  // A name of exactly 15 bytes may be cut or just that long, so only a longer candidate replaces
  // it: "systemd-journal" with the image /usr/lib/systemd/systemd-journald becomes
  // "systemd-journald".
  if (comm.size() == kCommLength) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (image.ends_with(kDeleted)) image.remove_suffix(kDeleted.size());
    for (std::string_view candidate :
         {base_name(image), args.empty() ? std::string_view() : base_name(args.front())}) {
      if (candidate.size() > comm.size() && candidate.starts_with(comm)) {
        return text::lossy_utf8(candidate);
      }
    }
  }
  return text::lossy_utf8(comm);
}

std::optional<std::uint32_t> pid_of(const char* name) {
  std::uint32_t pid = 0;
  const std::string_view text(name);
  // Names such as "self" end here, as do "0" and leading zeros; trailing letters and numbers
  // beyond 32 bits fail in the parse below.
  if (text.empty() || text.front() < '1' || text.front() > '9') return std::nullopt;
  if (!parse_number(text, pid)) return std::nullopt;
  return pid;
}

// What the exe link says of the program file, which the process cannot change by itself: its
// owner, and whether it was deleted. The link is followed on the kernel's side, so it reaches the
// file the process runs even after its name is gone.
struct ImageFacts {
  // Unset when the file could not be examined or has no name left.
  std::optional<std::uint32_t> owner;
  bool deleted = false;
};

ImageFacts image_facts(int dir, std::string_view link) {
  ImageFacts facts;
  struct stat st {};
  if (::fstatat(dir, "exe", &st, 0) != 0) {
    // Without the file itself only the link's text is left to judge by.
    facts.deleted = link.ends_with(" (deleted)");
    return facts;
  }
  // The link count decides over the link's text: a file whose path was removed but which has
  // another hard link is not deleted, and its owner is given.
  facts.deleted = st.st_nlink == 0;
  if (!facts.deleted) facts.owner = static_cast<std::uint32_t>(st.st_uid);
  return facts;
}

std::optional<std::uint32_t> read_uid(int dir) {
  // The Uid line stands near the top of status, so a text cut at this limit still holds it.
  const auto status = read_at(dir, "status", kStatLimit);
  return status ? parse_status_uid(*status) : std::nullopt;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// "pid (comm) state ppid ...": the name may itself hold spaces and parentheses, so it ends at
// the last ')'. The numbered fields are counted from the state, field 3.
std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcStat stat;
  stat.comm = line.substr(open + 1, close - open - 1);
  std::string_view rest = line.substr(close + 1);
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  bool have_start = false;
  // In "7 (a b) S 1 7 ..." the scan starts after the parenthesis, so S is field 3 and the parent
  // pid 1 is field 4. A line that ends before field 22 gives nothing; later fields are not looked
  // at.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    if (token.empty()) return std::nullopt;
    bool ok = true;
    switch (field) {
      case 4:
        ok = parse_number(token, stat.parent_pid);
        break;
      case 9:
        ok = parse_number(token, stat.flags);
        break;
      case 14:
        ok = parse_number(token, utime);
        break;
      case 15:
        ok = parse_number(token, stime);
        break;
      case 22:
        ok = have_start = parse_number(token, stat.start_ticks);
        break;
      default:
        break;
    }
    if (!ok) return std::nullopt;
  }
  if (!have_start) return std::nullopt;
  // User and system time together, in clock ticks.
  stat.cpu_ticks = utime + stime;
  return stat;
}

std::optional<std::uint32_t> parse_status_uid(std::string_view status) {
  while (!status.empty()) {
    const std::size_t end = std::min(status.find('\n'), status.size());
    std::string_view line = status.substr(0, end);
    status.remove_prefix(std::min(end + 1, status.size()));
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    std::uint32_t uid = 0;
    // The line lists the real, effective, saved and filesystem ids in that order; "1000 0 0 0"
    // gives 1000, the real one.
    if (!parse_number(line.substr(0, std::min(line.find_first_of("\t "), line.size())), uid)) {
      return std::nullopt;
    }
    return uid;
  }
  return std::nullopt;
}

ProcessTable::ProcessTable(std::filesystem::path proc_root, SteadyNow now)
    : root_(std::move(proc_root)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::vector<ProcessInfo> ProcessTable::snapshot() {
  // Kept once read; after a failure the next snapshot tries again, and until then start times
  // count from 0.
  if (!boot_time_) boot_time_ = read_boot_time(root_);
  const std::uint64_t boot_time = boot_time_.value_or(0);
  const long ticks_per_second_raw = ::sysconf(_SC_CLK_TCK);
  const std::uint64_t ticks_per_second =
      ticks_per_second_raw > 0 ? static_cast<std::uint64_t>(ticks_per_second_raw) : 100;

  // One time stands for the whole snapshot, so every process in it is measured over the same
  // interval.
  const auto taken_at = now_();
  double elapsed = 0;
  if (previous_at_) elapsed = std::chrono::duration<double>(taken_at - *previous_at_).count();

  std::vector<std::uint32_t> pids;
  {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(root_.c_str()));
    if (dir) {
      while (const dirent* entry = ::readdir(dir.get())) {
        if (const auto pid = pid_of(entry->d_name)) pids.push_back(*pid);
      }
    }
  }
  // The result comes out in pid order whatever order the folder lists.
  std::sort(pids.begin(), pids.end());

  std::vector<ProcessInfo> processes;
  processes.reserve(pids.size());
  std::unordered_map<std::uint32_t, CpuSample> samples;
  samples.reserve(pids.size());
  for (const std::uint32_t pid : pids) {
    const std::string folder = (root_ / std::to_string(pid)).string();
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) continue;
    const auto stat_text = read_at(dir.get(), "stat", kStatLimit);
    if (!stat_text) continue;
    const auto stat = parse_proc_stat(*stat_text);
    if (!stat) continue;
    // Kernel threads are left out: pid 2 is their parent thread, and either its children or the
    // flag bit give the others away.
    if (pid == 2 || stat->parent_pid == 2 || (stat->flags & kPfKthread) != 0) continue;
    const auto cmdline = read_at(dir.get(), "cmdline", kCmdlineLimit);
    // An empty command line is no failure: a zombie has one and stays in the list without
    // arguments.
    if (!cmdline) continue;
    // Another user's process hides its image: the entry stays, without a path.
    const std::string image = read_link_at(dir.get(), "exe").value_or(std::string());
    const ImageFacts facts = image.empty() ? ImageFacts{} : image_facts(dir.get(), image);
    const auto uid = read_uid(dir.get());
    // Read once more, so a process that ended during the reads above is left out rather than
    // reported with whatever was still readable.
    if (!read_at(dir.get(), "stat", kStatLimit)) continue;

    ProcessInfo info;
    info.pid = pid;
    info.parent_pid = stat->parent_pid;
    info.command_line = split_cmdline(*cmdline);
    info.name = full_name(stat->comm, image, info.command_line);
    info.image_path = text::lossy_utf8(image);
    info.image_owner = facts.owner;
    info.image_deleted = facts.deleted;
    info.uid = uid;
    info.start_ticks = stat->start_ticks;
    // Whole seconds: 250 ticks at 100 per second add 2 to the boot time.
    info.start_time = boot_time + stat->start_ticks / ticks_per_second;

    const auto before = previous_.find(pid);
    // Equal start ticks show that the pid still means the process sampled before. The last test
    // keeps the unsigned subtraction below from wrapping if the counter went back.
    if (elapsed > 0 && before != previous_.end() &&
        before->second.start_ticks == stat->start_ticks &&
        before->second.cpu_ticks <= stat->cpu_ticks) {
      const double cpu_secs = static_cast<double>(stat->cpu_ticks - before->second.cpu_ticks) /
                              static_cast<double>(ticks_per_second);
      // 150 ticks at 100 per second are 1.5 s of CPU; over 2 s elapsed that is 75. Several busy
      // threads can take it above 100.
      info.cpu_usage = static_cast<float>(cpu_secs / elapsed * 100.0);
    }
    samples.emplace(pid, CpuSample{stat->start_ticks, stat->cpu_ticks});
    processes.push_back(std::move(info));
  }
  // Replaced as a whole, so samples of processes that are gone do not pile up.
  previous_ = std::move(samples);
  previous_at_ = taken_at;
  return processes;
}

// Pid and start ticks together name one process. Code that holds a pidfd compares this result with
// the ticks it was given, to learn whether the pid was reused before the handle was opened.
std::optional<std::uint64_t> process_start_ticks(const std::filesystem::path& proc_root,
                                                 std::uint32_t pid) {
  const std::string folder = (proc_root / std::to_string(pid)).string();
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  const auto stat_text = read_at(dir.get(), "stat", kStatLimit);
  if (!stat_text) return std::nullopt;
  const auto stat = parse_proc_stat(*stat_text);
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
  Fd dir(::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  const auto stat_text = read_at(dir.get(), "stat", kStatLimit);
  if (!stat_text) return std::nullopt;
  const auto stat = parse_proc_stat(*stat_text);
  if (!stat) return std::nullopt;
  ProcessIdentity identity;
  identity.name = std::string(stat->comm);
  identity.parent_pid = stat->parent_pid;
  // The same three tests as in snapshot(), but here a kernel thread is reported with a mark
  // instead of skipped.
  identity.kernel_thread = (stat->flags & kPfKthread) != 0 || stat->parent_pid == 2 || pid == 2;
  // An unreadable link leaves the path and owner unset without failing the lookup. The path keeps
  // its raw bytes here, unlike the one in snapshot().
  if (const auto image = read_link_at(dir.get(), "exe")) {
    identity.image_path = *image;
    identity.image_owner = image_facts(dir.get(), *image).owner;
  }
  identity.uid = read_uid(dir.get());
  return identity;
}

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
  return process_start_ticks("/proc", pid);
}

}  // namespace korvanel::platform
