#include "realtime/attribution.h"

#include <gtest/gtest.h>

namespace korvanel::realtime::ransomware {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint32_t kSelf = 4000;

platform::ProcessInfo proc(std::uint32_t pid, std::string name, float cpu, std::uint64_t age,
                           std::string image = "/opt/app/bin/app") {
  platform::ProcessInfo p;
  p.pid = pid;
  p.parent_pid = 1;
  p.name = std::move(name);
  p.cpu_usage = cpu;
  p.start_time = kNow - age;
  p.start_ticks = pid * 10;
  p.image_path = std::move(image);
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
      {"low ids, ourselves and system names are left out",
       {proc(99, "early", 90, 5), proc(kSelf, "korvanel", 90, 5), proc(501, "EXPLORER.EXE", 90, 5),
        proc(502, "System", 90, 5), proc(503, "system.exe", 90, 5),
        proc(504, "kworker/u16:3", 90, 5), proc(505, "Xwayland", 90, 5),
        proc(506, "gnome-shell", 90, 5)},
       {},
       "",
       {}},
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

TEST(Attribution, ProtectedNamesCompareByThePartBeforeTheSlash) {
  EXPECT_TRUE(is_protected_process_name("ksoftirqd/3"));
  EXPECT_TRUE(is_protected_process_name("Xorg"));
  EXPECT_TRUE(is_protected_process_name("SYSTEMD"));
  EXPECT_FALSE(is_protected_process_name("systemd-helper"));
  EXPECT_FALSE(is_protected_process_name("services"));
}

}  // namespace
}  // namespace korvanel::realtime::ransomware
