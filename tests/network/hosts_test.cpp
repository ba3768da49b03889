#include "network/hosts.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/replacement_file.h"
#include "support/injected_faults.h"
#include "support/test_support.h"
#include "util/os_error.h"

namespace korvanel::network::hosts {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string kBlockHead =
    "# === KORVANEL BEGIN ===\n"
    "# Korvanel URL protection — auto-generated. Do not edit by hand.\n"
    "# Disable this block from the Korvanel app or delete from BEGIN to END.\n";
const std::string kBlockTail = "# === KORVANEL END ===\n";

std::string block(std::initializer_list<const char*> hosts) {
  std::string out = kBlockHead;
  for (const char* host : hosts) out += std::string("0.0.0.0 ") + host + "\n";
  return out + kBlockTail;
}

class HostsTest : public ::testing::Test {
 protected:
  HostsFile file(bool admin = true) const {
    return HostsFile(path, {dir / "writers.lock"}, [admin] { return admin; });
  }
  void enable(std::vector<std::string_view> hosts = {"a.test", "b.test"}) const {
    file().enable(hosts);
  }
  std::string text() const { return read_text(path); }

  TempDir dir;
  fs::path path = dir / "etc/hosts";
};

TEST_F(HostsTest, EnableAppendsTheBlockOnceAndIsIdempotent) {
  write_text(path, "127.0.0.1 localhost\n");
  enable();
  const std::string first = text();
  EXPECT_EQ(first, "127.0.0.1 localhost\n\n" + block({"a.test", "b.test"}));
  enable();
  EXPECT_EQ(text(), first) << "no second block, no growing blank lines";
  EXPECT_TRUE(file().is_enabled());
}

TEST_F(HostsTest, EnableWithAnEmptyListWritesOnlyTheFrame) {
  write_text(path, "");
  enable({});
  EXPECT_EQ(text(), block({}));
  EXPECT_EQ(file().status(true, {}).blocked_domains, 0u);
}

TEST_F(HostsTest, EnableSkipsHostsThatWouldBreakTheFileAndAddresses) {
  write_text(path, "");
  enable({"ok.test", "", "two words", "x#y", "203.0.113.7"});
  EXPECT_EQ(text(), block({"ok.test"}));
}

TEST_F(HostsTest, CrLfLinesOfTheUserAreKept) {
  write_text(path, "a\r\nb\r\n");
  enable({"x.test"});
  EXPECT_EQ(text(), "a\r\nb\r\n\n" + block({"x.test"}));
  file().disable();
  EXPECT_EQ(text(), "a\r\nb\r\n");
}

TEST_F(HostsTest, EnableThenDisableGivesTheUsersTextBackByteForByte) {
  const std::string cases[] = {
      "",
      "A\n",
      "A\n\n",
      "127.0.0.1 localhost\n::1 localhost\n",
      "A\r\nB\r\n",
      " \n\t\n",
      // A line that mentions a marker is the user's line, not a marker.
      "127.0.0.1 a # === KORVANEL BEGIN ===\nB\n",
  };
  for (const std::string& before : cases) {
    write_text(path, before);
    enable({"x.test"});
    EXPECT_TRUE(text().ends_with(block({"x.test"}))) << before;
    file().disable();
    EXPECT_EQ(text(), before) << "a later `echo … >> hosts` must not join the last line";
  }
  // A last line without its line break gets one: a line appended later starts on its own.
  for (const auto& [before, after] : {std::pair{"A", "A\n"}, std::pair{"A\r", "A\r\n"}}) {
    write_text(path, before);
    enable({"x.test"});
    file().disable();
    EXPECT_EQ(text(), after);
  }
}

TEST_F(HostsTest, DisableRemovesTheBlockAndItsSeparator) {
  const std::pair<std::string, std::string> cases[] = {
      {block({"x.test"}), ""},
      {"A\n\n" + block({"x.test"}) + "B\n", "A\nB\n"},
      // Lines appended after the block (echo … >> /etc/hosts) stay as they are.
      {"A\n\n" + block({"x.test"}) + "B", "A\nB"},
      // A file an editor turned to CRLF: the separator went with it.
      {"A\r\n\r\n# === KORVANEL BEGIN ===\r\n0.0.0.0 x.test\r\n# === KORVANEL END ===\r\nB\r\n",
       "A\r\nB\r\n"},
      {"A\r\n\r\n" + block({"x.test"}), "A\r\n"},
  };
  for (const auto& [before, after] : cases) {
    write_text(path, before);
    file().disable();
    EXPECT_EQ(text(), after) << before;
  }
}

TEST_F(HostsTest, SeveralBlocksBecomeOneOrNone) {
  const std::string two = "A\n\n" + block({"x.test"}) + "B\n\n" + block({"y.test"});
  write_text(path, two);
  EXPECT_TRUE(file().is_enabled());
  EXPECT_EQ(file().status(true, {}).blocked_domains, 2u);
  enable({"z.test"});
  EXPECT_EQ(text(), "A\nB\n\n" + block({"z.test"})) << "exactly one block after enabling";

  write_text(path, two);
  file().disable();
  EXPECT_EQ(text(), "A\nB\n");
  EXPECT_FALSE(file().is_enabled()) << "no block stays active after a successful disable";
}

TEST_F(HostsTest, DisableWithoutABlockWritesNothing) {
  const std::string cases[] = {
      " \n \n",
      "127.0.0.1 localhost\n",
      "127.0.0.1 localhost # === KORVANEL BEGIN ===\n",
  };
  for (const std::string& before : cases) {
    write_text(path, before);
    struct stat st_before {};
    ASSERT_EQ(::stat(path.c_str(), &st_before), 0);
    file().disable();
    struct stat st_after {};
    ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
    EXPECT_EQ(text(), before);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "the file was not replaced: " << before;
  }
}

TEST_F(HostsTest, AMarkerWithoutItsPartnerIsRefusedWithItsLine) {
  const std::pair<std::string, std::string> cases[] = {
      // What follows a lone begin marker is the user's, not ours.
      {"A\n# === KORVANEL BEGIN ===\nuser line\n", "unmatched begin marker at line 2"},
      {"# === KORVANEL END ===\nB\n# === KORVANEL BEGIN ===\nC\n# === KORVANEL END ===\n",
       "unmatched end marker at line 1"},
      {"A\n# === KORVANEL END ===\n", "unmatched end marker at line 2"},
      {kBlockHead + kBlockHead + kBlockTail, "unmatched begin marker at line 1"},
  };
  for (const auto& [before, problem] : cases) {
    write_text(path, before);
    EXPECT_FALSE(file().is_enabled()) << before;
    const std::string refusal = problem + " of " + path.string() + " — refusing to change it";
    for (const auto& run : {std::function<void()>([&] { enable(); }),
                            std::function<void()>([&] { file().disable(); })}) {
      try {
        run();
        ADD_FAILURE() << "accepted: " << before;
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), refusal);
      }
    }
    EXPECT_EQ(text(), before);
  }
}

// Other root programs append to the hosts file without the writers' lock (a VPN client, a
// container tool): a line they add while the block is being rewritten must survive it.
TEST_F(HostsTest, ALineAppendedDuringARewriteIsKept) {
  const std::string appended = "10.0.0.7 printer.lan\n";
  const auto append = [&] {
    std::string now = read_text(path);
    write_text(path, now + appended);
  };
  for (const bool enabling : {true, false}) {
    SCOPED_TRACE(enabling ? "enable" : "disable");
    write_text(path,
               enabling ? "127.0.0.1 localhost\n" : "127.0.0.1 localhost\n\n" + block({"a.test"}));
    HostsFile hosts = file();
    int calls = 0;
    hosts.set_before_replace_hook([&] {
      if (calls++ == 0) append();
    });
    if (enabling) {
      hosts.enable(std::vector<std::string_view>{"a.test"});
      EXPECT_EQ(text(), "127.0.0.1 localhost\n" + appended + "\n" + block({"a.test"}));
    } else {
      hosts.disable();
      EXPECT_EQ(text(), "127.0.0.1 localhost\n" + appended) << "the block is gone, the line stays";
    }
    EXPECT_EQ(calls, 2) << "built once more from the file as it then was";
  }

  // A file that changes every time is left as the other program made it, and says so.
  write_text(path, "127.0.0.1 localhost\n");
  HostsFile hosts = file();
  hosts.set_before_replace_hook(append);
  try {
    hosts.enable(std::vector<std::string_view>{"a.test"});
    ADD_FAILURE() << "enabled over a file that kept changing";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              path.string() + " kept changing while it was rewritten — it is unchanged; try again");
  }
  EXPECT_EQ(text().find("KORVANEL"), std::string::npos);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";
}

TEST(StripBlocks, CutsEveryBlockWithItsSeparatorOnly) {
  const std::string b = "# === KORVANEL BEGIN ===\n0.0.0.0 x\n# === KORVANEL END ===";
  const std::pair<std::string, std::string> cases[] = {
      {"no block", "no block"},
      {"A\n" + b + "\r\nB", "A\nB"},
      {"A\n\n" + b + "\nB", "A\nB"},
      {"A\n\n" + b + "\n\nB", "A\n\nB"},
      {b + "\n" + b + "\n", ""},
      {"A\n" + b, "A\n"},
      {"A" + b, "A" + b},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(strip_blocks(text, find_blocks(text)), expected) << text;
  }
}

TEST_F(HostsTest, AMissingFileIsNeverCreated) {
  try {
    enable();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "hosts file not found at " + path.string() + " — refusing to create it");
  }
  EXPECT_NO_THROW(file().disable());
  EXPECT_FALSE(fs::exists(path));
  const UrlProtectionStatus status = file().status(false, [] { return 7u; });
  EXPECT_EQ(status.to_json().dump(),
            R"({"enabled":false,"blocked_domains":7,"last_updated":0,"requires_admin":false})");
}

TEST_F(HostsTest, AFileThatCannotBeLookedAtOrReadIsNeitherOffNorChanged) {
  const std::string enabled = "127.0.0.1 localhost\n\n" + block({"a.test"});
  const std::string look = "look at " + path.string() + ": Input/output error (os error 5)";
  const std::string read = "read " + path.string() + ": Too many open files (os error 24)";
  struct Case {
    const char* name;
    testing::FaultCall call;
    int error;
    std::function<void()> act;
    std::string expected;
  };
  const Case cases[] = {
      {"is_enabled, look", testing::FaultCall::Stat, EIO, [&] { (void)file().is_enabled(); },
       look},
      {"is_enabled, read", testing::FaultCall::Open, EMFILE, [&] { (void)file().is_enabled(); },
       read},
      {"status", testing::FaultCall::Open, EMFILE, [&] { (void)file().status(true, {}); }, read},
      {"disable", testing::FaultCall::Stat, EIO, [&] { file().disable(); }, look},
      {"enable", testing::FaultCall::Stat, EIO, [&] { enable({"b.test"}); }, look},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, enabled);
    const testing::FaultScope faults;
    testing::fail_next(c.call, "etc/hosts", c.error);
    try {
      c.act();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
    }
    EXPECT_EQ(testing::faults_fired(), 1);
    EXPECT_EQ(text(), enabled) << "the block stays as it was";
  }
  // Only no file at all is off.
  fs::remove(path);
  EXPECT_FALSE(file().is_enabled());
}

// A read of the hosts file that fails or ends before its end (the file cut or rewritten under the
// reader): the part read is not the file, so the block is not taken for gone (turning protection
// off would answer ok while it still blocks), nor is a change built on that part.
TEST_F(HostsTest, AReadThatFailsOrEndsEarlyIsAnErrorAndChangesNothing) {
  const std::string enabled = "127.0.0.1 localhost\n\n" + block({"a.test"});
  struct Case {
    const char* name;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"is_enabled", [&] { (void)file().is_enabled(); }},
      {"status", [&] { (void)file().status(true, {}); }},
      {"disable", [&] { file().disable(); }},
      {"enable", [&] { enable({"b.test"}); }},
  };
  for (const testing::ReadFailure failure : testing::kReadFailures) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ": " + testing::describe(failure));
      write_text(path, enabled);
      const testing::FaultScope faults;
      testing::arm_read_failure(failure, "etc/hosts", 10);
      const std::string error = testing::error_of(c.act);
      EXPECT_THAT(error, ::testing::StartsWith("read " + path.string() + ": "));
      EXPECT_THAT(error, ::testing::HasSubstr(testing::read_failure_text(failure)));
      testing::clear_faults();
      EXPECT_EQ(text(), enabled) << "the block stays as it was";
    }
  }
  // One read that ends early is read again.
  write_text(path, enabled);
  const testing::FaultScope faults;
  testing::end_reads_early("etc/hosts", 0, 1);
  EXPECT_NO_THROW(file().disable());
  EXPECT_EQ(text(), "127.0.0.1 localhost\n");
}

TEST_F(HostsTest, WithoutAdministratorRightsNothingIsTouched) {
  write_text(path, "A\n");
  const HostsFile user = file(false);
  try {
    user.enable(std::vector<std::string_view>{"x.test"});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), kEnableNeedsAdmin);
  }
  try {
    user.disable();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), kDisableNeedsAdmin);
  }
  EXPECT_EQ(text(), "A\n");
  EXPECT_TRUE(user.status(false, {}).requires_admin);
}

// A hosts file in a legacy code page (a Latin-1 comment) is bytes like any other: the block,
// which is ASCII, goes in and out and every other byte stays.
TEST_F(HostsTest, BytesThatAreNotUtf8AreKeptAsTheyAre) {
  const std::string user_text = "# caf\xe9 \xff\xfe\r\n127.0.0.1 localhost\n";
  write_text(path, user_text);
  enable({"x.test"});
  EXPECT_EQ(text(), user_text + "\n" + block({"x.test"}));
  EXPECT_TRUE(file().is_enabled());
  EXPECT_EQ(file().status(true, {}).blocked_domains, 1u);
  file().disable();
  EXPECT_EQ(text(), user_text);
}

// A change that cannot read the file says why, after the path.
TEST_F(HostsTest, AnUnreadableFileIsRefusedWithItsReason) {
  fs::create_directories(path);
  const std::string read_error = "read " + path.string() + ": Is a directory (os error 21)";
  // Its state is not known either: no "off" for it.
  for (const auto& run : {std::function<void()>([&] { enable(); }),
                          std::function<void()>([&] { file().disable(); }),
                          std::function<void()>([&] { (void)file().is_enabled(); })}) {
    try {
      run();
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), read_error);
    }
  }
}

TEST_F(HostsTest, TheRewrittenFileKeepsItsModeAndLinks) {
  write_text(path, "A\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  enable();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // A hosts file that is a link is changed at its target; the link stays.
  const fs::path real = dir / "real/hosts";
  write_text(real, "B\n");
  fs::path link = dir / "link/hosts";
  fs::create_directories(link.parent_path());
  fs::create_symlink(real, link);
  HostsFile(link, {dir / "writers.lock"}, [] { return true; }).enable(std::vector<std::string_view>{"x.test"});
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(real), "B\n\n" + block({"x.test"}));
  EXPECT_TRUE(fs::is_empty(link.parent_path()) == false);
  EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(HostsTest, LeftoversOfAnInterruptedWriteAreRemoved) {
  // A run that stopped between writing its temporary file and the rename left the hosts file as
  // it was and the temporary file beside it.
  write_text(path, "A\n");
  write_text(dir / "etc/hosts.korvanel-1234.tmp", "half written");
  write_text(dir / "etc/hosts.korvanel-notes.tmp", "not ours");
  write_text(dir / "etc/other.korvanel-1.tmp", "not ours");
  enable({"x.test"});
  EXPECT_EQ(text(), "A\n\n" + block({"x.test"}));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "etc")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hosts", "hosts.korvanel-notes.tmp",
                                             "other.korvanel-1.tmp"}));
}

// An in-place rewrite killed before it removed the old text it kept: that copy goes on the next
// run once the file shows the rewrite finished (or never began); a file that may have been cut
// short is not changed, and the refusal names the copy.
TEST_F(HostsTest, AnOldTextKeptByAKilledRewriteIsSettledOnTheNextRun) {
  const std::string user_text = "127.0.0.1 localhost\n";
  const fs::path kept = dir / "etc/hosts.korvanel-1234.old";
  struct Case {
    std::string now;  // the hosts file as the killed run left it
    bool removed;
  };
  const Case cases[] = {
      {user_text, true},                                   // killed before it wrote
      {user_text + "\n" + block({"x.test"}), true},        // killed after it wrote
      {user_text + "\n" + kBlockHead + "0.0.0.0 x.", false},  // cut short in the block
      {"127.0.0.1 loc", false},                           // cut short in the user's lines
  };
  for (const Case& c : cases) {
    write_text(path, c.now);
    write_text(kept, user_text);
    write_text(dir / "etc/hosts.korvanel-notes.old", "not ours");
    try {
      enable({"x.test"});
      EXPECT_TRUE(c.removed) << c.now;
      EXPECT_EQ(text(), user_text + "\n" + block({"x.test"}));
    } catch (const Error& e) {
      EXPECT_FALSE(c.removed) << c.now;
      EXPECT_EQ(std::string(e.what()),
                "an earlier change of " + path.string() +
                    " was cut short, and its earlier text is kept in " + kept.string() +
                    ": compare the two, put back what is missing, remove " + kept.string() +
                    " and try again");
      EXPECT_EQ(text(), c.now);
    }
    EXPECT_EQ(fs::exists(kept), !c.removed) << c.now;
    EXPECT_TRUE(fs::exists(dir / "etc/hosts.korvanel-notes.old"));
  }
}

// A kept text that cannot be read may be the one whole copy of a file cut short: no change.
TEST_F(HostsTest, AnOldTextThatCannotBeReadStopsTheChange) {
  const testing::FaultScope faults;
  const std::string user_text = "127.0.0.1 localhost\n";
  const fs::path kept = dir / "etc/hosts.korvanel-1234.old";
  write_text(path, user_text);
  write_text(kept, user_text);
  testing::fail_next(testing::FaultCall::Open, "hosts.korvanel-1234.old", EIO);
  EXPECT_EQ(testing::error_of([&] { enable({"x.test"}); }),
            "an earlier change of " + path.string() + " kept its earlier text in " +
                kept.string() + ", which could not be read (read " + kept.string() + ": " +
                os_error_text(EIO) + "); nothing was changed");
  EXPECT_EQ(text(), user_text);
  EXPECT_TRUE(fs::exists(kept));
  enable({"x.test"});
  EXPECT_EQ(text(), user_text + "\n" + block({"x.test"}));
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(HostsTest, ConcurrentWritersInSeparateProcessesAllSucceed) {
  // Separate running programs (the window, the helper, a second window) switching at once: none
  // may remove another's temporary file or undo its change.
  write_text(path, "127.0.0.1 localhost\n");
  // The lock is no queue: on a loaded machine one writer may wait out many others' turns, so
  // here it waits as long as it takes.
  const auto patient = [this] {
    return HostsFile(path, {dir / "writers.lock", std::chrono::hours(1)}, [] { return true; });
  };
  const bool all_ok = testing::run_in_processes(12, [&patient](int index) {
    for (int round = 0; round < 50; ++round) {
      if ((index + round) % 2 == 0) {
        patient().enable(std::vector<std::string_view>{"x.test"});
      } else {
        patient().disable();
      }
    }
  });
  EXPECT_TRUE(all_ok) << "a writer failed";
  const std::string last = text();
  EXPECT_TRUE(last == "127.0.0.1 localhost\n" ||
              last == "127.0.0.1 localhost\n\n" + block({"x.test"}))
      << last;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "etc"), fs::directory_iterator{}), 1);
}

// Anyone may open the hosts file and its folder, so a lock on either that another user holds
// must not hold the writers back. The writers run in a child that an alarm ends, should they
// wait for ever.
TEST_F(HostsTest, ALockOthersCanTakeHoldsNoWriterBack) {
  write_text(path, "A\n");
  const int folder_fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int file_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(folder_fd, 0);
  ASSERT_GE(file_fd, 0);
  ASSERT_EQ(::flock(folder_fd, LOCK_EX), 0);
  ASSERT_EQ(::flock(file_fd, LOCK_EX), 0);
  EXPECT_TRUE(testing::run_in_processes(1, [this](int) {
    ::alarm(30);
    enable({"x.test"});
    file().disable();
  }));
  EXPECT_EQ(text(), "A\n");
  ::close(file_fd);
  ::close(folder_fd);
}

// The writers' own lock is waited for a bounded time, and a lock file that is not the writing
// user's alone is refused.
TEST_F(HostsTest, TheWritersLockIsWaitedForABoundedTimeAndMustBeOurs) {
  write_text(path, "A\n");
  const fs::path lock = dir / "own.lock";
  const HostsFile patient(path, {lock, std::chrono::milliseconds(300)}, [] { return true; });
  const auto refusal = [&]() -> std::string {
    try {
      patient.enable(std::vector<std::string_view>{"x.test"});
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  };
  {
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(refusal(), "another change of " + path.string() + " is still under way (" +
                             lock.string() + " stayed locked for 1 second) — " + path.string() +
                             " is unchanged; try again");
    ::close(held);
  }
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  EXPECT_EQ(refusal(), "lock " + lock.string() + ": " + lock.string() +
                           " is not a lock file of this user's alone (owner uid " +
                           std::to_string(::geteuid()) + ", mode 0644)");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
    EXPECT_NE(refusal().find("(owner uid 65534, mode 0600)"), std::string::npos);
  }
  fs::remove(lock);
  fs::create_symlink(dir / "elsewhere", lock);
  EXPECT_TRUE(refusal().starts_with("lock " + lock.string() + ": ")) << refusal();
  EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "the link was followed";
  EXPECT_EQ(text(), "A\n");
  fs::remove(lock);
  EXPECT_EQ(refusal(), "");
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Binds `source` over `target` (both files) inside the test's mount namespace.
std::string bind_file(const fs::path& source, const fs::path& target, bool read_only) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind mount: ") + std::strerror(errno);
  }
  if (read_only && ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                           nullptr) != 0) {
    return std::string("read-only remount: ") + std::strerror(errno);
  }
  return {};
}

TEST_F(HostsTest, ABindMountedHostsFileIsRewrittenInPlace) {
  // As a container's /etc/hosts: a file of the host machine bound over the container's.
  write_text(path, "not seen\n");
  const fs::path outside = dir / "outside/hosts";
  write_text(outside, "127.0.0.1 localhost\n");
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    if (std::string failed = bind_file(outside, path, false); !failed.empty()) return failed;
    if (!platform::ReplacementFile::is_mount_point(path)) return "the bound file is no mount point";
    enable({"x.test"});
    if (text() != "127.0.0.1 localhost\n\n" + block({"x.test"})) return "enabled: " + text();
    file().disable();
    if (text() != "127.0.0.1 localhost\n") return "disabled: " + text();
    // Neither the temporary file nor the kept old text stays.
    const auto entries = std::distance(fs::directory_iterator(dir / "etc"), fs::directory_iterator{});
    if (entries != 1) return "left-overs beside the hosts file";
    return {};
  });
  if (!answer) GTEST_SKIP() << "needs root and a mount namespace of its own";
  EXPECT_EQ(*answer, "");
  EXPECT_EQ(read_text(outside), "127.0.0.1 localhost\n");
}

// Appends `line` as `echo line >> path` does: to the end of whatever file the name leads to now.
void append_line(const fs::path& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fd);
}

// Enables and disables `rounds` times while another program appends a line at the last moment of
// each change (after the file was compared for the last time, before it is renamed over or
// rewritten in place); answers what went wrong, empty when every line was kept and the block is
// gone at the end.
std::string append_during_rounds(const HostsFile& prototype, const fs::path& path, int rounds) {
  const std::string start = "127.0.0.1 localhost\n";
  write_text(path, start);
  std::string appended;
  HostsFile hosts = prototype;
  int line = 0;
  bool due = true;
  hosts.set_before_commit_hook([&] {
    if (!due) return;  // once per change: the next try must be able to go through
    due = false;
    const std::string text = "10.0.0." + std::to_string(++line) + " appended.lan\n";
    append_line(path, text);
    appended += text;
  });
  for (int round = 0; round < rounds; ++round) {
    due = true;
    hosts.enable(std::vector<std::string_view>{"a.test"});
    due = true;
    hosts.disable();
  }
  const std::string now = read_text(path);
  for (std::size_t at = 0; at < appended.size();) {
    const std::size_t end = appended.find('\n', at) + 1;
    const std::string one = appended.substr(at, end - at);
    if (now.find(one) == std::string::npos) return "lost " + one + " from " + now;
    at = end;
  }
  if (now != start + appended) return "after the last disable: " + now;
  return {};
}

TEST_F(HostsTest, LinesAppendedAtTheLastMomentAreKeptEachWay) {
  {
    SCOPED_TRACE("renamed over");
    EXPECT_EQ(append_during_rounds(file(), path, 10), "");
    // Nothing of ours stays beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "etc"), fs::directory_iterator{}), 1);
  }
  SCOPED_TRACE("rewritten in place");
  const fs::path outside = dir / "outside/hosts";
  write_text(outside, "");
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    if (std::string failed = bind_file(outside, path, false); !failed.empty()) return failed;
    if (std::string failed = append_during_rounds(file(), path, 10); !failed.empty()) return failed;
    const auto entries = std::distance(fs::directory_iterator(dir / "etc"), fs::directory_iterator{});
    if (entries != 1) return "left-overs beside the hosts file";
    return {};
  });
  if (!answer) GTEST_SKIP() << "needs root and a mount namespace of its own for the in-place way";
  EXPECT_EQ(*answer, "");
}

TEST_F(HostsTest, AReadOnlyBindMountNamesTheMountPoint) {
  write_text(path, "not seen\n");
  const fs::path outside = dir / "outside/hosts";
  write_text(outside, "127.0.0.1 localhost\n");
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    if (std::string failed = bind_file(outside, path, true); !failed.empty()) return failed;
    try {
      enable({"x.test"});
      return "enabled a read-only file";
    } catch (const std::exception& e) {
      const std::string expected = path.string() +
                                   " is a mount point: rewriting it in place failed: Read-only "
                                   "file system (os error 30)";
      if (e.what() != expected) return std::string("error: ") + e.what();
    }
    if (text() != "127.0.0.1 localhost\n") return "changed: " + text();
    const auto entries = std::distance(fs::directory_iterator(dir / "etc"), fs::directory_iterator{});
    if (entries != 1) return "left-overs beside the hosts file";
    return {};
  });
  if (!answer) GTEST_SKIP() << "needs root and a mount namespace of its own";
  EXPECT_EQ(*answer, "");
}

TEST_F(HostsTest, AFailedWriteLeavesTheFileAndNoTemporaryFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
  write_text(path, "A\n");
  ASSERT_EQ(::chmod(path.parent_path().c_str(), 0500), 0);
  try {
    enable();
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("open temp " + path.string() + ".korvanel-"))
        << e.what();
  }
  ::chmod(path.parent_path().c_str(), 0700);
  EXPECT_EQ(text(), "A\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "etc"), fs::directory_iterator{}), 1);
}

TEST_F(HostsTest, StatusCountsTheLinesOfTheBlock) {
  write_text(path, "A\n" + kBlockHead + "0.0.0.0 a\r\n  0.0.0.0 b\n# 0.0.0.0 c\n" + kBlockTail);
  const UrlProtectionStatus status = file().status(true, [] { return 99u; });
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.blocked_domains, 2u) << "the block as written, not the current list";
  EXPECT_GT(status.last_updated, 1600000000u);
  EXPECT_FALSE(status.requires_admin);
}

}  // namespace
}  // namespace korvanel::network::hosts
