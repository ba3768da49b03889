// The hosts file's replacement against what other programs do to the file meanwhile: each case is
// a way a change could lose the user's lines or report a change that was not made.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "network/hosts.h"
#include "platform/replacement_file.h"
#include "support/injected_faults.h"
#include "support/test_support.h"
#include "util/os_error.h"

namespace korvanel::network::hosts {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

const std::string kUser = "127.0.0.1 localhost\n";

std::string block(const std::string& host) {
  return "# === KORVANEL BEGIN ===\n"
         "# Korvanel URL protection — auto-generated. Do not edit by hand.\n"
         "# Disable this block from the Korvanel app or delete from BEGIN to END.\n"
         "0.0.0.0 " +
         host + "\n# === KORVANEL END ===\n";
}

// Appends `line` to whatever file `path` names now, as `echo line >> path` does.
void append_line(const fs::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);
}

// Rewrites the file `path` names now in place (the same file, new bytes), as an editor that
// writes over its file does.
void rewrite_in_place(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

std::string bind_file(const fs::path& source, const fs::path& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind mount: ") + std::strerror(errno);
  }
  return {};
}

class HostsWrites : public ::testing::Test {
 protected:
  HostsFile file() const {
    return HostsFile(path, {dir / "writers.lock"}, [] { return true; });
  }
  std::string text() const { return read_text(path); }
  void enable(HostsFile& hosts) const { hosts.enable(std::vector<std::string_view>{"x.test"}); }

  testing::TempDir dir;
  fs::path path = dir / "etc/hosts";
};

// Another program put a new file with the very same text in the hosts file's place after it was
// read: that is not the file the change was built from (its mode, its owner, lines it may get), so
// the change is built again from it instead of renamed over it.
TEST_F(HostsWrites, AFileReplacedByAnotherWithTheSameTextIsNotRenamedOver) {
  write_text(path, kUser);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  HostsFile hosts = file();
  int commits = 0;
  hosts.set_before_check_hook([&] {
    if (++commits > 1) return;
    const fs::path other = dir / "etc/other";
    write_text(other, kUser);
    ASSERT_EQ(::chmod(other.c_str(), 0640), 0);
    fs::rename(other, path);
  });
  enable(hosts);
  EXPECT_EQ(text(), kUser + "\n" + block("x.test"));
  EXPECT_EQ(commits, 2) << "built again from the file now in its place";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode of the file that replaced it";
}

// The replacement's test: true only for the very file it was made to replace, not for another on
// the same disk.
TEST_F(HostsWrites, AReplacementReplacesOnlyItsOwnFile) {
  write_text(path, kUser);
  write_text(dir / "etc/neighbour", kUser);
  platform::ReplacementFile replacement =
      platform::ReplacementFile::create(dir / "etc/hosts.korvanel-1.tmp", path);
  EXPECT_TRUE(replacement.replaces(path));
  EXPECT_FALSE(replacement.replaces(dir / "etc/neighbour"));
  EXPECT_FALSE(replacement.replaces(dir / "etc/nothing"));
}

// A hosts path that leads to no regular file is not replaced by one.
TEST_F(HostsWrites, AHostsPathThatIsNoRegularFileIsRefused) {
  fs::create_directories(dir / "etc");
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  EXPECT_THAT(testing::error_of([&] { write_atomic(path, kUser); }),
              ::testing::StartsWith("open temp "));
  EXPECT_TRUE(fs::is_fifo(path));
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_THAT(testing::error_of([&] { write_atomic(path, kUser); }),
              ::testing::StartsWith("open temp "));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "etc"), fs::directory_iterator{}), 1);
}

// A folder that cannot be listed may hold the old text an earlier in-place rewrite kept: the
// change stops and says so, with the file unchanged.
TEST_F(HostsWrites, AFolderThatCannotBeListedStopsTheChange) {
  write_text(path, kUser);
  for (const int error : {EIO, EMFILE}) {
    SCOPED_TRACE(error);
    const testing::FaultScope faults;
    testing::fail_next(testing::FaultCall::Open, "/etc", error);
    HostsFile hosts = file();
    EXPECT_EQ(testing::error_of([&] { enable(hosts); }),
              "look at " + (dir / "etc").string() + ": " + os_error_text(error));
    EXPECT_EQ(testing::faults_fired(), 1);
    EXPECT_EQ(text(), kUser);
  }
}

// Another program rewrote the file in place after the rename had taken it away, adding a line and
// taking the block out itself: the block needs no change then, but the line it added goes back.
TEST_F(HostsWrites, LinesAddedToTheFileRenamedOverGoBackWhenTheBlockNeedsNoChange) {
  write_text(path, kUser + "\n" + block("a.test"));
  HostsFile hosts = file();
  bool due = true;
  hosts.set_before_commit_hook([&] {
    if (!due) return;
    due = false;
    rewrite_in_place(path, kUser + "10.0.0.1 added.lan\n");
  });
  hosts.disable();
  EXPECT_EQ(text(), kUser + "10.0.0.1 added.lan\n");
}

// A file another program keeps rewriting under every try: the change gives up, and since lines it
// added may be missing now, it does not say the file is unchanged.
TEST_F(HostsWrites, GivingUpAfterLinesWereLostSaysTheyMayBeMissing) {
  write_text(path, kUser);
  HostsFile hosts = file();
  int line = 0;
  hosts.set_before_commit_hook(
      [&] { rewrite_in_place(path, kUser + "10.0.0." + std::to_string(++line) + " added.lan\n"); });
  const std::string error = testing::error_of([&] { enable(hosts); });
  EXPECT_EQ(error, path.string() +
                       " kept changing while it was rewritten — lines another program added "
                       "meanwhile may be missing from it; look at it and try again");
}

// A hosts file that is a mount point is rewritten in place. One changed since it was read is not
// written (nor reported written): the change is built again and holds the line added meanwhile,
// also when the line came while the old text was kept aside.
TEST_F(HostsWrites, AMountPointFileChangedMeanwhileIsBuiltAgainEachWay) {
  const fs::path outside = dir / "outside/hosts";
  write_text(path, "");
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    for (const bool while_kept : {false, true}) {
      write_text(outside, kUser);
      if (std::string failed = bind_file(outside, path); !failed.empty()) return failed;
      if (!platform::ReplacementFile::is_mount_point(path)) return "no mount point";
      HostsFile hosts = file();
      bool due = true;
      const auto add = [&] {
        if (!due) return;
        due = false;
        append_line(path, "10.0.0.1 added.lan\n");
      };
      if (while_kept) {
        hosts.set_after_keep_hook(add);
      } else {
        hosts.set_before_commit_hook(add);
      }
      enable(hosts);
      const std::string want = kUser + "10.0.0.1 added.lan\n\n" + block("x.test");
      if (read_text(path) != want) {
        return std::string(while_kept ? "while kept: " : "before commit: ") + read_text(path);
      }
      if (::umount(path.c_str()) != 0) return std::string("umount: ") + std::strerror(errno);
    }
    return {};
  });
  if (!answer) GTEST_SKIP() << "needs root and a mount namespace of its own";
  EXPECT_EQ(*answer, "");
}

// The old text an in-place rewrite keeps aside gets its name only whole, by a rename of a copy
// written and flushed under a temporary name: a kill while it is written leaves no half copy under
// the name that stops every later change. When that rename fails, the change fails and leaves
// neither name behind.
TEST_F(HostsWrites, TheKeptOldTextIsNamedOnlyWhole) {
  const fs::path outside = dir / "outside/hosts";
  write_text(outside, kUser);
  write_text(path, "");
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    if (std::string failed = bind_file(outside, path); !failed.empty()) return failed;
    const testing::FaultScope faults;
    testing::fail_next(testing::FaultCall::Rename, ".old", EIO);
    HostsFile hosts = file();
    const std::string error = testing::error_of([&] { enable(hosts); });
    if (error.find("rewriting it in place failed: " + os_error_text(EIO)) == std::string::npos) {
      return "first change: " + error;
    }
    if (read_text(path) != kUser) return "changed: " + read_text(path);
    if (std::distance(fs::directory_iterator(dir / "etc"), fs::directory_iterator{}) != 1) {
      return "left-overs beside the hosts file";
    }
    enable(hosts);
    if (read_text(path) != kUser + "\n" + block("x.test")) return "second: " + read_text(path);
    return {};
  });
  if (!answer) GTEST_SKIP() << "needs root and a mount namespace of its own";
  EXPECT_EQ(*answer, "");
}

}  // namespace
}  // namespace korvanel::network::hosts
