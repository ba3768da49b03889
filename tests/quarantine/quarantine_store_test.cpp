#include "quarantine/quarantine_store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>

#include "named_files_only.h"
#include "platform/private_files.h"
#include "platform/spawned_process.h"
#include "platform/without_file_access_rights.h"
#include "quarantine/quarantine_files.h"
#include "quarantine/restore_consent.h"
#include "quarantine_fixture.h"
#include "records/db.h"
#include "records/history.h"
#include "scanner/file_hash.h"
#include "support/test_support.h"

namespace korvanel::quarantine {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::has_unnamed_files;
using testing::refuse_unnamed_files;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The files in `dir` named as a restore's temporary file.
std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(dir)) {
    const std::string name = item.path().filename().string();
    if (name.ends_with(".tmp")) names.push_back(name);
  }
  return names;
}

// Flushes of the quarantine's journal, counted where SQLite makes them.
std::atomic<int> journal_flushes{0};
// How many of the next flushes of the journal fail with EIO, as a failing disk's would.
std::atomic<int> failing_journal_flushes{0};

// The room the store keeps for freeing space on a full disk, which is no blob.
bool is_reserve(const fs::path& path) { return path.filename() == ".reserve"; }

class QuarantineStoreTest : public testing::QuarantineFolders {
 protected:
  // Every row that says "quarantined" has its blob, and every blob has a row.
  void expect_consistent() {
    auto store = open();
    std::set<std::string> rows;
    for (const auto& entry : store.list()) {
      rows.insert(entry.encrypted_path);
      EXPECT_TRUE(fs::exists(store.blob_dir() / entry.encrypted_path)) << entry.encrypted_path;
    }
    for (const auto& blob : fs::directory_iterator(store.blob_dir())) {
      if (is_reserve(blob.path())) continue;
      EXPECT_TRUE(rows.count(blob.path().filename().string())) << blob.path();
    }
  }

  std::size_t blob_count() {
    std::size_t n = 0;
    for (const auto& blob : fs::directory_iterator(base_ / "quarantine_store")) {
      if (!is_reserve(blob.path())) ++n;
    }
    return n;
  }
};

TEST_F(QuarantineStoreTest, QuarantineListRestoreRoundTrip) {
  const std::string path = make_file("evil.exe", "MZ evil bytes");
  const std::string hash = scanner::digest_hex(scanner::hash_file(path));
  fs::permissions(path, static_cast<fs::perms>(0755));
  auto store = open();
  const QuarantineEntry entry = store.quarantine_file(path, "Trojan.X", "High", hash);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(entry.original_mode, 0755u);
  EXPECT_EQ(entry.status, "quarantined");
  EXPECT_EQ(entry.original_size, 13);
  EXPECT_EQ(entry.file_hash, hash);
  EXPECT_TRUE(parse_blob_name(entry.encrypted_path));
  const fs::path blob = store.blob_dir() / entry.encrypted_path;
  EXPECT_EQ(fs::file_size(blob), 13u + 33u);
  EXPECT_EQ(testing::read_text(blob).find("MZ evil"), std::string::npos);

  const auto listed = store.list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(entry_to_json(listed[0]), entry_to_json(entry));
  EXPECT_EQ(entry_to_json(entry).dump().find("{\"id\":"), 0u);

  store.restore(entry.id, std::nullopt, false);
  EXPECT_EQ(testing::read_text(path), "MZ evil bytes");
  EXPECT_EQ(mode_of(path), 0755u);  // a script comes back executable
  EXPECT_FALSE(fs::exists(blob));
  EXPECT_EQ(store.get(entry.id).status, "restored");
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(error_of([&] { store.restore(entry.id, std::nullopt, false); }),
            "entry " + std::to_string(entry.id) + " is not currently quarantined (restored)");
}

// A threat deeper than the system resolves in one step (a scan walks such trees) is moved and
// brought back like any other.
TEST_F(QuarantineStoreTest, AFileDeeperThanPathMaxIsQuarantinedAndRestored) {
  const testing::DeepTree deep(fs::canonical(dir_.path()), 22, std::string(200, 'd'),
                               {{22, "evil.exe", "MZ deep"}});
  const std::string path = (fs::path(deep.folder_path(22)) / "evil.exe").native();
  ASSERT_GT(path.size(), static_cast<std::size_t>(PATH_MAX));
  auto store = open();
  const QuarantineEntry entry = store.quarantine_file(path, "Trojan.X", "High", "");
  EXPECT_EQ(entry.original_size, 7);
  store.restore(entry.id, std::nullopt, false);
  EXPECT_EQ(store.get(entry.id).status, "restored");
}

TEST_F(QuarantineStoreTest, FilesArePrivate) {
  const std::string path = make_file("a.bin", "x");
  const std::string hash = scanner::digest_hex(scanner::hash_file(path));
  auto store = open();
  const auto entry = store.quarantine_file(path, "S", "Low", "");
  EXPECT_EQ(mode_of(base_), 0700u);
  EXPECT_EQ(mode_of(store.blob_dir()), 0700u);
  EXPECT_EQ(mode_of(base_ / ".qkey"), 0600u);
  EXPECT_EQ(mode_of(base_ / "quarantine.db"), 0600u);
  EXPECT_EQ(mode_of(store.blob_dir() / entry.encrypted_path), 0600u);
  // A caller that gave no hash gets the one of what was moved, so a restore can name its content.
  EXPECT_EQ(entry.file_hash, hash);
}

TEST_F(QuarantineStoreTest, OnlyTheContentTheScanFoundIsMoved) {
  const std::string path = make_file("changed.bin", "rewritten since the scan");
  auto store = open();  // the key exists from here on
  const std::string key_before = testing::read_text(base_ / ".qkey");
  EXPECT_EQ(error_of([&] { store.quarantine_file(path, "S", "High", std::string(64, 'a')); }),
            path + " changed since it was scanned: scan it again");
  EXPECT_EQ(testing::read_text(path), "rewritten since the scan");
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(blob_count(), 0u);
  EXPECT_EQ(testing::read_text(base_ / ".qkey"), key_before);
  // The same hash in capitals is the same content and is kept as passed.
  const std::string now_hash = scanner::digest_hex(scanner::hash_file(path));
  std::string upper = now_hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(store.quarantine_file(path, "S", "High", upper).file_hash, upper);
}

// Another user's folder that a scan reached, swapped for a link to one of ours before the
// quarantine: the path now names our file, which must never be what is moved.
TEST_F(QuarantineStoreTest, AFolderOnThePathSwappedForALinkLeadsTheQuarantineNowhereElse) {
  const std::string trap = make_file("trap/report.odt", "a threat");
  const std::string scanned = scanner::digest_hex(scanner::hash_file(trap));
  const std::string mine = make_file("Documents/report.odt", "my own document");
  fs::rename(files_ / "trap", files_ / "trap.old");
  fs::create_directory_symlink(files_ / "Documents", files_ / "trap");
  auto store = open();
  for (const std::string& hash : {scanned, std::string()}) {
    EXPECT_EQ(error_of([&] { store.quarantine_file(trap, "S", "High", hash); }),
              "refusing to quarantine " + trap + ": " + (files_ / "trap").string() +
                  " on its path is a symbolic link, so the path may now lead to another file "
                  "than the one scanned; scan the folder the link points to");
  }
  EXPECT_EQ(testing::read_text(mine), "my own document");
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(blob_count(), 0u);

  // Swapped once the file is open: what is removed is the file that was read, from the folder
  // it was read in, never what the name leads to afterwards.
  fs::remove(files_ / "trap");
  fs::rename(files_ / "trap.old", files_ / "trap");
  store.set_step_hook([&](std::string_view step) {
    if (step != "source opened") return;
    fs::rename(files_ / "trap", files_ / "trap.old");
    fs::create_directory_symlink(files_ / "Documents", files_ / "trap");
  });
  const QuarantineEntry entry = store.quarantine_file(trap, "S", "High", scanned);
  EXPECT_EQ(entry.file_hash, scanned);
  EXPECT_FALSE(fs::exists(files_ / "trap.old/report.odt"));
  EXPECT_EQ(testing::read_text(mine), "my own document");
}

TEST_F(QuarantineStoreTest, NothingInsideTheDataFolderIsEverQuarantined) {
  auto store = open();
  const std::string key_before = testing::read_text(base_ / ".qkey");
  const std::string kept = make_file("kept.exe", "kept");
  const QuarantineEntry entry = store.quarantine_file(kept, "S", "High", "");
  const std::string key_hash = scanner::digest_hex(scanner::hash_file(base_ / ".qkey"));
  testing::write_text(base_ / "planted.exe", "x");
  fs::create_directory_symlink(base_, files_ / "trap");
  const auto inside = [](const fs::path& path) {
    return "refusing to quarantine " + path.string() +
           ": it is inside the application's own data folder";
  };
  struct Case {
    std::string path;
    std::string hash;
    std::string error;
  };
  const Case cases[] = {
      {(base_ / ".qkey").string(), key_hash, inside(base_ / ".qkey")},
      {(base_ / "planted.exe").string(), "", inside(base_ / "planted.exe")},
      {(store.blob_dir() / entry.encrypted_path).string(), "",
       inside(store.blob_dir() / entry.encrypted_path)},
      // The same key reached through a link of someone else's.
      {(files_ / "trap/.qkey").string(), key_hash,
       "refusing to quarantine " + (files_ / "trap/.qkey").string() + ": " +
           (files_ / "trap").string() +
           " on its path is a symbolic link, so the path may now lead to another file than the "
           "one scanned; scan the folder the link points to"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { store.quarantine_file(c.path, "S", "High", c.hash); }), c.error);
  }
  EXPECT_EQ(testing::read_text(base_ / ".qkey"), key_before);
  EXPECT_EQ(store.list().size(), 1u);
  // The key still opens what the quarantine held.
  auto again = open();
  again.restore(entry.id, std::nullopt, false);
  EXPECT_EQ(testing::read_text(kept), "kept");
}

// A restore must not hand the file to another user: into a folder of someone else's, or one that
// others may write to without the sticky bit, it is refused and the entry stays.
TEST_F(QuarantineStoreTest, ARestoreIntoAFolderOthersControlIsRefusedAndTheEntryStays) {
  const uid_t other = 65534;  // nobody
  struct Case {
    std::string folder;
    unsigned mode;
    bool others_own;
    std::string problem;  // empty: the restore goes ahead
    bool group_shared = false;  // another account belongs to the user's group
  };
  const std::string shared = (files_ / "shared").string();
  const std::string open_folder = (files_ / "open").string();
  const std::string sticky = (files_ / "sticky").string();
  const std::string below = (files_ / "hers/below").string();
  const std::string lab = (files_ / "lab").string();
  const std::string lab_above = (files_ / "lab-above/inner").string();
  std::vector<Case> cases = {
      {open_folder, 0777, false, "other users can write to " + open_folder + " (mode 0777)"},
      {sticky, 01777, false, ""},
      {shared, 0770, false, ""},  // the group is the user's alone
      // The user's group is one other accounts are in, as a lab's or "users" can be.
      {lab, 0770, false, "other users can write to " + lab + " (mode 0770)", true},
      {lab + "-sticky", 01770, false, "", true},
  };
  if (::geteuid() == 0) {
    cases.push_back(
        {shared + "-hers", 0777, true, shared + "-hers belongs to another user (uid 65534)"});
    cases.push_back(
        {below, 0700, false, (files_ / "hers").string() + " belongs to another user (uid 65534)"});
  }
  // A folder above the destination that the shared group can write counts as well.
  cases.push_back({lab_above, 0700, false,
                   "other users can write to " + (files_ / "lab-above").string() + " (mode 0770)",
                   true});
  for (const auto& c : cases) {
    const testing::GroupMembersScope members(c.group_shared);
    fs::create_directories(c.folder);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    if (c.folder == lab_above) {
      ASSERT_EQ(::chmod((files_ / "lab-above").c_str(), 0770), 0);
    }
    if (c.others_own) {
      ASSERT_EQ(::chown(c.folder.c_str(), other, other), 0);
    }
    if (c.folder == below) {
      ASSERT_EQ(::chown((files_ / "hers").c_str(), other, other), 0);
    }
    auto store = open();
    const QuarantineEntry entry =
        store.quarantine_file(make_file("doc.odt", "private words"), "S", "High", "");
    const std::string destination = c.folder + "/doc.odt";
    if (c.problem.empty()) {
      store.restore(entry.id, destination, false);
      EXPECT_EQ(testing::read_text(destination), "private words") << c.folder;
      continue;
    }
    EXPECT_EQ(error_of([&] {
                store.restore(entry.id, destination, agreed_restore(store, entry.id, destination));
              }),
              "refusing to restore " + destination + ": " + c.problem +
                  "; restore it into a folder of your own");
    EXPECT_FALSE(fs::exists(destination)) << c.folder;
    EXPECT_EQ(store.get(entry.id).status, "quarantined") << c.folder;
    EXPECT_TRUE(fs::exists(store.blob_dir() / entry.encrypted_path)) << c.folder;
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "folders of another user need root to make; checked only the open ones";
  }
}

TEST_F(QuarantineStoreTest, RefusesWhatCannotBeMovedAndLeavesItInPlace) {
  const std::string missing = (files_ / "missing").string();
  const std::string target = make_file("target.exe", "t");
  const std::string link = (files_ / "link.exe").string();
  fs::create_symlink(target, link);
  const std::string linked = make_file("linked.exe", "l");
  fs::create_hard_link(linked, files_ / "other-name");
  const std::string fifo = (files_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {missing, "read source " + missing + ": No such file or directory (os error 2)"},
      {link, "refusing to quarantine " + link +
                 ": it is a symbolic link; quarantine the file it points to"},
      {linked, "refusing to quarantine " + linked +
                   ": it has 2 hard links, so its content would stay reachable under its other "
                   "names"},
      {fifo, "read source " + fifo + ": not a regular file"},
  };
  auto store = open();
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { store.quarantine_file(c.path, "S", "High", ""); }), c.error);
  }
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(linked));
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(blob_count(), 0u);
}

TEST_F(QuarantineStoreTest, RefusesTheExecutableOfARunningProcess) {
  const fs::path program = files_ / "sleeper";
  fs::create_directories(files_);
  fs::copy_file("/bin/sleep", program);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(program.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the child runs the copied program.
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  for (int i = 0; i < 200 && fs::read_symlink(exe, ec) != program; ++i) {
    ::usleep(10'000);
  }
  auto store = open();
  const std::string error =
      error_of([&] { store.quarantine_file(program.string(), "S", "High", ""); });
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(error, "refusing to quarantine " + program.string() +
                       ": it is the executable of running process " + std::to_string(pid) +
                       " (sleeper)");
  EXPECT_TRUE(fs::exists(program));
  EXPECT_EQ(blob_count(), 0u);
}

TEST_F(QuarantineStoreTest, AFileBeyondTheLimitFailsBeforeAnythingIsRead) {
  const std::string path = make_file("huge.bin", "");
  ASSERT_EQ(::truncate(path.c_str(), (std::int64_t{1} << 36) + 1), 0);  // sparse
  auto store = open();
  EXPECT_EQ(error_of([&] { store.quarantine_file(path, "S", "High", ""); }),
            "AES-GCM encrypt failed: message too long");
  EXPECT_EQ(blob_count(), 0u);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(QuarantineStoreTest, ABlobFolderThatCannotBeWrittenLeavesTheSourceAlone) {
  const std::string path = make_file("a.exe", "payload");
  auto store = open();
  fs::permissions(store.blob_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  testing::run_without_file_access_rights([&] {
    EXPECT_EQ(error_of([&] { store.quarantine_file(path, "S", "High", ""); }),
              "write encrypted blob: Permission denied (os error 13)");
  });
  fs::permissions(store.blob_dir(), fs::perms::owner_all);
  EXPECT_EQ(testing::read_text(path), "payload");
  EXPECT_TRUE(store.list().empty());
}

TEST_F(QuarantineStoreTest, AnOriginalThatCannotBeRemovedTakesRowAndBlobBack) {
  const std::string path = make_file("locked/a.exe", "payload");
  auto store = open();
  fs::permissions(files_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  testing::run_without_file_access_rights([&] {
    EXPECT_EQ(error_of([&] { store.quarantine_file(path, "S", "High", ""); }),
              "delete original " + path);
  });
  fs::permissions(files_ / "locked", fs::perms::owner_all);
  EXPECT_EQ(testing::read_text(path), "payload");
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(blob_count(), 0u);
}

TEST_F(QuarantineStoreTest, ALockedDatabaseLeavesTheSourceAndNoBlob) {
  const std::string path = make_file("a.exe", "payload");
  auto store = open();
  auto other = sqlite::Connection::open(base_ / "quarantine.db");
  other.execute_batch("BEGIN EXCLUSIVE");
  const std::string error = error_of([&] { store.quarantine_file(path, "S", "High", ""); });
  other.execute_batch("ROLLBACK");
  EXPECT_EQ(error, "database is locked");
  EXPECT_EQ(testing::read_text(path), "payload");
  EXPECT_EQ(blob_count(), 0u);
}

TEST_F(QuarantineStoreTest, AProcessKilledBetweenStepsLosesNothing) {
  for (const char* kill_at : {"blob written", "row stored", "original removed"}) {
    const std::string path = make_file(std::string("k-") + kill_at, "content");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = open();
      store.set_step_hook([&](std::string_view step) {
        if (step == kill_at) ::raise(SIGKILL);
      });
      store.quarantine_file(path, "S", "High", "");
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << kill_at;
    auto store = open();
    bool held = false;
    for (const auto& entry : store.list()) {
      if (entry.original_path == path) {
        held = true;
        EXPECT_EQ(store.read_blob(store.blob_dir() / entry.encrypted_path,
                                  blob_aad(*parse_blob_name(entry.encrypted_path), 7, path)),
                  "content");
      }
    }
    EXPECT_TRUE(held || fs::exists(path)) << kill_at;
    // A blob of a process killed before its row was stored is a copy only: it goes, the row's
    // blob stays.
    store.remove_abandoned();
    expect_consistent();
  }
}

TEST_F(QuarantineStoreTest, RestoreGuardsApplyInTheirOrder) {
  auto store = open();
  const auto critical = store.quarantine_file(make_file("c.exe", "c"), "S", "Critical", "");
  const auto high = store.quarantine_file(make_file("h.exe", "h"), "S", "high", "");
  testing::write_text(files_ / "exists.txt", "keep");
  const std::string inside_app_data = (base_ / "x.exe").string();
  const std::string ok_dir = (files_ / "out").string();
  fs::create_directories(files_ / "to-etc");
  fs::create_directory_symlink("/etc", files_ / "to-etc" / "etc");

  struct Case {
    std::int64_t id;
    std::string target;
    bool force;
    std::string error;
  };
  const std::string exists = (files_ / "exists.txt").string();
  const std::string via_link = (files_ / "to-etc" / "etc" / "x.conf").string();
  const Case cases[] = {
      {999, "/tmp/x", true, "quarantine entry 999 not found"},
      {critical.id, ok_dir + "/c", false,
       "refusing to restore Critical threat without explicit force"},
      {high.id, "//server/share/x", false, "invalid restore target //server/share/x"},
      {high.id, "\\\\server\\x", false, "invalid restore target \\\\server\\x"},
      {high.id, ok_dir + "/../x", false, "invalid restore target " + ok_dir + "/../x"},
      {high.id, "C:/Windows/Temp/x.exe", false, "invalid restore target C:/Windows/Temp/x.exe"},
      {high.id, "relative/x", false, "invalid restore target relative/x"},
      {high.id, "", false, "invalid restore target "},
      {high.id, "/etc/cron.d/x", false, "invalid restore target /etc/cron.d/x"},
      {high.id, "/usr", false, "invalid restore target /usr"},
      {high.id, "/.//bin/x", false, "invalid restore target /.//bin/x"},
      {high.id, via_link, false, "invalid restore target " + via_link},
      {high.id, inside_app_data, false, "invalid restore target " + inside_app_data},
      {high.id, exists, false,
       "refusing to overwrite existing file at " + exists +
           " without being asked: replace it or restore beside it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { store.restore(c.id, c.target, c.force); }), c.error) << c.target;
  }
  EXPECT_EQ(testing::read_text(exists), "keep");
  EXPECT_EQ(store.list().size(), 2u);
  // Names that only look like system folders pass.
  store.restore(high.id, ok_dir + "/usrlocal/etc/h.exe", false);
  EXPECT_EQ(testing::read_text(ok_dir + "/usrlocal/etc/h.exe"), "h");
  store.restore(critical.id, std::nullopt, agreed_restore(store, critical.id, std::nullopt));
  EXPECT_EQ(testing::read_text(files_ / "c.exe"), "c");
}

TEST_F(QuarantineStoreTest, ForcedRestoreReplacesTheFileKeepingItsModeAndNeverFollowsALink) {
  auto store = open();
  make_file("a.sh", "new");
  fs::permissions(files_ / "a.sh", static_cast<fs::perms>(0750));
  const auto first = store.quarantine_file((files_ / "a.sh").string(), "S", "High", "");
  testing::write_text(files_ / "a.sh", "old");
  fs::permissions(files_ / "a.sh", static_cast<fs::perms>(0600));
  store.restore(first.id, std::nullopt, agreed_restore(store, first.id, std::nullopt));
  EXPECT_EQ(testing::read_text(files_ / "a.sh"), "new");
  EXPECT_EQ(mode_of(files_ / "a.sh"), 0750u);

  make_file("b.sh", "content");
  fs::permissions(files_ / "b.sh", static_cast<fs::perms>(0640));
  const auto second = store.quarantine_file((files_ / "b.sh").string(), "S", "High", "");
  testing::write_text(files_ / "victim", "victim");
  fs::create_symlink(files_ / "victim", files_ / "b.sh");
  store.restore(second.id, std::nullopt, agreed_restore(store, second.id, std::nullopt));
  EXPECT_FALSE(fs::is_symlink(files_ / "b.sh"));
  EXPECT_EQ(testing::read_text(files_ / "b.sh"), "content");
  EXPECT_EQ(testing::read_text(files_ / "victim"), "victim");
  EXPECT_EQ(mode_of(files_ / "b.sh"), 0640u);
}

TEST_F(QuarantineStoreTest, TamperedRowsNeverReachOutsideTheStore) {
  const std::string path = make_file("a.exe", "aaaa");
  auto store = open();
  const auto entry = store.quarantine_file(path, "S", "High", "");
  testing::write_text(dir_ / "outside.qbin", "precious");
  auto db = sqlite::Connection::open(base_ / "quarantine.db");
  const auto set = [&](std::string_view column, std::string_view value) {
    auto statement =
        db.prepare("UPDATE quarantine SET " + std::string(column) + " = ?1 WHERE id = ?2");
    statement.bind(1, value);
    statement.bind(2, entry.id);
    statement.run();
  };
  set("encrypted_path", "../../outside.qbin");
  const std::string bad_name = "blob filename ../../outside.qbin is not a valid uuid.qbin";
  EXPECT_EQ(error_of([&] { store.delete_entry(entry.id); }), bad_name);
  EXPECT_EQ(error_of([&] { store.restore(entry.id, std::nullopt, false); }), bad_name);
  EXPECT_EQ(testing::read_text(dir_ / "outside.qbin"), "precious");

  set("encrypted_path", entry.encrypted_path);
  set("original_path", path + "x");
  EXPECT_EQ(error_of([&] { store.restore(entry.id, path, false); }),
            "AES-GCM decrypt failed: authentication failed");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(store.get(entry.id).status, "quarantined");
}

TEST_F(QuarantineStoreTest, DeleteMarksDeletedOnlyWhenTheBlobIsGone) {
  auto store = open();
  const auto a = store.quarantine_file(make_file("a", "a"), "S", "High", "");
  const auto b = store.quarantine_file(make_file("b", "b"), "S", "High", "");
  // A blob that cannot be removed is the command's error and the entry stays.
  const fs::path blob_b = store.blob_dir() / b.encrypted_path;
  fs::remove(blob_b);
  fs::create_directories(blob_b / "in-the-way");
  EXPECT_EQ(error_of([&] { store.delete_entry(b.id); }).find("remove blob " + b.encrypted_path),
            0u);
  EXPECT_EQ(store.get(b.id).status, "quarantined");

  store.delete_entry(a.id);
  EXPECT_EQ(store.get(a.id).status, "deleted");
  EXPECT_FALSE(fs::exists(store.blob_dir() / a.encrypted_path));
  store.delete_entry(a.id);  // already deleted, blob already gone: still fine
  EXPECT_EQ(error_of([&] { store.delete_entry(12345); }), "quarantine entry 12345 not found");
}

TEST_F(QuarantineStoreTest, RestoreListenersLearnWhatComesBackBeforeItAppears) {
  std::vector<RestoredFile> seen;
  std::vector<bool> existed;
  int temporaries = 0;
  static std::function<void(const RestoredFile&)> sink;
  sink = [&](const RestoredFile& file) {
    if (file.temporary) {
      ++temporaries;  // a named temporary file, announced as the restore's own
      return;
    }
    seen.push_back(file);
    existed.push_back(fs::exists(file.path));
  };
  // Listeners stay for the process: the one that forwards to this run's sink is added once.
  static const bool listening = [] {
    add_restore_listener([](const RestoredFile& file) {
      if (sink) sink(file);
    });
    return true;
  }();
  ASSERT_TRUE(listening);
  const std::string path = make_file("r.exe", "r");
  const std::string hash = scanner::digest_hex(scanner::hash_file(path));
  auto store = open();
  const auto entry = store.quarantine_file(path, "S", "High", hash);
  store.restore(entry.id, (files_ / "elsewhere.exe").string(), false);
  // An entry stored without a hash (the system-scan page sends "") still names its content.
  const std::string bare = make_file("bare.exe", "bare");
  const std::string bare_hash = scanner::digest_hex(scanner::hash_file(bare));
  store.restore(store.quarantine_file(bare, "S", "High", "").id, std::nullopt, false);
  sink = nullptr;
  EXPECT_EQ(temporaries, has_unnamed_files(files_) ? 0 : 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, (files_ / "elsewhere.exe").string());
  EXPECT_EQ(seen[0].file_hash, hash);
  EXPECT_EQ(seen[1].path, bare);
  EXPECT_EQ(seen[1].file_hash, bare_hash);
  EXPECT_EQ(existed, (std::vector<bool>{false, false}));
}

// What the restore listeners hear, with the file system having unnamed files or not and with the
// restore replacing a file or not: every name the threat's bytes appear under is announced before
// it appears (temporary ones marked so), and the final name last, before it appears too.
TEST_F(QuarantineStoreTest, EveryNameARestoreWritesUnderIsAnnouncedBeforeItAppears) {
  struct Heard {
    std::string path;
    bool temporary;
    bool existed;
  };
  static std::vector<Heard> heard;
  static bool hearing = false;
  static const bool listening = [] {
    add_restore_listener([](const RestoredFile& file) {
      if (hearing) heard.push_back({file.path, file.temporary, fs::exists(file.path)});
    });
    return true;
  }();
  ASSERT_TRUE(listening);
  // 0: every announcement was made before its name appeared, with a temporary one where `named`
  // or `force` says one is used; a number above 0 says which check failed.
  const auto check = [&](bool force, bool named) -> int {
    heard.clear();
    const std::string path = make_file(force ? "forced.bin" : "plain.bin", "bytes");
    auto store = open();
    const auto entry = store.quarantine_file(path, "S", "High", "");
    if (force) testing::write_text(path, "the file it replaces");
    hearing = true;
    if (force) {
      store.restore(entry.id, std::nullopt, agreed_restore(store, entry.id, std::nullopt));
    } else {
      store.restore(entry.id, std::nullopt, false);
    }
    hearing = false;
    if (testing::read_text(path) != "bytes") return 1;
    if (heard.empty() || heard.front().path != path || heard.front().temporary) return 2;
    std::size_t temporaries = 0;
    for (const Heard& h : heard) {
      if (h.existed && h.path != path) return 3;  // a temporary name there before it was told
      if (!h.temporary) continue;
      ++temporaries;
      if (fs::path(h.path).parent_path() != files_) return 4;
      if (!platform::is_pending_temp_name(fs::path(h.path).filename().native())) return 5;
      if (fs::exists(h.path)) return 6;  // left behind
    }
    if (!force && heard.front().existed) return 7;
    // A named file has its temporary name; an unnamed one needs one only to replace a file.
    if (temporaries != (named || force ? 1u : 0u)) return 8;
    return 0;
  };
  fs::create_directories(files_);
  const bool unnamed_here = has_unnamed_files(files_);
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "forced" : "plain");
    EXPECT_EQ(check(force, !unnamed_here), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!refuse_unnamed_files() || has_unnamed_files(files_)) ::_exit(99);
      ::_exit(check(force, true));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 99) {
      ADD_FAILURE() << "unnamed files could not be refused here (seccomp)";
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "without unnamed files";
    fs::remove(files_ / (force ? "forced.bin" : "plain.bin"));
  }
}

// The data folder or a system folder reached by another name than its own (a bind mount, which
// no path check can tell): the restore is refused on the folder handle it would write through, for
// the folder itself and for any folder below it. /etc is bound read-only, so a restore let through
// fails to write rather than write there.
TEST_F(QuarantineStoreTest, ARestoreIntoTheDataFolderByAnotherNameIsRefusedOnItsHandle) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount in a mount namespace of its own needs root";
  const std::string path = make_file("h.exe", "h");
  const auto entry = open().quarantine_file(path, "S", "High", "");
  fs::create_directories(base_ / "deeper/down");
  fs::create_directories(files_ / "bound");
  fs::create_directories(files_ / "etc-bound");
  std::vector<std::string> targets = {(files_ / "etc-bound/korvanel-restore-test.conf").string()};
  if (fs::is_directory("/etc/default")) {
    targets.push_back((files_ / "etc-bound/default/korvanel-restore-test").string());
  }
  targets.push_back((files_ / "bound/x.exe").string());
  targets.push_back((files_ / "bound/deeper/down/x.exe").string());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string etc_bound = (files_ / "etc-bound").string();
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(base_.c_str(), (files_ / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount("/etc", etc_bound.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, etc_bound.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
            0) {
      ::_exit(99);
    }
    int failed = 0;
    for (const std::string& target : targets) {
      ++failed;
      if (error_of([&] { open().restore(entry.id, target, false); }) !=
          "invalid restore target " + target) {
        ::_exit(failed);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "no mount namespace could be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the target that went through: " << WEXITSTATUS(status);
  EXPECT_FALSE(fs::exists(base_ / "x.exe"));
  EXPECT_FALSE(fs::exists(base_ / "deeper/down/x.exe"));
  EXPECT_EQ(open().get(entry.id).status, "quarantined");
}

TEST_F(QuarantineStoreTest, ASwapOfTheFolderDuringTheDecryptionPassRedirectsNothing) {
  auto store = open();
  const std::string key_before = testing::read_text(base_ / ".qkey");
  fs::create_directories(files_ / "dest");
  const auto entry =
      store.quarantine_file(make_file("dest/.qkey", "attacker bytes"), "S", "High", "");
  testing::write_text(files_ / "dest" / ".qkey", "the user's own");
  store.set_step_hook([&](std::string_view step) {
    if (step != "blob verified") return;
    fs::rename(files_ / "dest", files_ / "dest.moved");
    fs::create_directory_symlink(base_, files_ / "dest");
  });
  // Either the restore lands where the checks looked, or it fails; it never reaches the data
  // folder's key.
  try {
    store.restore(entry.id, std::nullopt, agreed_restore(store, entry.id, std::nullopt));
    EXPECT_EQ(testing::read_text(files_ / "dest.moved" / ".qkey"), "attacker bytes");
  } catch (const Error&) {
  }
  store.set_step_hook(nullptr);
  EXPECT_EQ(testing::read_text(base_ / ".qkey"), key_before);
  auto again = open();  // the store's key still opens what it holds
  const auto kept = again.quarantine_file(make_file("later.bin", "later"), "S", "High", "");
  EXPECT_EQ(again.read_blob(again.blob_dir() / kept.encrypted_path,
                            blob_aad(*parse_blob_name(kept.encrypted_path), 5, kept.original_path)),
            "later");
}

// A restore writes only where its path leads with no link on the way, through folders nobody else
// can change; anything else leaves the entry and the folders the links lead to as they were.
TEST_F(QuarantineStoreTest, ARestoreWritesOnlyWhereItsPathLeadsWithoutALink) {
  const bool root = ::geteuid() == 0;
  const uid_t other = 65534;  // nobody
  const fs::path victim = files_ / "autostart";
  fs::create_directories(victim);
  testing::write_text(files_ / "docs/thesis.txt", "the user's thesis");
  // The user's own link, and one of another user in a folder of hers.
  fs::create_directory_symlink(victim, files_ / "own-link");
  fs::create_directory_symlink(files_ / "docs", files_ / "to-docs");
  if (root) {
    fs::create_directories(files_ / "drop");
    ASSERT_EQ(::chmod((files_ / "drop").c_str(), 0777), 0);
    ASSERT_EQ(::chown((files_ / "drop").c_str(), other, other), 0);
    fs::create_directory_symlink(victim, files_ / "drop/sub");
    ASSERT_EQ(::lchown((files_ / "drop/sub").c_str(), other, other), 0);
    fs::create_directories(files_ / "hers/open");
    ASSERT_EQ(::chmod((files_ / "hers/open").c_str(), 0777), 0);
    ASSERT_EQ(::chown((files_ / "hers").c_str(), other, other), 0);
  }
  const auto link_refusal = [&](const std::string& destination, const fs::path& link) {
    return "invalid restore target " + destination + ": " + link.string() +
           " on its path is a symbolic link, which could lead the file somewhere else than the "
           "path says; restore it into the folder itself";
  };
  const auto exposed = [&](const std::string& destination, const std::string& problem) {
    return "refusing to restore " + destination + ": " + problem +
           "; restore it into a folder of your own";
  };
  struct Case {
    std::string destination;
    bool force;
    std::string error;
    fs::path untouched;  // a folder the restore must not write into
  };
  const std::string via_own = (files_ / "own-link/updater.desktop").string();
  const std::string over_thesis = (files_ / "to-docs/thesis.txt").string();
  const std::string below_own = (files_ / "own-link/new/deeper/x.desktop").string();
  std::vector<Case> cases = {
      {via_own, false, link_refusal(via_own, files_ / "own-link"), victim},
      {over_thesis, true, link_refusal(over_thesis, files_ / "to-docs"), files_ / "docs"},
      {below_own, false, link_refusal(below_own, files_ / "own-link"), victim},
  };
  if (root) {
    const std::string hers = (files_ / "drop").string() + " belongs to another user (uid 65534)";
    const std::string via_hers = (files_ / "drop/sub/updater.desktop").string();
    cases.push_back({via_hers, false, exposed(via_hers, hers), victim});
    cases.push_back({via_hers, true, exposed(via_hers, hers), victim});
    // A folder of hers above a folder others can write: the first one on the way is named, and
    // nothing is made below it.
    const std::string made = (files_ / "hers/open/new/x.desktop").string();
    cases.push_back(
        {made, false,
         exposed(made, (files_ / "hers").string() + " belongs to another user (uid 65534)"),
         files_ / "hers/open"});
  }
  const auto names_in = [](const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
      names.insert(item.path().filename().string());
    }
    return names;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination + (c.force ? " forced" : ""));
    auto store = open();
    const auto entry =
        store.quarantine_file(make_file("updater.desktop", "[Desktop Entry]"), "S", "High", "");
    const auto before = names_in(c.untouched);
    EXPECT_EQ(error_of([&] { store.restore(entry.id, c.destination, c.force); }), c.error);
    EXPECT_EQ(names_in(c.untouched), before);
    EXPECT_EQ(store.get(entry.id).status, "quarantined");
    EXPECT_TRUE(fs::exists(store.blob_dir() / entry.encrypted_path));
    store.delete_entry(entry.id);
  }
  EXPECT_EQ(testing::read_text(files_ / "docs/thesis.txt"), "the user's thesis");

  // A link that appears on the way once the restore has begun, where the folder was not there
  // yet, is refused just the same.
  auto store = open();
  const auto entry = store.quarantine_file(make_file("late.bin", "late"), "S", "High", "");
  const std::string late = (files_ / "late/deeper/late.bin").string();
  store.set_step_hook([&](std::string_view step) {
    if (step == "blob verified") fs::create_directory_symlink(files_ / "docs", files_ / "late");
  });
  EXPECT_EQ(error_of([&] { store.restore(entry.id, late, false); }),
            link_refusal(late, files_ / "late"));
  store.set_step_hook(nullptr);
  EXPECT_FALSE(fs::exists(files_ / "docs/deeper"));
  EXPECT_EQ(store.get(entry.id).status, "quarantined");
  if (!root) GTEST_SKIP() << "folders and links of another user need root to make; checked ours";
}

// The folders a restore makes are closed to others' writes whatever the umask, and so pass the
// restore's own check of the folders on the way.
TEST_F(QuarantineStoreTest, TheFoldersARestoreMakesAreClosedToOthers) {
  auto store = open();
  const auto entry = store.quarantine_file(make_file("a.txt", "a"), "S", "High", "");
  const mode_t before = ::umask(0);
  const std::string destination = (files_ / "made/deeper/a.txt").string();
  const std::string refused = error_of([&] { store.restore(entry.id, destination, false); });
  ::umask(before);
  EXPECT_EQ(refused, "no error");
  EXPECT_EQ(testing::read_text(destination), "a");
  EXPECT_EQ(mode_of(files_ / "made"), 0755u);
  EXPECT_EQ(mode_of(files_ / "made/deeper"), 0755u);
}

// Write for others never comes back with a restored file, nor write for a group that is not the
// user's own; the set-id bits stay dropped on every road (the mode kept in the row, or the one of
// the file a forced restore replaces).
TEST_F(QuarantineStoreTest, ARestoredFileNeverKeepsWriteForOthers) {
  struct Case {
    unsigned mode;
    bool row_has_mode;  // false: the row predates the kept mode, and the forced restore
                        // replaces a file of this mode
    bool foreign_group;  // the folder hands its files a group that is not the user's
    unsigned restored;
    bool group_shared = false;  // another account belongs to the user's group
  };
  std::vector<Case> cases = {
      {0666, true, false, 0664},        {0777, true, false, 0775},
      {0646, true, false, 0644},        {06777, true, false, 0775},
      {0666, false, false, 0664},       {04757, false, false, 0755},
      {0664, true, false, 0644, true},  {0777, true, false, 0755, true},
      {0676, false, false, 0654, true},
  };
  const bool root = ::geteuid() == 0;
  if (root) {
    cases.push_back({0664, true, true, 0644});
    cases.push_back({0676, false, true, 0654});
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << (c.row_has_mode ? "" : " replaced")
                                      << (c.foreign_group ? " foreign group" : "")
                                      << (c.group_shared ? " shared group" : ""));
    const testing::GroupMembersScope members(c.group_shared);
    const fs::path folder = files_ / std::to_string(n++);
    fs::create_directories(folder);
    if (c.foreign_group) {
      ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), 65534), 0);
      ASSERT_EQ(::chmod(folder.c_str(), 02750), 0);
    }
    const std::string path = (folder / "f").string();
    testing::write_text(path, "content");
    ASSERT_EQ(::chmod(path.c_str(), c.row_has_mode ? c.mode : 0600), 0);
    const auto entry = open().quarantine_file(path, "S", "High", "");
    if (!c.row_has_mode) {
      {
        auto db = sqlite::Connection::open(base_ / "quarantine.db");
        db.execute_batch("UPDATE quarantine SET original_mode = NULL");
      }
      testing::write_text(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    auto store = open();
    RestoreConsent consent;
    if (!c.row_has_mode) consent = agreed_restore(store, entry.id, std::nullopt);
    store.restore(entry.id, std::nullopt, consent);
    EXPECT_EQ(testing::read_text(path), "content");
    EXPECT_EQ(mode_of(path), c.restored);
  }
  if (!root) GTEST_SKIP() << "a folder of another group needs root to make; checked the others";
}

TEST_F(QuarantineStoreTest, ARestoreKilledWhileWritingLeavesNothingBehind) {
  fs::create_directories(files_ / "killed");
  if (!has_unnamed_files(files_ / "killed")) {
    GTEST_SKIP() << "this file system has no unnamed files, so a restore writes a named one";
  }
  const std::string path = make_file("killed/big.bin", std::string(48u << 20, 'b'));
  const auto entry = open().quarantine_file(path, "S", "High", "");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto store = open();
    store.set_step_hook([&](std::string_view step) {
      if (step == "blob verified") (void)!::write(ready[1], "v", 1);
    });
    store.restore(entry.id, std::nullopt, false);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::usleep(10'000);  // into the writing pass
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  for (const auto& item : fs::directory_iterator(files_ / "killed")) {
    // Only a finished restore may have left something: the whole file under its own name.
    EXPECT_EQ(item.path().filename(), "big.bin");
    EXPECT_EQ(fs::file_size(item.path()), 48u << 20);
  }
}

TEST_F(QuarantineStoreTest, OpeningTheStoreRemovesWhatKilledWritersLeft) {
  const fs::path blobs = base_ / "quarantine_store";
  fs::create_directories(blobs);
  const std::string orphan = Uuid::random().text() + ".qbin";
  const std::string busy = Uuid::random().text() + ".qbin";
  const std::string partial = "." + Uuid::random().text() + ".qbin.0123456789abcdef.tmp";
  for (const auto& name : {orphan, busy, partial, std::string("notes.txt")}) {
    testing::write_text(blobs / name, "left");
  }
  testing::write_text(base_ / ".qkey.fedcba9876543210.tmp", "half a key");
  // A writer still at work holds its blob locked.
  const int held = ::open((blobs / busy).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto store = open();
  EXPECT_FALSE(fs::exists(blobs / orphan));
  EXPECT_FALSE(fs::exists(blobs / partial));
  EXPECT_FALSE(fs::exists(base_ / ".qkey.fedcba9876543210.tmp"));
  EXPECT_TRUE(fs::exists(blobs / busy));
  EXPECT_TRUE(fs::exists(blobs / "notes.txt"));  // not ours
  ::close(held);

  // A blob stays only while its row says "quarantined".
  const auto kept = store.quarantine_file(make_file("a.bin", "aaaa"), "S", "High", "");
  const auto gone = store.quarantine_file(make_file("b.bin", "bbbb"), "S", "High", "");
  auto db = sqlite::Connection::open(base_ / "quarantine.db");
  db.execute_batch("UPDATE quarantine SET status = 'deleted' WHERE id = " +
                   std::to_string(gone.id));
  EXPECT_EQ(store.remove_abandoned(), 2u);  // `busy`, whose writer is gone now, and `gone`'s
  EXPECT_TRUE(fs::exists(blobs / kept.encrypted_path));
  EXPECT_FALSE(fs::exists(blobs / gone.encrypted_path));
  EXPECT_FALSE(fs::exists(blobs / busy));
}

TEST_F(QuarantineStoreTest, RowsStoredBeforeTheModeWasKeptStillRestore) {
  const std::string path = make_file("old.sh", "old");
  fs::permissions(path, static_cast<fs::perms>(0755));
  const auto entry = open().quarantine_file(path, "S", "High", "");
  {
    auto db = sqlite::Connection::open(base_ / "quarantine.db");
    db.execute_batch("ALTER TABLE quarantine DROP COLUMN original_mode");
  }
  auto store = open();
  EXPECT_EQ(store.get(entry.id).original_mode, std::nullopt);
  store.restore(entry.id, std::nullopt, false);
  EXPECT_EQ(testing::read_text(path), "old");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(QuarantineStoreTest, ANewKeyLeavesOldBlobsUnreadable) {
  const std::string path = make_file("a.exe", "a");
  std::int64_t id = 0;
  {
    auto store = open();
    id = store.quarantine_file(path, "S", "High", "").id;
  }
  fs::remove(base_ / ".qkey");
  auto store = open();
  EXPECT_EQ(error_of([&] { store.restore(id, std::nullopt, false); }),
            "AES-GCM decrypt failed: authentication failed");
  // Nothing is made at a destination before the blob proved whole, not even its folders.
  EXPECT_EQ(
      error_of([&] { store.restore(id, (files_ / "new" / "deeper" / "a.exe").string(), false); }),
      "AES-GCM decrypt failed: authentication failed");
  EXPECT_FALSE(fs::exists(files_ / "new"));
}

// Where the destination's file system has no unnamed files a restore writes under a temporary
// name in the user's folder: a restore killed there must not leave the threat's bytes behind.
TEST_F(QuarantineStoreTest, ARestoreKilledWhereFilesNeedANameLeavesNothingAfterTheNextStartOrRestore) {
  // Killed as soon as the file is made (still empty), or once its bytes are written.
  struct Round {
    std::string_view kill_at;
    bool by_restore;
  };
  const Round rounds[] = {{"restored file made", true},
                          {"restored file made", false},
                          {"restored file written", true},
                          {"restored file written", false}};
  int round = 0;
  for (const auto& [kill_at, by_restore] : rounds) {
    SCOPED_TRACE(std::string(kill_at) + (by_restore ? ", the next restore" : ", the next start"));
    const fs::path folder = files_ / ((by_restore ? "r" : "s") + std::to_string(round++));
    const std::string path = make_file(folder.filename().string() + "/threat.bin",
                                       std::string(300'000, 't'));
    const auto entry = open().quarantine_file(path, "S", "High", "");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!refuse_unnamed_files() || has_unnamed_files(folder)) ::_exit(3);
      auto store = open();
      store.set_step_hook([&](std::string_view step) {
        if (step == kill_at) ::raise(SIGKILL);
      });
      store.restore(entry.id, std::nullopt, false);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
      GTEST_SKIP() << "unnamed files could not be refused here (seccomp)";
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(temporary_files(folder).size(), 1u) << "the killed restore wrote a named file";

    if (by_restore) {
      const auto other = open().quarantine_file(make_file("other.bin", "o"), "S", "High", "");
      open().restore(other.id, std::nullopt, false);
    } else {
      // What a process's first opening of the store runs (this one's has run already).
      open().remove_abandoned();
    }
    EXPECT_THAT(temporary_files(folder), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(path));
    // The entry is still whole, and comes back.
    auto store = open();
    EXPECT_EQ(store.get(entry.id).status, "quarantined");
    store.restore(entry.id, std::nullopt, false);
    EXPECT_EQ(testing::read_text(path), std::string(300'000, 't'));
  }
  for (const auto& item : fs::directory_iterator(base_)) {
    EXPECT_FALSE(item.path().filename().string().ends_with(".note")) << item.path();
  }
}

// A power cut right after the original is removed must find its row: the commit is flushed first.
TEST_F(QuarantineStoreTest, TheRowIsOnTheDiskBeforeTheOriginalGoes) {
  auto store = open();
  store.quarantine_file(make_file("first", "1"), "S", "High", "");  // the journal exists now
  int flushed = -1;
  store.set_step_hook([&](std::string_view step) {
    if (step == "blob written") journal_flushes = 0;
    if (step == "row stored") flushed = journal_flushes.load();
  });
  store.quarantine_file(make_file("second", "2"), "S", "High", "");
  if (flushed == 0) {
    // Either the commit was not flushed, or SQLite's flushes do not come through this binary.
    auto probe = sqlite::Connection::open(dir_ / "probe-quarantine.db");
    probe.execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;");
    journal_flushes = 0;
    probe.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    if (journal_flushes.load() == 0) GTEST_SKIP() << "SQLite's flushes are not seen here";
  }
  EXPECT_GT(flushed, 0);
}

TEST_F(QuarantineStoreTest, AFullDiskIsListedEmptiedAndRestoredFromAndRefusesOnlyNewFiles) {
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    const fs::path disk = dir_ / "disk";
    if (auto failed = testing::mount_small_disk(disk, 2u << 20); !failed.empty()) return failed;
    const fs::path base = disk / "data";
    std::vector<std::int64_t> ids;
    {
      auto store = QuarantineStore::open(base, wrapper_);
      for (const char* name : {"a", "b", "c"}) {
        testing::write_text(disk / name, std::string(100'000, *name));
        ids.push_back(store.quarantine_file((disk / name).string(), "S", "High", "").id);
      }
    }
    testing::write_text(disk / "new", "payload");
    testing::fill_disk(disk);

    std::string failures;
    const auto expect = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "; ";
    };
    auto store = QuarantineStore::open(base, wrapper_);
    expect(store.list().size() == 3, "all three listed");
    const std::string full = "the disk holding " + base.string() + " is full";
    const std::string refused =
        error_of([&] { store.quarantine_file((disk / "new").string(), "S", "High", ""); });
    expect(refused == "write encrypted blob: " + full, "quarantine refused: " + refused);
    expect(fs::exists(disk / "new"), "the refused file stays");

    const std::string deleted = error_of([&] { store.delete_entry(ids[0]); });
    expect(deleted == "no error", "delete: " + deleted);
    expect(store.get(ids[0]).status == "deleted", "marked deleted");
    const fs::path restored = files_ / "b";
    const std::string restore = error_of([&] { store.restore(ids[1], restored.string(), false); });
    expect(restore == "no error", "restore: " + restore);
    expect(fs::exists(restored) && testing::read_text(restored) == std::string(100'000, 'b'),
           "restored whole");
    expect(store.get(ids[1]).status == "restored", "marked restored");
    const std::string last = error_of([&] { store.delete_entry(ids[2]); });
    expect(last == "no error", "second delete: " + last);
    expect(store.list().empty(), "emptied");
    return failures;
  });
  if (!answer) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(*answer, "");
}

// Bytes free but no file left to make: SQLite cannot create its journal, which is the full disk
// it is, not a store that cannot be opened.
TEST_F(QuarantineStoreTest, ADiskOutOfFilesIsListedEmptiedAndRestoredFromLikeAFullOne) {
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    const fs::path disk = dir_ / "disk";
    if (auto failed = testing::mount_small_disk(disk, 4u << 20, 64); !failed.empty()) {
      return failed;
    }
    const fs::path base = disk / "data";
    std::vector<std::int64_t> ids;
    {
      auto store = QuarantineStore::open(base, wrapper_);
      for (const char* name : {"a", "b"}) {
        testing::write_text(disk / name, std::string(1000, *name));
        ids.push_back(store.quarantine_file((disk / name).string(), "S", "High", "").id);
      }
    }
    testing::fill_disk_files(disk);

    std::string failures;
    const auto expect = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "; ";
    };
    const std::string full = "the disk holding " + base.string() + " is full";
    std::optional<QuarantineStore> store;
    const std::string opened = error_of([&] { store.emplace(QuarantineStore::open(base, wrapper_)); });
    expect(opened == "no error", "open: " + opened);
    if (!store) return failures;
    expect(store->list().size() == 2, "both listed");
    const std::string refused =
        error_of([&] { store->quarantine_file(make_file("new", "new"), "S", "High", ""); });
    expect(refused == "write encrypted blob: " + full, "quarantine refused: " + refused);
    const std::string restore =
        error_of([&] { store->restore(ids[0], (files_ / "a").string(), false); });
    expect(restore == "no error", "restore: " + restore);
    const std::string deleted = error_of([&] { store->delete_entry(ids[1]); });
    expect(deleted == "no error", "delete: " + deleted);
    expect(store->list().empty(), "emptied");
    return failures;
  });
  if (!answer) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(*answer, "");
}

TEST_F(QuarantineStoreTest, AReadOnlyFolderIsListedAndOnlyWritesFail) {
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    const fs::path disk = dir_ / "disk";
    if (auto failed = testing::mount_small_disk(disk, 2u << 20); !failed.empty()) return failed;
    const fs::path base = disk / "data";
    testing::write_text(disk / "a", "a");
    const auto entry = QuarantineStore::open(base, wrapper_)
                           .quarantine_file((disk / "a").string(), "S", "High", "");
    if (auto failed = testing::remount_read_only(disk); !failed.empty()) return failed;

    std::string failures;
    const auto expect = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "; ";
    };
    {
      auto store = QuarantineStore::open(base, wrapper_);
      expect(store.list().size() == 1, "not listed");
      const std::string deleted = error_of([&] { store.delete_entry(entry.id); });
      expect(deleted == "attempt to write a readonly database", "delete: " + deleted);
      // A restore happens whole and recorded, or not at all.
      const fs::path back = files_ / "a";
      const std::string restored = error_of([&] { store.restore(entry.id, back.string(), false); });
      expect(restored == "attempt to write a readonly database", "restore: " + restored);
      expect(!fs::exists(back), "the file came back unrecorded");
      const std::string added =
          error_of([&] { store.quarantine_file(make_file("b", "b"), "S", "High", ""); });
      expect(added == "write encrypted blob: Read-only file system (os error 30)",
             "quarantine: " + added);
      expect(store.get(entry.id).status == "quarantined", "status changed");
      expect(fs::exists(store.blob_dir() / entry.encrypted_path), "blob gone");
    }
    if (auto failed = testing::remount_read_write(disk); !failed.empty()) return failed;
    const std::string again = error_of(
        [&] { QuarantineStore::open(base, wrapper_).restore(entry.id, (files_ / "a").string(), false); });
    expect(again == "no error", "restore once writable: " + again);
    return failures;
  });
  if (!answer) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(*answer, "");
}

TEST_F(QuarantineStoreTest, SetIdBitsDoNotComeBackOnRestore) {
  const std::string path = make_file("tool", "tool");
  ASSERT_EQ(::chmod(path.c_str(), 06755), 0);
  auto store = open();
  const QuarantineEntry entry = store.quarantine_file(path, "S", "High", "");
  store.restore(entry.id, std::nullopt, false);
  EXPECT_EQ(mode_of(path), 0755u);
}

TEST_F(QuarantineStoreTest, AFolderSwappedForALinkAfterThePathCheckIsRefusedOnItsHandle) {
  // The destination's folder is not there at the path check; once the blob has proved whole it
  // appears as a link into the data folder, itself or below it.
  for (const char* below : {"", "deeper/"}) {
    auto store = open();
    const QuarantineEntry entry =
        store.quarantine_file(make_file("victim", "victim"), "S", "High", "");
    const fs::path link = files_ / "new";
    const std::string destination = (link / below / "a.exe").string();
    store.set_step_hook([&](std::string_view step) {
      if (step == "blob verified") fs::create_directory_symlink(base_, link);
    });
    const std::string refused = error_of([&] { store.restore(entry.id, destination, false); });
    EXPECT_EQ(refused.rfind("invalid restore target " + destination, 0), 0u) << refused;
    EXPECT_FALSE(fs::exists(base_ / below / "a.exe")) << below;
    EXPECT_EQ(store.get(entry.id).status, "quarantined") << below;
    EXPECT_TRUE(fs::exists(store.blob_dir() / entry.encrypted_path)) << below;
    fs::remove(link);
    fs::remove_all(base_ / "deeper");
  }
}

TEST_F(QuarantineStoreTest, AnOriginalReplacedBeforeItsRemovalIsKeptAndNothingIsStored) {
  const std::string path = make_file("evil.exe", "evil");
  auto store = open();
  store.set_step_hook([&](std::string_view step) {
    if (step != "blob written") return;
    // The user saves a new file in its place, as editors do: written beside it, renamed over it.
    testing::write_text(files_ / "new.tmp", "the user's new file");
    fs::rename(files_ / "new.tmp", path);
  });
  EXPECT_EQ(error_of([&] { store.quarantine_file(path, "S", "High", ""); }),
            "delete original " + path);
  EXPECT_EQ(testing::read_text(path), "the user's new file");
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(blob_count(), 0u);
}

// What each file of the folder holds, by name (the store's own temporary names included).
std::map<std::string, std::string> contents_of(const fs::path& dir) {
  std::map<std::string, std::string> contents;
  for (const auto& item : fs::directory_iterator(dir)) {
    contents[item.path().filename().string()] = testing::read_text(item.path());
  }
  return contents;
}

bool holds(const std::map<std::string, std::string>& contents, const std::string& text) {
  for (const auto& [name, content] : contents) {
    if (content == text) return true;
  }
  return false;
}

void exchange(const fs::path& a, const fs::path& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
      << a << " " << b;
}

// The store's temporary name for `name` in `dir`.
fs::path aside_name(const fs::path& dir, const std::string& name) {
  for (const auto& item : fs::directory_iterator(dir)) {
    const std::string seen = item.path().filename().string();
    if (seen.starts_with("." + name + ".") && seen.ends_with(".tmp")) return item.path();
  }
  ADD_FAILURE() << "no temporary name for " << name;
  return dir / name;
}

// In a folder another user can write to, she swaps the threat with a file of hers at each step of
// its removal: the threat is never reported moved while it is still there, no entry is kept for
// it, and her file keeps a name wherever that can be given back.
TEST_F(QuarantineStoreTest, AThreatSwappedAwayDuringItsRemovalIsNotReportedMoved) {
  struct Case {
    const char* step;
    bool hers_kept;  // her file still has a name afterwards
    const char* error_start;
  };
  const Case cases[] = {
      // Swapped just before the name is moved aside: her file is found under it and put back.
      {"row stored", true, "delete original "},
      // Swapped while the name is aside: what is found there is hers, and it gets a name back.
      {"original moved aside", true, "delete original "},
      // Swapped between the look and the removal: her file took the removal, the threat is there.
      {"original found aside", false, "the threat is still in the folder of "},
  };
  for (const Case& c : cases) {
    fs::remove_all(files_);
    const std::string path = make_file("evil.exe", "evil");
    const fs::path hers = files_ / "hers.txt";
    testing::write_text(hers, "hers");
    auto store = open();
    store.set_step_hook([&](std::string_view step) {
      if (step != c.step) return;
      const fs::path at = step == "row stored" ? fs::path(path) : aside_name(files_, "evil.exe");
      exchange(at, hers);
    });
    const std::string hash = scanner::digest_hex(scanner::hash_file(path));
    const std::string error = error_of([&] { store.quarantine_file(path, "S", "High", hash); });
    EXPECT_TRUE(error.starts_with(std::string(c.error_start) + path)) << c.step << ": " << error;
    const auto contents = contents_of(files_);
    EXPECT_TRUE(holds(contents, "evil")) << c.step << ": the threat went";
    EXPECT_EQ(holds(contents, "hers"), c.hers_kept) << c.step;
    EXPECT_TRUE(store.list().empty()) << c.step;
    EXPECT_EQ(blob_count(), 0u) << c.step;
  }
}

// The same against a swapper that exchanges the two names without pause in a process of its own:
// each answer is the truth, whichever moment the swaps fall on.
TEST_F(QuarantineStoreTest, AgainstARacingSwapperEveryAnswerIsTheTruth) {
  for (int round = 0; round < 40; ++round) {
    fs::remove_all(files_);
    const std::string path = make_file("evil.exe", "evil");
    const fs::path hers = files_ / "hers.txt";
    testing::write_text(hers, "hers");
    const std::string hash = scanner::digest_hex(scanner::hash_file(path));
    testing::ForkedChild swapper = testing::exchanging_names(path, hers);
    ASSERT_GT(swapper.pid(), 0);
    auto store = open();
    const std::string error = error_of([&] { store.quarantine_file(path, "S", "High", hash); });
    ASSERT_TRUE(swapper.stop());
    const auto contents = contents_of(files_);
    if (error == "no error") {
      EXPECT_FALSE(holds(contents, "evil")) << "round " << round << ": quarantined, yet there";
      EXPECT_TRUE(holds(contents, "hers")) << "round " << round << ": her file went instead";
      EXPECT_EQ(store.list().size(), 1u);
    } else {
      EXPECT_TRUE(holds(contents, "evil")) << "round " << round << ": " << error;
      EXPECT_TRUE(store.list().empty()) << "round " << round << ": " << error;
    }
    for (const auto& entry : store.list()) store.delete_entry(entry.id);
  }
}

TEST_F(QuarantineStoreTest, AFileThatShrinksWhileReadIsNotQuarantinedShort) {
  const std::string path = make_file("evil.exe", std::string(200'000, 'e'));
  auto store = open();
  store.set_step_hook([&](std::string_view step) {
    if (step == "source opened") fs::resize_file(path, 1000);
  });
  EXPECT_EQ(error_of([&] { store.quarantine_file(path, "S", "High", ""); }),
            "read source " + path + ": the file shrank while it was read");
  EXPECT_EQ(fs::file_size(path), 1000u);
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(blob_count(), 0u);
}

TEST_F(QuarantineStoreTest, AProcessKilledBetweenMarkingARowAndRemovingItsBlobLeavesThemAgreeing) {
  const auto keep = open().quarantine_file(make_file("keep", "keep"), "S", "High", "");
  for (const bool restoring : {false, true}) {
    const auto entry = open().quarantine_file(make_file("victim", "victim"), "S", "High", "");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto store = open();
      store.set_step_hook([&](std::string_view step) {
        if (step == "row marked") ::raise(SIGKILL);
      });
      if (restoring) {
        store.restore(entry.id, std::nullopt, false);
      } else {
        store.delete_entry(entry.id);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << restoring;
    auto store = open();
    EXPECT_EQ(store.get(entry.id).status, restoring ? "restored" : "deleted");
    store.remove_abandoned();
    expect_consistent();
    EXPECT_TRUE(fs::exists(store.blob_dir() / keep.encrypted_path));
    if (restoring) {
      EXPECT_EQ(testing::read_text(files_ / "victim"), "victim");
    }
  }
}

}  // namespace
}  // namespace korvanel::quarantine

// SQLite flushes its journal with fdatasync; this binary's own takes the call first, so a test can
// tell whether a commit reached the disk before the next step.
extern "C" int fdatasync(int fd) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    if (std::string_view(target).ends_with("quarantine.db-wal")) {
      korvanel::quarantine::journal_flushes.fetch_add(1);
      if (korvanel::quarantine::failing_journal_flushes.load() > 0) {
        korvanel::quarantine::failing_journal_flushes.fetch_sub(1);
        errno = EIO;
        return -1;
      }
    }
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace korvanel::quarantine {
namespace {

// Out of files when the program starts: the other stores of the data folder fail to open and are
// tried again meanwhile, and a try may leave its journal behind, taking the one file the
// quarantine had freed for itself. The quarantine still lists, restores and empties.
TEST_F(QuarantineStoreTest, ADataFolderOutOfFilesAtStartIsStillListedRestoredAndEmptied) {
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    const fs::path disk = dir_ / "disk";
    if (auto failed = testing::mount_small_disk(disk, 4u << 20, 64); !failed.empty()) {
      return failed;
    }
    const fs::path base = disk / "data";
    const std::vector<fs::path> others = {base / "history.db", base / "alerts.db",
                                          base / "scan_cache.db"};
    std::vector<std::int64_t> ids;
    {
      auto store = QuarantineStore::open(base, wrapper_);
      for (const char* name : {"a", "b", "c"}) {
        testing::write_text(disk / name, std::string(1000, *name));
        ids.push_back(store.quarantine_file((disk / name).string(), "S", "High", "").id);
      }
    }
    for (const fs::path& other : others) db::open_store(other, history::HISTORY_MIGRATIONS).reset();
    testing::fill_disk_files(disk);

    std::string failures;
    const auto expect = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "; ";
    };
    // The other stores' tries, as their slots make them while the program runs; until the
    // quarantine frees files, none of them opens.
    const auto others_try = [&](bool still_full) {
      for (const fs::path& other : others) {
        const std::string opened =
            error_of([&] { db::open_store(other, history::HISTORY_MIGRATIONS).reset(); });
        if (still_full) {
          expect(opened == "unable to open database file",
                 other.filename().string() + ": " + opened);
        }
      }
    };
    const auto listed = [&] {
      std::size_t count = 0;
      const std::string error =
          error_of([&] { count = QuarantineStore::open(base, wrapper_).list().size(); });
      return error == "no error" ? std::to_string(count) : error;
    };
    others_try(true);
    expect(listed() == "3", "first list: " + listed());
    others_try(true);
    expect(listed() == "3", "second list: " + listed());
    others_try(true);
    const std::string restore = error_of(
        [&] { QuarantineStore::open(base, wrapper_).restore(ids[0], (files_ / "a").string(), false); });
    expect(restore == "no error", "restore: " + restore);
    others_try(false);
    for (const std::int64_t id : {ids[1], ids[2]}) {
      const std::string deleted =
          error_of([&] { QuarantineStore::open(base, wrapper_).delete_entry(id); });
      expect(deleted == "no error", "delete: " + deleted);
      others_try(false);
    }
    expect(listed() == "0", "emptied: " + listed());
    return failures;
  });
  if (!answer) GTEST_SKIP() << "needs a private mount namespace (root) for a disk with few files";
  EXPECT_EQ(*answer, "");
}

// A forced restore over a file the user wrote since: ticking the Critical box is no consent to
// replace it. It is replaced only when the window named this very file and the user agreed, or
// the threat comes back beside it under a free name; otherwise nothing happens.
TEST_F(QuarantineStoreTest, AFileAtTheDestinationIsReplacedOnlyWithItsOwnConsent) {
  auto store = open();
  const std::string report = make_file("docs/report.docx", "old flagged bytes");
  const auto entry = store.quarantine_file(report, "S", "Critical", "");
  testing::write_text(report, "the new report");
  const std::optional<ExistingFile> shown = store.restore_destination(entry.id, std::nullopt);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->size, std::string("the new report").size());

  struct Case {
    const char* name;
    RestoreConsent consent;
    std::string error;
  };
  RestoreConsent critical_only;
  critical_only.critical = true;
  RestoreConsent replace_only;
  replace_only.replace = shown;
  RestoreConsent stale = critical_only;
  stale.replace = ExistingFile{shown->size + 1, shown->modified_ns};
  const Case refused[] = {
      {"the Critical box alone", critical_only,
       "refusing to overwrite existing file at " + report +
           " without being asked: replace it or restore beside it"},
      {"the replacement alone", replace_only,
       "refusing to restore Critical threat without explicit force"},
      {"another file than the one shown", stale, "the file at " + report + " changed since you"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(error_of([&] { store.restore(entry.id, std::nullopt, c.consent); }),
                ::testing::StartsWith(c.error));
    EXPECT_EQ(testing::read_text(report), "the new report");
    EXPECT_EQ(store.get(entry.id).status, "quarantined");
  }

  RestoreConsent beside = critical_only;
  beside.beside = true;
  const std::string restored = store.restore(entry.id, std::nullopt, beside);
  EXPECT_EQ(restored, (files_ / "docs/report (restored).docx").string());
  EXPECT_EQ(testing::read_text(restored), "old flagged bytes");
  EXPECT_EQ(testing::read_text(report), "the new report");

  const auto again = store.quarantine_file(restored, "S", "Critical", "");
  const std::optional<ExistingFile> nothing = store.restore_destination(again.id, std::nullopt);
  EXPECT_FALSE(nothing.has_value());
  RestoreConsent agreed = critical_only;
  agreed.replace = store.restore_destination(again.id, report);
  store.restore(again.id, report, agreed);
  EXPECT_EQ(testing::read_text(report), "old flagged bytes");
}

// A restore that cannot write keeps the system's reason in what it says.
TEST_F(QuarantineStoreTest, ARestoreThatCannotWriteSaysWhy) {
  auto store = open();
  const std::string path = make_file("locked/a.exe", "payload");
  const auto entry = store.quarantine_file(path, "S", "High", "");
  fs::permissions(files_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  testing::run_without_file_access_rights([&] {
    EXPECT_EQ(error_of([&] { store.restore(entry.id, std::nullopt, RestoreConsent{}); }),
              "write restored file to " + path + ": Permission denied (os error 13)");
  });
  fs::permissions(files_ / "locked", fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(store.get(entry.id).status, "quarantined");
}

// The flush of a delete's record fails: the answer says what became of the entry (still listed
// with the disk's error, or deleted all the same).
TEST_F(QuarantineStoreTest, ADeleteWhoseJournalFlushFailsSaysWhatHappened) {
  auto store = open();
  const auto entry = store.quarantine_file(make_file("a.exe", "payload"), "S", "High", "");
  journal_flushes = 0;
  failing_journal_flushes = 1;
  const std::string error = error_of([&] { store.delete_entry(entry.id); });
  failing_journal_flushes = 0;
  if (journal_flushes.load() == 0) GTEST_SKIP() << "SQLite's flushes are not seen here";
  const std::string status = open().get(entry.id).status;
  if (status == "deleted") {
    EXPECT_THAT(error, ::testing::StartsWith("entry " + std::to_string(entry.id) +
                                             " was deleted, but the disk reported an error"));
    EXPECT_TRUE(open().list().empty());
  } else {
    EXPECT_EQ(status, "quarantined");
    EXPECT_EQ(error, "disk I/O error");
    EXPECT_EQ(open().list().size(), 1u);
    EXPECT_TRUE(fs::exists(store.blob_dir() / entry.encrypted_path));
  }
}

}  // namespace
}  // namespace korvanel::quarantine
