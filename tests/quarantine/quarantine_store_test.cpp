#include "quarantine/quarantine_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "platform/without_file_access_rights.h"
#include "quarantine/quarantine_files.h"
#include "quarantine_fixture.h"
#include "scanner/file_hash.h"
#include "support/test_support.h"

namespace korvanel::quarantine {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class QuarantineStoreTest : public ::testing::Test {
 protected:
  QuarantineStore open() { return QuarantineStore::open(base_, wrapper_); }

  std::string make_file(const std::string& name, const std::string& content) {
    const fs::path path = files_ / name;
    testing::write_text(path, content);
    return path.string();
  }

  // Every row that says "quarantined" has its blob, and every blob has a row.
  void expect_consistent() {
    auto store = open();
    std::set<std::string> rows;
    for (const auto& entry : store.list()) {
      rows.insert(entry.encrypted_path);
      EXPECT_TRUE(fs::exists(store.blob_dir() / entry.encrypted_path)) << entry.encrypted_path;
    }
    for (const auto& blob : fs::directory_iterator(store.blob_dir())) {
      EXPECT_TRUE(rows.count(blob.path().filename().string())) << blob.path();
    }
  }

  std::size_t blob_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& blob : fs::directory_iterator(base_ / "quarantine_store"))
      ++n;
    return n;
  }

  testing::TempDir dir_;
  fs::path base_ = dir_ / "app-data";
  fs::path files_ = dir_ / "files";
  testing::FakeKeyWrapper wrapper_;
};

TEST_F(QuarantineStoreTest, QuarantineListRestoreRoundTrip) {
  const std::string path = make_file("evil.exe", "MZ evil bytes");
  const std::string hash = scanner::digest_hex(scanner::hash_file(path));
  auto store = open();
  const QuarantineEntry entry = store.quarantine_file(path, "Trojan.X", "High", hash);
  EXPECT_FALSE(fs::exists(path));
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
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(blob));
  EXPECT_EQ(store.get(entry.id).status, "restored");
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(error_of([&] { store.restore(entry.id, std::nullopt, false); }),
            "entry " + std::to_string(entry.id) + " is not currently quarantined (restored)");
}

TEST_F(QuarantineStoreTest, FilesArePrivate) {
  const std::string path = make_file("a.bin", "x");
  auto store = open();
  const auto entry = store.quarantine_file(path, "S", "Low", "");
  EXPECT_EQ(mode_of(base_), 0700u);
  EXPECT_EQ(mode_of(store.blob_dir()), 0700u);
  EXPECT_EQ(mode_of(base_ / ".qkey"), 0600u);
  EXPECT_EQ(mode_of(base_ / "quarantine.db"), 0600u);
  EXPECT_EQ(mode_of(store.blob_dir() / entry.encrypted_path), 0600u);
  EXPECT_EQ(entry.file_hash, "");  // an empty hash stays empty
}

TEST_F(QuarantineStoreTest, ASourceThatChangedIsMovedAsItIsNowWithItsNewHash) {
  const std::string path = make_file("changed.bin", "now");
  const std::string now_hash = scanner::digest_hex(scanner::hash_file(path));
  auto store = open();
  const auto entry = store.quarantine_file(path, "S", "High", std::string(64, 'a'));
  EXPECT_EQ(entry.file_hash, now_hash);
  // The same hash in capitals is the same content and is kept as passed.
  const std::string again = make_file("same.bin", "now");
  std::string upper = now_hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(store.quarantine_file(again, "S", "High", upper).file_hash, upper);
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
              "write encrypted blob");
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
    // Blobs of a process killed before its row was stored hold a copy only; drop them.
    for (const auto& blob : fs::directory_iterator(store.blob_dir())) {
      bool has_row = false;
      for (const auto& entry : store.list()) {
        has_row = has_row || blob.path().filename() == entry.encrypted_path;
      }
      if (!has_row) {
        EXPECT_TRUE(fs::exists(path)) << kill_at;
        fs::remove(blob.path());
      }
    }
  }
  expect_consistent();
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
       "refusing to overwrite existing file at " + exists + " without force"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { store.restore(c.id, c.target, c.force); }), c.error) << c.target;
  }
  EXPECT_EQ(testing::read_text(exists), "keep");
  EXPECT_EQ(store.list().size(), 2u);
  // Names that only look like system folders pass.
  store.restore(high.id, ok_dir + "/usrlocal/etc/h.exe", false);
  EXPECT_EQ(testing::read_text(ok_dir + "/usrlocal/etc/h.exe"), "h");
  store.restore(critical.id, std::nullopt, true);
  EXPECT_EQ(testing::read_text(files_ / "c.exe"), "c");
}

TEST_F(QuarantineStoreTest, ForcedRestoreReplacesTheFileKeepingItsModeAndNeverFollowsALink) {
  auto store = open();
  const auto first = store.quarantine_file(make_file("a.sh", "new"), "S", "High", "");
  testing::write_text(files_ / "a.sh", "old");
  fs::permissions(files_ / "a.sh", static_cast<fs::perms>(0750));
  store.restore(first.id, std::nullopt, true);
  EXPECT_EQ(testing::read_text(files_ / "a.sh"), "new");
  EXPECT_EQ(mode_of(files_ / "a.sh"), 0750u);

  const auto second = store.quarantine_file(make_file("b.sh", "content"), "S", "High", "");
  testing::write_text(files_ / "victim", "victim");
  fs::create_symlink(files_ / "victim", files_ / "b.sh");
  store.restore(second.id, std::nullopt, true);
  EXPECT_FALSE(fs::is_symlink(files_ / "b.sh"));
  EXPECT_EQ(testing::read_text(files_ / "b.sh"), "content");
  EXPECT_EQ(testing::read_text(files_ / "victim"), "victim");
  EXPECT_EQ(mode_of(files_ / "b.sh"), 0600u);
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

TEST_F(QuarantineStoreTest, RestoreListenersLearnWhatCameBack) {
  std::vector<RestoredFile> seen;
  static std::vector<RestoredFile>* sink = nullptr;
  sink = &seen;
  add_restore_listener([](const RestoredFile& file) {
    if (sink) sink->push_back(file);
  });
  const std::string path = make_file("r.exe", "r");
  const std::string hash = scanner::digest_hex(scanner::hash_file(path));
  auto store = open();
  const auto entry = store.quarantine_file(path, "S", "High", hash);
  store.restore(entry.id, (files_ / "elsewhere.exe").string(), false);
  sink = nullptr;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, (files_ / "elsewhere.exe").string());
  EXPECT_EQ(seen[0].file_hash, hash);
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
}

}  // namespace
}  // namespace korvanel::quarantine
