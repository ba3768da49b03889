/*
 * Checks starting at log-in by means of a desktop entry file: how its command line is written,
 * which program it names and when an existing entry counts as on. Quoting and the choice of
 * program are tested as plain functions with tables of cases. The other tests work on the real
 * entry file, changing its text, owner and modes and those of the folders above it, then calling
 * set_autostart and get_autostart. They share one entry path and the process's PATH, so a test
 * sets PATH before it calls set_autostart, which uses it to choose the program.
 */
#include "autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "platform/private_files.h"
#include "platform/user_dirs.h"
#include "support/injected_faults.h"
#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::autostart {
namespace {

// A space, quote, dollar sign, backtick or backslash puts the argument in double quotes, and
// inside them all but the space and the single quote get a backslash. A percent sign is doubled
// instead and needs no quotes. An empty argument becomes a pair of quotes, as it would otherwise
// vanish from the line.
TEST(Autostart, ExecArgumentsAreQuotedAndEscaped) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/bin/korvanel", "/usr/bin/korvanel"},
      {"--minimized", "--minimized"},
      {"/opt/My Apps/korvanel", "\"/opt/My Apps/korvanel\""},
      {"/opt/$HOME/k", "\"/opt/\\$HOME/k\""},
      {"/opt/a\"b/k", "\"/opt/a\\\"b/k\""},
      {"/opt/a`b/k", "\"/opt/a\\`b/k\""},
      {"/opt/a\\b/k", "\"/opt/a\\\\b/k\""},
      {"/opt/100%/k", "/opt/100%%/k"},
      {"/opt/it's/k", "\"/opt/it's/k\""},
      {"", "\"\""},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(quote_exec_argument(argument), quoted) << argument;
  }
}

TEST(Autostart, ExecLineAppliesTheValueEscapesAfterQuoting) {
  const std::string args[] = {"--minimized"};
  EXPECT_EQ(exec_line("/usr/bin/korvanel", args), "/usr/bin/korvanel --minimized");
  // A backslash in a quoted argument is written as four.
  EXPECT_EQ(exec_line("/opt/a\\b c/k", args), "\"/opt/a\\\\\\\\b c/k\" --minimized");
  // The newline gets its backslash from the second pass and so has just one. With the passes
  // swapped, quoting would double that backslash and the name would no longer read back as it was.
  EXPECT_EQ(exec_line("/opt/line\nbreak/k", args), "\"/opt/line\\nbreak/k\" --minimized");
  const std::string entry = desktop_entry("/opt/My Apps/korvanel", args);
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
  // The newlines on both sides make this match a whole line, not a part of a longer one.
  EXPECT_NE(entry.find("\nExec=\"/opt/My Apps/korvanel\" --minimized\n"), std::string::npos)
      << entry;
}

TEST(Autostart, OnOffAndStateOverTheEntryFile) {
  ::setenv("PATH", "/nonexistent", 1);  // no installed copy to prefer
  const auto entry = entry_path();
  EXPECT_EQ(entry, platform::home_dir().value() / ".config/autostart/com.korvanel.app.desktop");
  EXPECT_FALSE(get_autostart());
  // The result is an optional note, not a success flag. It has a value here because no installed
  // copy is on PATH and the entry points into the build folder. The second call shows that turning
  // on an entry that already exists is allowed.
  EXPECT_TRUE(set_autostart(true));
  EXPECT_TRUE(set_autostart(true));
  EXPECT_TRUE(get_autostart());
  const std::string text = korvanel::testing::read_text(entry);
  // The program running here is the test binary itself, so its path is asked for instead of being
  // written out.
  const std::string program = quote_exec_argument(platform::executable_path()->string());
  EXPECT_NE(text.find("\nExec=" + program + " --minimized\n"), std::string::npos) << text;

  EXPECT_EQ(set_autostart(false), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(get_autostart());
  // Caught by hand because the message matters as well as the type: it must give the system's
  // reason.
  try {
    set_autostart(false);
    ADD_FAILURE() << "turning off a missing entry succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

// Run from the build folder (as the tests are), the entry names an installed copy on PATH; with
// none it points into the build folder and the answer says so.
TEST(Autostart, TheEntryNamesTheInstalledProgram) {
  korvanel::testing::TempDir dir;
  korvanel::testing::write_text(dir / "bin/korvanel", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "bin/korvanel", std::filesystem::perms::owner_all);
  // This copy has the right name but may not be executed, so the search has to pass it by.
  korvanel::testing::write_text(dir / "plain/korvanel", "not executable");
  // Copies another user could swap for her own: in a folder open to all, in one open to a group
  // another account is in, written by others itself, or in a folder of hers.
  const korvanel::testing::GroupMembersScope members(true);
  // All four copies start out alike with mode 0755. Each then gets one change below, so a refusal
  // can only come from that change.
  for (const char* folder : {"open", "grouped", "writable", "hers"}) {
    korvanel::testing::write_text(dir / folder / "korvanel", "#!/bin/sh\n");
    std::filesystem::permissions(dir / folder / "korvanel", std::filesystem::perms(0755));
  }
  std::filesystem::permissions(dir / "open", std::filesystem::perms(0777));
  std::filesystem::permissions(dir / "grouped", std::filesystem::perms(0775));
  std::filesystem::permissions(dir / "writable/korvanel", std::filesystem::perms(0775));
  // Only root can give a folder to another account. For other users "hers" remains their own
  // folder, where the copy would be acceptable, so it is left out of the search path below.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "hers").c_str(), 65534, 65534), 0);
  }
  std::string unsafe;
  for (const char* folder : {"open", "grouped", "writable", "hers"}) {
    // Each element ends in a colon, so that a further folder can be appended directly, as one of
    // the cases does.
    if (root || std::string_view(folder) != "hers") unsafe += (dir / folder).string() + ":";
  }
  // The running program is handed to entry_program as an argument, so the cases do not depend on
  // where the test binary lies.
  const auto built = build_root() / "src/korvanel";
  struct Case {
    std::filesystem::path running;
    std::string search_path;
    std::filesystem::path program;
    bool from_build_tree;
  };
  // A program outside the build folder keeps its own path, even with another copy on PATH. One run
  // from the build folder takes the first acceptable copy: the second case passes over a relative
  // element and a file that is not executable before it reaches bin. When every candidate is
  // refused, the running program is named and from_build_tree is set.
  const Case cases[] = {
      {"/usr/bin/korvanel", (dir / "bin").string(), "/usr/bin/korvanel", false},
      {built, "relative/bin:" + (dir / "plain").string() + ":" + (dir / "bin").string(),
       dir / "bin/korvanel", false},
      {built, (build_root() / "src").string(), built, true},  // the build folder's own copy
      {built, unsafe, built, true},
      {built, unsafe + (dir / "bin").string(), dir / "bin/korvanel", false},
      {built, "", built, true},
  };
  for (const Case& c : cases) {
    const EntryProgram program = entry_program(c.running, c.search_path);
    EXPECT_EQ(program.program, c.program) << c.search_path;
    EXPECT_EQ(program.from_build_tree, c.from_build_tree) << c.search_path;
  }

  ::setenv("PATH", (dir / "bin").string().c_str(), 1);
  // No note is due, since the entry names the copy in bin.
  EXPECT_EQ(set_autostart(true), std::nullopt);
  EXPECT_NE(korvanel::testing::read_text(entry_path())
                .find("\nExec=" + quote_exec_argument((dir / "bin/korvanel").string()) +
                      " --minimized\n"),
            std::string::npos);
  ::setenv("PATH", "", 1);
  const auto note = set_autostart(true);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, build_tree_note(*platform::executable_path()));
  EXPECT_NE(note->find("build folder"), std::string::npos);
}

TEST(Autostart, AnEntryWhoseReadFailsOrEndsEarlyIsAnErrorNotOff) {
  ::setenv("PATH", "/nonexistent", 1);
  ASSERT_TRUE(set_autostart(true));
  for (const testing::ReadFailure failure : testing::kReadFailures) {
    SCOPED_TRACE(testing::describe(failure));
    // The fault is tied to the entry's file name. It has to be cleared before the next read, which
    // must succeed again.
    testing::arm_read_failure(failure, "com.korvanel.app.desktop");
    try {
      (void)get_autostart();
      // An answer of "off" would hide an entry that still starts the program at log-in.
      ADD_FAILURE() << "a failed read was taken for an answer";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(testing::read_failure_text(failure)), std::string::npos)
          << e.what();
    }
    testing::clear_faults();
    // The entry itself was not harmed by the failed read.
    EXPECT_TRUE(get_autostart());
  }
  EXPECT_EQ(set_autostart(false), std::nullopt);
}

TEST(Autostart, AnEntryMarkedOffCountsAsOff) {
  korvanel::testing::write_text(entry_path(),
                                "[Desktop Entry]\nType=Application\nExec=k\nHidden=true\n");
  EXPECT_FALSE(get_autostart());
  // The marker is also tested directly, because get_autostart can answer false for other reasons,
  // such as a command that is not this program's. Only keys in the [Desktop Entry] group count, so
  // the same key under another heading changes nothing.
  EXPECT_TRUE(entry_disabled("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"));
  EXPECT_FALSE(entry_disabled("[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n"));
  EXPECT_FALSE(entry_disabled("[Other]\nHidden=true\n"));
}

// The entry starts a command at every log-in: only one this program wrote, in a folder nobody
// else can write, counts as start at log-in, and none is written where someone else could change
// it afterwards.
TEST(Autostart, OnlyOurOwnEntryInAFolderOfOurOwnCountsAsOn) {
  ::setenv("PATH", "/nonexistent", 1);
  const auto entry = entry_path();
  const auto folder = entry.parent_path();
  set_autostart(true);
  // The accepted text is taken from what set_autostart really writes, so the cases follow any
  // change in its format.
  const std::string ours = korvanel::testing::read_text(entry);
  // It carries the same argument as our own entry, so only the program tells the two apart.
  const std::string theirs = "[Desktop Entry]\nType=Application\nExec=/tmp/run-me --minimized\n";
  struct Case {
    const char* what;
    std::string text;
    unsigned file_mode;
    unsigned folder_mode;
    bool on;
    bool group_shared = false;  // another account belongs to the user's group
  };
  const Case cases[] = {
      {"ours", ours, 0644, 0700, true},
      {"another command", theirs, 0644, 0700, false},
      {"ours, but others may write the file", ours, 0666, 0700, false},
      {"ours, the file writable by a group others are in", ours, 0664, 0700, false, true},
      {"ours, the file writable by the user's group alone", ours, 0664, 0700, true, false},
      // Last: the folder stays open to others for what follows.
      {"ours, but others may write the folder", ours, 0644, 0777, false},
  };
  for (const auto& c : cases) {
    const korvanel::testing::GroupMembersScope members(c.group_shared);
    // The folder is made private before the file is replaced, and the modes under test are set
    // last. chmod sets the exact bits, whatever the umask made of the new file.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    std::filesystem::remove(entry);
    korvanel::testing::write_text(entry, c.text);
    ASSERT_EQ(::chmod(entry.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    EXPECT_EQ(get_autostart(), c.on) << c.what;
  }
  // Into a folder others may write, nothing is written.
  std::filesystem::remove(entry);
  EXPECT_THROW(set_autostart(true), platform::UnsafePathError);
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Private again, so that the owner is the only thing wrong with the entry planted next.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  if (::geteuid() == 0) {
    korvanel::testing::write_text(entry, ours);
    ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(get_autostart()) << "another user's entry";
  }
  std::filesystem::remove(entry);
  // The skip comes at the very end because it returns from the test: everything that needs no root
  // has been checked by then, and the entry is gone.
  if (::geteuid() != 0) GTEST_SKIP() << "an entry of another user needs root to make";
}

// The folders above the entry's can be replaced by whoever can write to them, taking the entry
// with them: both turning it on and reading it look at every one.
TEST(Autostart, NoFolderOnTheWayThatSomeoneElseCanChangeIsWrittenIntoOrTrusted) {
  ::setenv("PATH", "/nonexistent", 1);
  const auto entry = entry_path();
  const auto autostart = entry.parent_path();
  const auto config = autostart.parent_path();
  ASSERT_TRUE(set_autostart(true));
  const std::string ours = korvanel::testing::read_text(entry);
  struct Case {
    const char* what;
    std::filesystem::path folder;
    unsigned mode;
    bool group_shared;  // another account belongs to the user's group
    bool trusted;
  };
  // Group write permission matters only if someone else is in the group, so mode 0775 appears with
  // both outcomes. In the sticky folder others may add files, but they cannot rename or remove a
  // folder that belongs to the user, so the path below it stays trusted.
  const Case cases[] = {
      {"a private autostart folder", autostart, 0700, true, true},
      {"an autostart folder a group of others can write", autostart, 0775, true, false},
      {"an autostart folder the user's group alone can write", autostart, 0775, false, true},
      {"an autostart folder anyone can write", autostart, 0777, false, false},
      {"a folder above that anyone can write", config, 0777, false, false},
      {"a folder above that a group of others can write", config, 0775, true, false},
      {"a folder above that the user's group alone can write", config, 0775, false, true},
      {"a folder above that anyone can write, sticky", config, 01777, true, true},
  };
  struct stat before {};
  // The original mode is kept so that each case can start from it and the end of the test can
  // restore it.
  ASSERT_EQ(::stat(config.c_str(), &before), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const korvanel::testing::GroupMembersScope members(c.group_shared);
    ASSERT_EQ(::chmod(autostart.c_str(), 0700), 0);
    // The mask keeps the permission, set-id and sticky bits and drops the file type: 040700
    // becomes 0700.
    ASSERT_EQ(::chmod(config.c_str(), before.st_mode & 07777), 0);
    std::filesystem::remove(entry);
    korvanel::testing::write_text(entry, ours);
    ASSERT_EQ(::chmod(entry.c_str(), 0644), 0);
    // Applied after both folders were reset and the entry planted, so that one folder's mode is
    // all that differs between cases.
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    EXPECT_EQ(get_autostart(), c.trusted);
    // Removed so that turning it on has to create the file, and a file found afterwards proves
    // that it was written.
    std::filesystem::remove(entry);
    if (c.trusted) {
      EXPECT_NO_THROW(set_autostart(true));
      EXPECT_TRUE(std::filesystem::exists(entry));
      EXPECT_NO_THROW(set_autostart(false));
      EXPECT_FALSE(std::filesystem::exists(entry));
    } else {
      EXPECT_THROW(set_autostart(true), platform::UnsafePathError);
      EXPECT_FALSE(std::filesystem::exists(entry));
      // Turning it off removes nothing from a folder others can write to.
      korvanel::testing::write_text(entry, ours);
      // With an entry in place, the error can only come from the folder check; a missing file
      // would make the call throw as well.
      EXPECT_THROW(set_autostart(false), platform::UnsafePathError);
      EXPECT_TRUE(std::filesystem::exists(entry));
      std::filesystem::remove(entry);
    }
  }
  // The entry path is shared with the other tests, so neither folder may keep the mode of the last
  // case.
  ASSERT_EQ(::chmod(autostart.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(config.c_str(), before.st_mode & 07777), 0);
  std::filesystem::remove(entry);
}

}  // namespace
}  // namespace korvanel::autostart
