/*
 * Checks the process table against a proc tree written into a temporary folder, then against the
 * live /proc with one real child. FakeProc writes the files, the table and process_start_ticks
 * read them through the root they are given, and find() picks single processes out of a snapshot.
 * Stat lines also go straight to parse_proc_stat, without files. The CPU test keeps one table,
 * replaces its clock and rewrites stat between snapshots, because usage is the difference between
 * two of them.
 */
#include "platform/process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/spawned_process.h"
#include "support/test_support.h"

namespace korvanel::platform {
namespace {

namespace fs = std::filesystem;

// A proc tree laid out by hand: each process a folder with stat, cmdline and an exe link.
class FakeProc {
 public:
  // btime is the boot time in whole seconds that start_time is counted from; fixing it makes the
  // expected times exact.
  FakeProc() { testing::write_text(root() / "stat", "cpu  1 2 3\nintr 5 6\nbtime 1700000000\n"); }

  const fs::path& root() const { return dir_.path(); }

  // `comm` and the fields after it as the kernel writes them; `flags` is field 9, `cpu` goes to
  // user time (field 14) and `start` is field 22.
  void add(std::uint32_t pid, std::string_view comm, std::uint32_t ppid, std::string_view cmdline,
           std::string_view exe = {}, unsigned long flags = 0, std::uint64_t cpu = 0,
           std::uint64_t start = 1000) {
    const fs::path folder = root() / std::to_string(pid);
    fs::create_directories(folder);
    set_stat(pid, comm, ppid, flags, cpu, start);
    testing::write_text(folder / "cmdline", cmdline);
    // The link may dangle: creating it does not check the target, and the tests expect the link's
    // text back as image_path.
    if (!exe.empty()) fs::create_symlink(std::string(exe), folder / "exe");
  }

  // Rewrites stat alone, so a test can move a process on between snapshots. Calling add() again
  // for a pid that has an exe link would throw, as the link exists.
  void set_stat(std::uint32_t pid, std::string_view comm, std::uint32_t ppid, unsigned long flags,
                std::uint64_t cpu, std::uint64_t start) {
    // The fillers keep the positions right: four between the parent (field 4) and flags (9), four
    // more before user time (14), seven before the start (22). System time, field 15, stays 0, so
    // the CPU total is `cpu` alone.
    std::string line = std::to_string(pid) + " (" + std::string(comm) + ") S " +
                       std::to_string(ppid) + " 1 1 0 -1 " + std::to_string(flags) + " 0 0 0 0 " +
                       std::to_string(cpu) + " 0 0 0 20 0 1 0 " + std::to_string(start) +
                       " 1000 100 18446744073709551615\n";
    testing::write_text(root() / std::to_string(pid) / "stat", line);
  }

 private:
  testing::TempDir dir_;
};

// The result points into `all` and must not outlive that vector; null when the pid is absent.
const ProcessInfo* find(const std::vector<ProcessInfo>& all, std::uint32_t pid) {
  const auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.pid == pid; });
  return it == all.end() ? nullptr : &*it;
}

// The unit of the stat times is set by the system, so expected values are scaled by it rather than
// written as plain numbers.
std::uint64_t ticks_per_second() { return static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)); }

TEST(ProcessTable, ReadsUserProcessesAndLeavesOutKernelThreadsAndBrokenEntries) {
  FakeProc proc;
  // The explicit length (11 bytes with the first NUL, 7 with the second) keeps the embedded NULs;
  // without it the string would end after "/sbin/init".
  proc.add(1, "systemd", 0, std::string("/sbin/init\0splash\0", 18), "/usr/lib/systemd/systemd");
  proc.add(2, "kthreadd", 0, "");
  proc.add(3, "rcu_gp", 2, "");
  // The parent is 0, not 2, so descent from kthreadd cannot be what rules this one out; pid 1 has
  // parent 0 as well and is kept.
  proc.add(40, "kworker/u16:3", 0, "", {}, 0x00208040);
  // A name with spaces and parentheses, argv with bytes that are not UTF-8 and no final NUL.
  proc.add(120, "a) (b c", 1, std::string("./x\0arg \xff\0last", 15), "/opt/a b/x", 0, 0,
           5 * ticks_per_second());
  // The kernel keeps 15 bytes of the name; the image's file name has the rest.
  proc.add(130, "powershell_is_a", 1, std::string("pwsh\0", 5), "/opt/powershell_is_a_long.exe");
  // Unreadable image (another user's process): kept without a path.
  proc.add(140, "other", 1, std::string("other\0", 6));
  fs::create_directories(proc.root() / "150");  // ended between the listing and the reads
  testing::write_text(proc.root() / "160" / "stat", "160 (torn");
  testing::write_text(proc.root() / "self" / "stat", "not a pid folder");

  ProcessTable table(proc.root());
  const auto all = table.snapshot();
  std::vector<std::uint32_t> pids;
  for (const auto& p : all) pids.push_back(p.pid);
  // The comparison is ordered: pids must come out ascending, although a directory listing has no
  // set order.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 120, 130, 140}));

  const ProcessInfo& odd = *find(all, 120);
  EXPECT_EQ(odd.name, "a) (b c");
  EXPECT_EQ(odd.parent_pid, 1u);
  // 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(odd.command_line, (std::vector<std::string>{"./x", "arg \xEF\xBF\xBD", "last"}));
  EXPECT_EQ(odd.image_path, "/opt/a b/x");
  EXPECT_EQ(odd.start_ticks, 5 * ticks_per_second());
  // 5 * tps ticks after boot is 5 seconds, added to btime 1700000000.
  EXPECT_EQ(odd.start_time, 1700000005u);

  // Pid 120 keeps its comm although its image is called x; here the image's file name begins with
  // the 15 bytes of comm, so the longer name is taken.
  EXPECT_EQ(find(all, 130)->name, "powershell_is_a_long.exe");
  EXPECT_EQ(find(all, 140)->image_path, "");
  EXPECT_EQ(find(all, 140)->name, "other");
  EXPECT_EQ(find(all, 1)->command_line, (std::vector<std::string>{"/sbin/init", "splash"}));

  EXPECT_EQ(process_start_ticks(proc.root(), 120), 5 * ticks_per_second());
  EXPECT_EQ(process_start_ticks(proc.root(), 999), std::nullopt);
}

TEST(ProcessTable, StatLinesThatCannotBeReadAreRefused) {
  const std::string tail = " S 7 1 1 0 -1 64 0 0 0 0 5 6 0 0 20 0 1 0 4321 1000 100\n";
  const std::string line = "42 (x) y)" + tail;  // the name is a view into it
  const auto good = parse_proc_stat(line);
  ASSERT_TRUE(good.has_value());
  // The name ends at the last closing parenthesis, not the first, since a process may put one in
  // its own name.
  EXPECT_EQ(good->comm, "x) y");
  EXPECT_EQ(good->parent_pid, 7u);
  EXPECT_EQ(good->flags, 64u);
  // User time 5 plus system time 6.
  EXPECT_EQ(good->cpu_ticks, 11u);
  EXPECT_EQ(good->start_ticks, 4321u);
  // In order: name not closed, name not opened, line ending before the start field, negative
  // parent, letter after the start number, parentheses reversed.
  for (const std::string& bad : {std::string("42 (x"), std::string("42 x)") + tail,
                                 std::string("42 (x) S 7 1 1 0 -1 64 0 0 0 0 5 6 0 0 20 0 1 0"),
                                 std::string("42 (x) S -7 1 1 0 -1 64 0 0 0 0 5 6 0 0 20 0 1 0 9"),
                                 std::string("42 (x) S 7 1 1 0 -1 64 0 0 0 0 5 6 0 0 20 0 1 0 9z"),
                                 std::string(")(") + tail}) {
    EXPECT_EQ(parse_proc_stat(bad), std::nullopt) << bad;
  }
}

TEST(ProcessTable, MeasuresCpuUseSinceThePreviousSnapshotOfTheSameProcess) {
  FakeProc proc;
  const std::uint64_t tps = ticks_per_second();
  proc.add(200, "busy", 1, std::string("busy\0", 5), {}, 0, 10 * tps, 700);
  proc.add(201, "reused", 1, std::string("reused\0", 7), {}, 0, 10 * tps, 800);
  auto now = std::chrono::steady_clock::time_point{};
  // The lambda holds `now` by reference, so adding to it below moves the table's clock without
  // sleeping.
  ProcessTable table(proc.root(), [&] { return now; });

  for (const auto& p : table.snapshot()) EXPECT_EQ(p.cpu_usage, 0.0f) << p.pid;

  // Over two seconds, 3 s of CPU time: 150 % of one processor. Pid 201 now names a process that
  // started later, whose CPU time says nothing about the old one's.
  now += std::chrono::seconds(2);
  proc.set_stat(200, "busy", 1, 0, 13 * tps, 700);
  // Matched by pid alone, 11 - 10 seconds over 2 would read as 50 %; the start tick going from 800
  // to 900 tells the two apart.
  proc.set_stat(201, "reused", 1, 0, 11 * tps, 900);
  const auto second = table.snapshot();
  EXPECT_FLOAT_EQ(find(second, 200)->cpu_usage, 150.0f);
  EXPECT_EQ(find(second, 201)->cpu_usage, 0.0f);

  now += std::chrono::seconds(1);
  const auto third = table.snapshot();
  // Measured from the second snapshot, where nothing has changed since; measured from the first it
  // would be 3 s over 3 s, 100 %.
  EXPECT_EQ(find(third, 200)->cpu_usage, 0.0f);
}

TEST(ProcessTable, SeesARealChildWithItsCommandLineAndLosesItOnceReaped) {
  testing::SpawnedProcess child("/bin/sleep", {"sleep", "30"});
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(child.wait_for_exec("/bin/sleep"));
  const auto pid = static_cast<std::uint32_t>(child.pid());

  ProcessTable table;
  const auto all = table.snapshot();
  const ProcessInfo* info = find(all, pid);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, "sleep");
  EXPECT_EQ(info->parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(info->command_line, (std::vector<std::string>{"sleep", "30"}));
  // /bin/sleep may be reached through symlinks, while the exe link names the resolved file.
  EXPECT_EQ(info->image_path, fs::canonical("/bin/sleep").string());
  const auto now = static_cast<std::uint64_t>(::time(nullptr));
  EXPECT_LE(info->start_time, now + 1);
  EXPECT_GE(info->start_time + 60, now);
  EXPECT_EQ(process_start_ticks(pid), info->start_ticks);
  EXPECT_NE(find(all, static_cast<std::uint32_t>(::getpid())), nullptr);

  child.stop();
  // stop() also reaps: a killed child that has not been waited for would still have its /proc
  // entry.
  EXPECT_EQ(process_start_ticks(pid), std::nullopt);
  EXPECT_EQ(find(table.snapshot(), pid), nullptr);
}

}  // namespace
}  // namespace korvanel::platform
