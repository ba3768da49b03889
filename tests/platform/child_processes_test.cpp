// Ending the processes the program started, as its ordered end does with the web view's.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>

#include "platform/process_kill.h"
#include "platform/spawned_process.h"

namespace korvanel::platform {
namespace {

// How `pid` ended, read without reaping it (the SpawnedProcess does that); 0 while it runs.
int ending_signal(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
  return info.si_pid == pid && info.si_code == CLD_KILLED ? info.si_status : 0;
}

TEST(EndChildProcesses, AsksEveryChildToEndAndForcesThoseThatIgnoreIt) {
  testing::SpawnedProcess polite("/bin/sh", {"sh", "-c", "exec sleep 30"});
  testing::SpawnedProcess stubborn("/bin/sh", {"sh", "-c", "trap '' TERM; exec sleep 30"});
  ASSERT_TRUE(polite.wait_for_exec("/bin/sleep"));
  ASSERT_TRUE(stubborn.wait_for_exec("/bin/sleep"));
  const auto children = child_processes();
  for (const pid_t pid : {polite.pid(), stubborn.pid()}) {
    EXPECT_NE(std::find(children.begin(), children.end(), static_cast<std::uint32_t>(pid)),
              children.end())
        << pid;
  }

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(end_child_processes(std::chrono::milliseconds(300)), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(ending_signal(polite.pid()), SIGTERM);
  EXPECT_EQ(ending_signal(stubborn.pid()), SIGKILL);
  // Ended, not reaped: they are still listed until their parent waits for them.
  EXPECT_EQ(end_child_processes(std::chrono::milliseconds(300)), 0u);
}

TEST(EndChildProcesses, NothingToEndReturnsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(end_child_processes(std::chrono::seconds(5)), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace
}  // namespace korvanel::platform
