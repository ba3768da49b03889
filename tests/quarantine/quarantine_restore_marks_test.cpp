// A restore and its row agree whatever fails on the way: the row is marked before the file
// appears, a failed final mark takes back only what the restore itself made, and the file comes
// back only into a folder no other user can change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "named_files_only.h"
#include "quarantine/quarantine_store.h"
#include "quarantine/restore_consent.h"
#include "quarantine_fixture.h"
#include "support/test_support.h"

namespace korvanel::quarantine {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

class RestoreMarks : public testing::QuarantineFolders {
 protected:
  // The final "restored" mark fails from now on, as on a disk that fills up between the marks.
  void refuse_the_final_mark() {
    auto db = sqlite::Connection::open(base_ / "quarantine.db");
    db.execute_batch(
        "CREATE TRIGGER refuse_restored BEFORE UPDATE OF status ON quarantine "
        "WHEN NEW.status = 'restored' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  }
};

TEST_F(RestoreMarks, AFailedFinalMarkTakesBackOnlyTheFileTheRestoreMade) {
  struct Case {
    const char* name;
    bool existing;  // a file is at the destination already, and the restore is forced
  };
  const Case cases[] = {{"a new file", false}, {"a forced copy over a file", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = make_file("t" + std::to_string(n++) + ".bin", "threat bytes");
    const QuarantineEntry entry = open().quarantine_file(path, "S", "High", "");
    if (c.existing) testing::write_text(path, "the user's newer file");
    refuse_the_final_mark();

    auto store = open();
    const RestoreConsent consent =
        c.existing ? agreed_restore(store, entry.id, std::nullopt) : RestoreConsent{};
    EXPECT_EQ(error_of([&] { store.restore(entry.id, std::nullopt, consent); }),
              "database or disk is full");
    // The entry stays whole and listed.
    EXPECT_EQ(store.get(entry.id).status, "quarantined");
    EXPECT_TRUE(fs::exists(store.blob_dir() / entry.encrypted_path));
    if (c.existing) {
      // What it replaced cannot come back; the copy stays rather than leave nothing there.
      EXPECT_EQ(testing::read_text(path), "threat bytes");
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
    auto db = sqlite::Connection::open(base_ / "quarantine.db");
    db.execute_batch("DROP TRIGGER refuse_restored");
  }
}

TEST_F(RestoreMarks, AForcedRestoreOnAReadOnlyDataFolderBringsNothingBack) {
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    const fs::path disk = dir_ / "disk";
    if (auto failed = testing::mount_small_disk(disk, 2u << 20); !failed.empty()) return failed;
    const fs::path base = disk / "data";
    testing::write_text(disk / "a", "threat");
    testing::write_text(disk / "b", "threat");
    const auto fresh = QuarantineStore::open(base, wrapper_)
                           .quarantine_file((disk / "a").string(), "S", "Critical", "");
    const auto over = QuarantineStore::open(base, wrapper_)
                          .quarantine_file((disk / "b").string(), "S", "Critical", "");
    if (auto failed = testing::remount_read_only(disk); !failed.empty()) return failed;

    std::string failures;
    auto store = QuarantineStore::open(base, wrapper_);
    const fs::path new_file = files_ / "a";
    const fs::path old_file = make_file("b", "the user's file");
    for (const auto& [id, target] : {std::pair{fresh.id, new_file}, std::pair{over.id, old_file}}) {
      const std::string restored = error_of(
          [&] { store.restore(id, target.string(), agreed_restore(store, id, target.string())); });
      if (restored != "attempt to write a readonly database") {
        failures += target.string() + ": " + restored + "; ";
      }
    }
    if (fs::exists(new_file)) failures += "a file came back unrecorded; ";
    if (testing::read_text(old_file) != "the user's file") failures += "a file was replaced; ";
    for (const auto& item : fs::directory_iterator(files_)) {
      if (item.path() != new_file && item.path() != old_file) {
        failures += "left " + item.path().string() + "; ";
      }
    }
    return failures;
  });
  if (!answer) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(*answer, "");
}

TEST_F(RestoreMarks, AFolderItsGroupCanWriteIsPrivateOnlyWhenTheGroupIsTheUsers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a folder of another group needs root to make";
  }
  const gid_t other = 65534;  // nogroup
  const gid_t mine = ::getegid();
  struct Case {
    const char* folder;    // below files_, made 0700 unless it is `shared`
    const char* shared;    // the folder (it or one above) given `mode` and `group`
    unsigned mode;
    gid_t group;
    bool refused;
  };
  const Case cases[] = {
      {"ours", "ours", 0770, mine, false},
      {"theirs", "theirs", 0770, other, true},
      {"theirs-read", "theirs-read", 0750, other, false},
      {"theirs-sticky", "theirs-sticky", 01770, other, false},
      {"above/below", "above", 0770, other, true},
      {"above-ours/below", "above-ours", 0770, mine, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const fs::path folder = files_ / c.folder;
    const fs::path shared = files_ / c.shared;
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(shared.c_str(), ::geteuid(), c.group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);

    auto store = open();
    const QuarantineEntry entry =
        store.quarantine_file(make_file("doc.odt", "private words"), "S", "High", "");
    const fs::path destination = folder / "doc.odt";
    const std::string error = error_of([&] { store.restore(entry.id, destination.string(), false); });
    if (!c.refused) {
      EXPECT_EQ(error, "no error");
      EXPECT_EQ(testing::read_text(destination), "private words");
      continue;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    EXPECT_EQ(error, "refusing to restore " + destination.string() + ": other users can write to " +
                         shared.string() + " (mode " + mode +
                         "); restore it into a folder of your own");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(store.get(entry.id).status, "quarantined");
  }
}

// Where the destination's file system has no unnamed files, the restore's note in the data folder
// names its temporary file while it is written, and goes with the restore.
TEST_F(RestoreMarks, ARestoreThatNeededATemporaryNameLeavesNoNoteBehind) {
  const std::string path = make_file("named/threat.bin", "threat bytes");
  const auto entry = open().quarantine_file(path, "S", "High", "");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!testing::refuse_unnamed_files() || testing::has_unnamed_files(files_ / "named")) {
      ::_exit(3);
    }
    int notes_while_written = 0;
    auto store = open();
    store.set_step_hook([&](std::string_view step) {
      if (step != "restored file written") return;
      for (const auto& item : fs::directory_iterator(base_)) {
        if (item.path().filename().string().ends_with(".note")) ++notes_while_written;
      }
    });
    try {
      store.restore(entry.id, std::nullopt, false);
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(notes_while_written == 1 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "unnamed files could not be refused here (seccomp)";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "4: the restore failed; 5: no note while it was written";
  EXPECT_EQ(testing::read_text(path), "threat bytes");
  // No store was opened since, so no sweep has run: what is there is what the restore left.
  for (const auto& item : fs::directory_iterator(base_)) {
    EXPECT_FALSE(item.path().filename().string().ends_with(".note")) << item.path();
  }
  for (const auto& item : fs::directory_iterator(files_ / "named")) {
    EXPECT_EQ(item.path().filename(), "threat.bin");
  }
}

}  // namespace
}  // namespace korvanel::quarantine
