// A snapshot of the running processes: id, parent, name, command line, image path, start time
// and CPU use.
//
// A ProcessTable reads a proc tree (the real /proc, or a fake one a test lays out) and remembers
// each process's CPU time from its previous snapshot, so CPU use is measured over the time between
// two snapshots of the same object. One object is not safe to share between threads without a
// lock; separate objects share nothing. Processes that end while they are being read are left out,
// and so are kernel threads, which no user program can be.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvanel::platform {

struct ProcessInfo {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;           // 0 when the process has no parent
  std::string name;                       // the kernel's name for it, lossy UTF-8
  std::vector<std::string> command_line;  // argv, each lossy UTF-8
  std::string image_path;  // the executable's path, lossy UTF-8; empty when unreadable
  // The user owning the executable file itself; nothing when it is unreadable or was deleted.
  std::optional<std::uint32_t> image_owner;
  bool image_deleted = false;        // the executable was removed after the process started it
  std::optional<std::uint32_t> uid;  // the real user id, which the process cannot change unaided
  std::uint64_t start_time = 0;      // Unix seconds
  std::uint64_t start_ticks = 0;     // clock ticks after boot: tells a reused pid from the original
  float cpu_usage = 0;  // percent of one processor since the previous snapshot (0 on the first)
};

class ProcessTable {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // `proc_root` is the proc tree to read; `now` the clock CPU use is measured against (the steady
  // clock when empty).
  explicit ProcessTable(std::filesystem::path proc_root = "/proc", SteadyNow now = {});

  // Every user process, in ascending pid order.
  std::vector<ProcessInfo> snapshot();

 private:
  struct CpuSample {
    std::uint64_t start_ticks;
    std::uint64_t cpu_ticks;
  };

  std::filesystem::path root_;
  SteadyNow now_;
  std::optional<std::uint64_t> boot_time_;  // Unix seconds; read once, it does not change
  std::optional<std::chrono::steady_clock::time_point> previous_at_;
  std::unordered_map<std::uint32_t, CpuSample> previous_;
};

// The fields of a /proc/<pid>/stat line the table uses; none when the line is malformed. The
// name is a view into `line`.
struct ProcStat {
  std::string_view comm;
  std::uint32_t parent_pid = 0;
  unsigned long flags = 0;
  std::uint64_t cpu_ticks = 0;  // user + system
  std::uint64_t start_ticks = 0;
};
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// The real user id of a /proc/<pid>/status text; nothing when it has none.
std::optional<std::uint32_t> parse_status_uid(std::string_view status);

// The start ticks of the process `pid` (a zombie not yet reaped included), or nothing when no such
// process exists. Comparing them with a recorded value tells whether the pid now names another
// process.
std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid);

// The same under another proc tree (tests).
std::optional<std::uint64_t> process_start_ticks(const std::filesystem::path& proc_root,
                                                 std::uint32_t pid);

}  // namespace korvanel::platform
