/*
 * Exercises the helpers that read, write and replace files, chiefly the rule that a replaced file
 * holds either its old or its new content. replace_file writes a temporary file and renames it
 * over the target, and it also sweeps up temporary files left by writers that died. A lock on the
 * temporary file tells a live writer from a dead one. Failures arrive as Error with the system's
 * text.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::file_io {
namespace {

using korvanel::testing::read_text;
using korvanel::testing::TempDir;
using korvanel::testing::write_text;

// An existing extension stays in front of .tmp. With no extension, or one that is not valid UTF-8
// such as \xFF, .write.tmp is used instead.
TEST(FileIo, TempNameKeepsTheExtension) {
  EXPECT_EQ(temp_path_for("/d/settings.json"), "/d/settings.json.tmp");
  EXPECT_EQ(temp_path_for("/d/signatures.bin"), "/d/signatures.bin.tmp");
  EXPECT_EQ(temp_path_for("/d/noext"), "/d/noext.write.tmp");
  EXPECT_EQ(temp_path_for("/d/bad.\xFF"), "/d/bad.write.tmp");
}

TEST(FileIo, ReplaceWritesNewContentAndLeavesNoTemporary) {
  TempDir dir;
  const auto target = dir / "settings.json";
  write_text(target, "old");
  replace_file(target, "new");
  EXPECT_EQ(read_text(target), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

// What is in `dir` besides `keep`.
std::vector<std::string> others(const std::filesystem::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  // The iterator promises no order, so the result is only fit for comparing with an empty list or
  // a single name.
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    if (item.path().filename() != keep) names.push_back(item.path().filename().string());
  }
  return names;
}

TEST(FileIo, AWriterKilledMidReplaceLeavesNothingForLong) {
  TempDir dir;
  const auto target = dir / "settings.json";
  // 16 MiB makes each write long enough for the kill, which comes 20 to 55 ms after the fork, to
  // have a good chance of landing inside one.
  const std::string big(16u << 20, 's');
  for (int round = 0; round < 8; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // SIGKILL cannot be caught, so the child gets no chance to remove its temporary file. Its
      // lock goes when the kernel closes its handles.
      for (;;) replace_file(target, big);
    }
    ::usleep(20'000 + round * 5'000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // A writer still at work keeps its temporary file locked; the sweep leaves that one.
  const auto live = dir / "settings.json.Ab12Cd.tmp";
  write_text(live, "being written");
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock lock belongs to the opened file and not to the process, so this handle blocks the
  // sweep just as another program's would.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  replace_file(target, "{}");
  EXPECT_EQ(read_text(target), "{}");
  EXPECT_EQ(others(dir.path(), "settings.json"),
            (std::vector<std::string>{"settings.json.Ab12Cd.tmp"}));
  ::close(held);
  replace_file(target, "{}");
  EXPECT_TRUE(others(dir.path(), "settings.json").empty());
}

TEST(FileIo, FailedRenameRemovesTheTemporaryAndKeepsTheTarget) {
  TempDir dir;
  // A folder in the target's place makes the rename fail after the temporary file is written.
  const auto target = dir / "settings.json";
  // rename refuses to put a file over a folder.
  std::filesystem::create_directory(target);
  write_text(target / "inside", "x");
  EXPECT_THROW(replace_file(target, "new"), Error);
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(FileIo, ErrorsCarryTheOsText) {
  TempDir dir;
  try {
    read_file(dir / "missing");
    // FAIL returns from the test and throws nothing, so the handler below does not see it.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  EXPECT_THROW(write_file(dir / "no/such/folder/file", "x"), Error);
}

TEST(FileIo, WritesRefuseAPathWithANulByteInside) {
  TempDir dir;
  const auto victim = dir / "victim.conf";
  write_text(victim, "keep");
  // The length of 6 is needed, as the text would otherwise end at its leading NUL. System calls
  // stop there too and would see only victim.conf, so an unchecked write would hit that file.
  const std::filesystem::path nul_path(victim.native() + std::string("\0.html", 6));
  const std::function<void()> writes[] = {
      [&] { write_file(nul_path, "x"); },
      [&] { write_file_synced(nul_path, "x"); },
      [&] { replace_file(nul_path, "x"); },
      [&] { replace_file(victim, "x", nul_path); },
      [&] { rename_durably(dir / "other", nul_path); },
  };
  // The source of the rename has to exist, or the rename would fail for that reason and prove
  // nothing about the NUL byte.
  write_text(dir / "other", "other");
  for (const auto& write : writes) {
    try {
      write();
      ADD_FAILURE() << "written";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "path contains a NUL byte");
    }
    EXPECT_EQ(read_text(victim), "keep");
  }
  EXPECT_EQ(read_text(dir / "other"), "other");
}

TEST(FileIo, ReadAndPlainWriteRoundTrip) {
  TempDir dir;
  std::string big(200'000, '\0');
  // 7 is odd, so the low 8 bits run through all 256 byte values, NUL and line ends included, and
  // any text conversion would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file(dir / "f", big);
  EXPECT_EQ(read_file(dir / "f"), big);
  // The shorter text must replace the 200,000 bytes entirely, with no old tail left behind it.
  write_file(dir / "f", "short");
  EXPECT_EQ(read_file(dir / "f"), "short");
}

}  // namespace
}  // namespace korvanel::file_io
