#include "realtime/attribution.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/spawned_process.h"

namespace korvanel::realtime::ransomware {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint32_t kSelf = 4000;

platform::ProcessInfo proc(std::uint32_t pid, std::string name, float cpu, std::uint64_t age,
                           std::string image = "/opt/app/bin/app",
                           std::optional<std::uint32_t> image_owner = 1000) {
  platform::ProcessInfo p;
  p.image_owner = image_owner;
  p.uid = 1000;
  p.pid = pid;
  p.parent_pid = 1;
  p.name = std::move(name);
  p.cpu_usage = cpu;
  p.start_time = kNow - age;
  p.start_ticks = pid * 10;
  p.image_path = std::move(image);
  return p;
}

platform::ProcessInfo kernel_thread(platform::ProcessInfo p) {
  p.parent_pid = 2;
  return p;
}

TEST(Attribution, ScoresConfidenceAndSignals) {
  const struct Case {
    const char* name;
    std::vector<platform::ProcessInfo> processes;
    std::optional<std::uint32_t> pid;
    const char* confidence;
    std::vector<std::string> signals;
  } cases[] = {
      {"worked example",
       {proc(500, "evil", 100, 10, "/home/u/Downloads/evil")},
       500,
       "high",
       {"high CPU (100%)", "just-launched (<30s)"}},
      {"from /tmp",
       {proc(500, "evil", 100, 10, "/tmp/evil")},
       500,
       "high",
       {"high CPU (100%)", "just-launched (<30s)", "running from temp/downloads"}},
      {"4.0 against 2.6 is medium",
       {proc(600, "b", 100, 100), proc(500, "a", 75, 10, "/tmp/a")},
       500,
       "medium",
       {"high CPU (75%)", "just-launched (<30s)", "running from temp/downloads"}},
      {"old system binary is low",
       {proc(700, "tool", 60, 7 * 86400, "/usr/bin/tool")},
       700,
       "low",
       {"high CPU (60%)"}},
      {"below half a percent never counts", {proc(500, "idle", 0.4f, 5, "/tmp/x")}, {}, "", {}},
      {"low ids, ourselves and system programs are left out",
       {proc(99, "early", 90, 5), proc(kSelf, "korvanel", 90, 5),
        proc(502, "anything", 90, 5, "/usr/lib/systemd/systemd", 0),
        kernel_thread(proc(504, "kworker/u16:3", 90, 5, "", {})),
        proc(505, "X", 90, 5, "/usr/bin/Xwayland", 0),
        proc(506, "gnome-shell", 90, 5, "/usr/bin/gnome-shell", 0)},
       {},
       "",
       {}},
      {"a system program's name on another file is a candidate",
       {proc(501, "systemd", 90, 5, "/tmp/systemd"),
        proc(502, "systemd", 90, 5, "/usr/lib/systemd/systemd", 1000)},
       501,
       "medium",
       {"high CPU (90%)", "just-launched (<30s)", "running from temp/downloads"}},
      {"services without its extension is a candidate",
       {proc(510, "services", 30, 1000)},
       510,
       "low",
       {}},
      {"halves round to even", {proc(520, "half", 62.5f, 1000)}, 520, "low", {"high CPU (62%)"}},
      {"recently launched", {proc(530, "r", 10, 100)}, 530, "low", {"recently launched"}},
      {"equal scores keep the snapshot order",
       {proc(541, "first", 20, 1000), proc(540, "second", 20, 1000)},
       541,
       "low",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = attribute_snapshot(c.processes, kNow, kSelf);
    ASSERT_EQ(result.has_value(), c.pid.has_value());
    if (!result) continue;
    EXPECT_EQ(result->pid, *c.pid);
    EXPECT_EQ(result->confidence, c.confidence);
    EXPECT_EQ(result->signals, c.signals);
    EXPECT_EQ(result->start_ticks, *c.pid * 10);
  }
}

TEST(Attribution, ProtectedProcessesAreToldByTheirExecutableNotTheirName) {
  const auto identity = [](std::string name, std::string image, std::optional<std::uint32_t> owner,
                           std::optional<std::uint32_t> uid, bool kernel = false) {
    platform::ProcessIdentity p;
    p.name = std::move(name);
    p.image_path = std::move(image);
    p.image_owner = owner;
    p.uid = uid;
    p.kernel_thread = kernel;
    return p;
  };
  const struct Case {
    const char* what;
    platform::ProcessIdentity process;
    bool is_protected;
  } cases[] = {
      {"kernel thread", identity("anything", "", {}, 0, true), true},
      {"display server", identity("Xorg", "/usr/lib/xorg/Xorg", 0, 1000), true},
      {"compositor named otherwise", identity("gnome-shell-x", "/usr/bin/gnome-shell", 0, 1000),
       true},
      {"init", identity("systemd", "/usr/lib/systemd/systemd", 0, 0), true},
      {"a root process this user may not read", identity("Xorg", "", {}, 0), true},
      {"kernel worker name of a root process", identity("kworker/u16:3", "", {}, 0), true},
      {"renamed user program", identity("systemd", "/home/u/bin/tool", 1000, 1000), false},
      {"a listed name on a user's file", identity("Xorg", "/home/u/Xorg", 1000, 1000), false},
      {"a listed file owned by the user", identity("Xorg", "/usr/local/bin/Xorg", 1000, 1000),
       false},
      {"a deleted system program", identity("Xorg", "/usr/bin/Xorg (deleted)", {}, 1000), false},
      {"an unreadable program of this user", identity("systemd", "", {}, 1000), false},
      {"an unlisted system program", identity("python3", "/usr/bin/python3", 0, 1000), false},
      {"a listed name's longer cousin", identity("x", "/usr/bin/systemd-helper", 0, 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_protected_process(c.process), c.is_protected) << c.what;
  }
}

// A process may call itself anything; a real child of the test that takes a system program's
// name is still the one a burst of changes is blamed on.
TEST(Attribution, ARealProcessRenamedAsASystemProgramIsStillNamed) {
  for (const char* name : {"systemd", "Xorg", "kworker/0:1", "gnome-shell"}) {
    SCOPED_TRACE(name);
    korvanel::testing::RenamedProcess child(name);
    ASSERT_GT(child.pid(), 0);
    platform::ProcessTable table;
    table.snapshot();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<platform::ProcessInfo> mine;
    for (auto& process : table.snapshot()) {
      if (process.pid == static_cast<std::uint32_t>(child.pid())) mine.push_back(process);
    }
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].name, std::string(name).substr(0, 15));
    const auto result =
        attribute_snapshot(mine, mine[0].start_time, static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->pid, static_cast<std::uint32_t>(child.pid()));
  }
}

}  // namespace
}  // namespace korvanel::realtime::ransomware
