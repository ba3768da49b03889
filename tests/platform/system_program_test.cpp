// The programs we run are taken from root's own folders, never from PATH. Planting a program as
// root in a folder of the test's own needs root; without it those cases skip.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/system_admin.h"
#include "support/test_support.h"

namespace korvanel::platform {
namespace {

namespace fs = std::filesystem;

// Puts a decoy sh in the one folder on PATH, then requires the lookup to answer from
// kSystemProgramFolders.
TEST(SystemProgram, ABareNameIsLookedUpInRootsFoldersAloneNeverOnPath) {
  testing::TempDir dir;
  testing::write_text(dir / "bin/sh", "#!/bin/sh\n");
  // The decoy must be executable, or a search of PATH could pass it over and the test would prove
  // nothing.
  ASSERT_EQ(::chmod((dir / "bin/sh").c_str(), 0755), 0);
  const char* const path_before = std::getenv("PATH");
  // Copied, because setenv may invalidate the pointer getenv returned.
  const std::string kept_path = path_before != nullptr ? path_before : "";
  ASSERT_EQ(::setenv("PATH", (dir / "bin").c_str(), 1), 0);
  const fs::path found = system_program("sh");
  EXPECT_NE(found.parent_path(), dir / "bin");
  bool in_system_folder = false;
  // Which folder holds sh differs between systems, so a match with one in the list is enough.
  for (const char* folder : kSystemProgramFolders)
    in_system_folder |= found.parent_path() == folder;
  EXPECT_TRUE(in_system_folder) << found;
  ::setenv("PATH", kept_path.c_str(), 1);
  // A name with a slash is refused even where joining would work: "./sh" appended to the folder
  // that holds sh names a real file.
  for (const char* name : {"korvanel-no-such-program", "bin/sh", "./sh", ""}) {
    const std::string error = testing::error_of([&] { (void)system_program(name); });
    EXPECT_EQ(error, std::string("will not run ") + name + ": " + name +
                         " is not in the system's program folders")
        << name;
  }
}

TEST(SystemProgram, AnAbsolutePathIsTakenOnlyWhenRootAloneCanChangeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "a program of root's own needs root to make";
  testing::TempDir dir;
  const fs::path program = dir / "bin/helper";
  testing::write_text(program, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "bin").c_str(), 0755), 0);
  // The accepted baseline: each refusal below then comes from a single change to this state.
  EXPECT_EQ(system_program(program.string()), program);
  struct Case {
    const char* name;
    fs::path spoiled;
    unsigned mode;
    std::string problem;
  };
  // Write permission for the group is enough to refuse, and the message names the path at fault,
  // which may be the folder rather than the program.
  const Case cases[] = {
      {"its folder open to all", dir / "bin", 0777,
       "others can write to " + (dir / "bin").string() + " (mode 0777)"},
      {"its folder open to its group", dir / "bin", 0775,
       "others can write to " + (dir / "bin").string() + " (mode 0775)"},
      {"the file open to its group", program, 0775,
       "others can write to " + program.string() + " (mode 0775)"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(c.spoiled.c_str(), c.mode), 0);
    EXPECT_EQ(testing::error_of([&] { (void)system_program(program.string()); }),
              "will not run " + program.string() + ": " + c.problem)
        << c.name;
    // Undone before the next case, so that an earlier fault is not the one reported.
    ASSERT_EQ(::chmod(c.spoiled.c_str(), 0755), 0);
  }
  // Comes last because the owner is not put back; the modes are 0755 again, leaving ownership as
  // the one thing wrong.
  ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
  EXPECT_EQ(testing::error_of([&] { (void)system_program(program.string()); }),
            "will not run " + program.string() + ": " + program.string() +
                " belongs to uid 65534, not to root");
}

}  // namespace
}  // namespace korvanel::platform
