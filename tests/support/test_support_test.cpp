// The test support's own sweep of folders that crashed test processes left behind.
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace korvanel::testing {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST(SweepStaleTestFolders, RemovesOnlyOurFoldersWhoseOwnerHasEnded) {
  TempDir base;
  const auto folder = [&](const std::string& name, const std::optional<std::string>& owner) {
    const fs::path path = base / name;
    fs::create_directories(path / "home");
    write_text(path / "home/file", "x");
    if (owner) std::ofstream(path / std::string(kOwnerFile)) << *owner;
    return path;
  };
  const fs::path dead = folder("korvanel-test-dead", std::to_string(ended_pid()) + " 1");
  const fs::path reused = folder("korvanel-test-reused", std::to_string(::getpid()) + " 1");
  const fs::path live = folder("korvanel-test-live", std::nullopt);
  write_owner(live);
  const fs::path unknown = folder("korvanel-test-unknown", std::nullopt);
  const fs::path garbled = folder("korvanel-test-garbled", "not a pid");
  const fs::path other = folder("korvanel-other", std::to_string(ended_pid()) + " 1");

  sweep_stale_test_folders(base.path());
  const std::pair<fs::path, bool> expected[] = {
      {dead, false}, {reused, false}, {live, true}, {unknown, true}, {garbled, true}, {other, true},
  };
  for (const auto& [path, kept] : expected) EXPECT_EQ(fs::exists(path), kept) << path;
}

// This process's own folder is marked as its own, and survives the sweep it ran at its start.
TEST(SweepStaleTestFolders, TheRunningProcessKeepsItsFolder) {
  const fs::path root = test_home().parent_path();
  EXPECT_TRUE(root.filename().string().starts_with("korvanel-test-"));
  EXPECT_TRUE(fs::exists(root / std::string(kOwnerFile)));
  sweep_stale_test_folders(root.parent_path());
  EXPECT_TRUE(fs::exists(test_home()));
}

}  // namespace
}  // namespace korvanel::testing
