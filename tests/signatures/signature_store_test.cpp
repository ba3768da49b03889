#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <sstream>
#include <thread>

#include "signatures/sig_bytes.h"
#include "support/injected_faults.h"
#include "signatures/signature_db.h"
#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::signatures {
namespace {


using testing::append_record;
using testing::as_string;
using testing::Bytes;
using testing::digest_of;
using testing::hex_of;
using testing::sig_header;
using testing::TempDir;
using testing::write_text;

std::string one_record_file(std::uint8_t first, std::string_view name) {
  Bytes bytes = sig_header(1);
  append_record(bytes, digest_of(first), 2, name);
  return as_string(bytes);
}

std::string name_of(const SignatureDb& db, std::uint8_t first) {
  const auto entry = db.lookup(digest_of(first));
  return entry ? entry->name : "(none)";
}

class SignatureStoreTest : public ::testing::Test {
 protected:
  ~SignatureStoreTest() override { testing::clear_faults(); }

  SignatureStore make_store(std::chrono::milliseconds retry_spacing = std::chrono::seconds(30)) {
    return SignatureStore({.resource_path =
                               [this] {
                                 ++resource_asks_;
                                 return resource_;
                               },
                           .errors = &errors_,
                           .retry_spacing = retry_spacing});
  }

  TempDir dir_;
  std::filesystem::path resource_ = dir_ / "resources/data/signatures.bin";
  std::filesystem::path installed_ = dir_ / "appdata/signatures.bin";
  std::ostringstream errors_;
  int resource_asks_ = 0;
};

TEST_F(SignatureStoreTest, NoFileAnywhereGivesTheOverlayAndNamesTheMissingPath) {
  SignatureStore store = make_store();
  const auto db = store.current();
  EXPECT_FALSE(db->has_file());
  EXPECT_EQ(db->entry_count(), 1u);
  EXPECT_TRUE(db->lookup(kEicarSha256));
  EXPECT_EQ(errors_.str(), "[korvanel] signature DB unavailable (" + resource_.string() +
                               " not found); falling back to embedded set\n");
}

TEST_F(SignatureStoreTest, PrefersAnExistingInstalledCopy) {
  write_text(resource_, one_record_file(1, "FromResource"));
  SignatureStore store = make_store();
  store.set_data_path(installed_);  // not there yet: the resource copy serves
  EXPECT_EQ(name_of(*store.load(), 1), "FromResource");

  write_text(installed_, one_record_file(1, "FromInstalled"));
  resource_asks_ = 0;
  EXPECT_EQ(name_of(*store.load(), 1), "FromInstalled");
  EXPECT_EQ(resource_asks_, 0);
  EXPECT_EQ(errors_.str(), "");
}

TEST_F(SignatureStoreTest, DamagedInstalledCopyIsNotPassedOverForTheResource) {
  write_text(resource_, one_record_file(1, "FromResource"));
  write_text(installed_, std::string_view("KVSIG\0\0\0", 8));
  SignatureStore store = make_store();
  store.set_data_path(installed_);
  const auto db = store.load();
  EXPECT_FALSE(db->has_file());
  EXPECT_EQ(resource_asks_, 0);
  EXPECT_EQ(errors_.str(),
            "[korvanel] signature DB unavailable (file too small for header); falling back to "
            "embedded set\n");
}

// A database file that is there but does not read as one is a database that could not be
// loaded, never "no database": the engine then knows the test file only and says why.
TEST_F(SignatureStoreTest, AMalformedFileIsUnloadedNotAbsent) {
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"short header", std::string("KVSIG\0\0\0", 8), "file too small for header"},
      {"bad magic", std::string("NOTASIG\0\1\0\0\0\0\0\0\0", 16), "bad magic"},
      {"empty", "", "file too small for header"},
  };
  for (const auto& c : cases) {
    for (const bool installed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (installed ? " installed" : " shipped"));
      std::filesystem::remove(installed_);
      std::filesystem::remove(resource_);
      write_text(installed ? installed_ : resource_, c.bytes);
      SignatureStore store = make_store();
      store.set_data_path(installed_);
      const auto db = store.current();
      EXPECT_FALSE(db->has_file());
      ASSERT_TRUE(db->load_error());
      EXPECT_NE(db->load_error()->find(c.error), std::string::npos) << *db->load_error();
      EXPECT_EQ(db->entry_count(), 1u);
    }
  }
}

// After a failed load the database is loaded again once the spacing has passed, not before: a
// store whose spacing has not passed keeps the failed one although the file reads again now.
TEST_F(SignatureStoreTest, AFailedLoadIsRetriedOnlyAfterTheRetrySpacing) {
  write_text(installed_, one_record_file(1, "Installed"));
  for (const auto spacing : {std::chrono::milliseconds(0), std::chrono::milliseconds(3'600'000)}) {
    SCOPED_TRACE(spacing.count());
    SignatureStore store = make_store(spacing);
    store.set_data_path(installed_);
    testing::fail_next(testing::FaultCall::Open, "appdata/signatures.bin", EIO, 3);
    ASSERT_TRUE(store.current()->load_error());
    testing::clear_faults();
    const auto next = store.current();
    if (spacing.count() == 0) {
      EXPECT_FALSE(next->load_error());
      EXPECT_EQ(name_of(*next, 1), "Installed");
    } else {
      EXPECT_TRUE(next->load_error());
      EXPECT_EQ(name_of(*next, 1), "(none)");
    }
  }
}

TEST_F(SignatureStoreTest, UnopenableFilesReportTheOsTextAndNeverBlock) {
  std::filesystem::create_directories(installed_);  // a folder where the file should be
  SignatureStore store = make_store();
  store.set_data_path(installed_);
  EXPECT_FALSE(store.load()->has_file());
  EXPECT_NE(errors_.str().find("(Is a directory (os error 21))"), std::string::npos)
      << errors_.str();

  // A FIFO would block a plain open for reading until a writer came.
  std::filesystem::remove(installed_);
  ASSERT_EQ(::mkfifo(installed_.c_str(), 0600), 0);
  errors_.str("");
  EXPECT_FALSE(store.load()->has_file());
  EXPECT_NE(errors_.str().find("(Invalid argument (os error 22))"), std::string::npos)
      << errors_.str();
}

// One failed open or read of a database that is there (a descriptor limit, a disk that stalled)
// must not leave the run with the built-in entry alone; one that keeps failing is an error the
// database says, never a database without a file that looks like a small one.
TEST_F(SignatureStoreTest, AFileThatIsThereButFailsToReadIsTriedAgainAndNeverTakenForNone) {
  write_text(installed_, one_record_file(1, "Installed"));
  write_text(resource_, one_record_file(1, "FromResource"));
  const std::string os_text[] = {"Too many open files (os error 24)",
                                 "Input/output error (os error 5)"};
  for (const bool on_read : {false, true}) {
    for (const int error : {EMFILE, EIO}) {
      SCOPED_TRACE(std::string(on_read ? "read " : "open ") + std::to_string(error));
      const auto fail = [&](int times) {
        if (on_read) {
          testing::fail_next(testing::FaultCall::Read, "appdata/signatures.bin", error, times);
        } else {
          testing::fail_next(testing::FaultCall::Open, "appdata/signatures.bin", error, times);
        }
      };
      SignatureStore store = make_store(std::chrono::milliseconds(0));
      store.set_data_path(installed_);
      fail(1);
      const auto once = store.load();
      EXPECT_EQ(name_of(*once, 1), "Installed");
      EXPECT_FALSE(once->load_error());

      fail(3);
      errors_.str("");
      const auto lost = store.current();
      EXPECT_EQ(lost->entry_count(), 1u);
      ASSERT_TRUE(lost->load_error());
      EXPECT_NE(lost->load_error()->find(os_text[error == EIO]), std::string::npos)
          << *lost->load_error();
      EXPECT_NE(lost->load_error()->find(installed_.string()), std::string::npos);
      EXPECT_EQ(resource_asks_, 0) << "the resource copy stood in for the installed one";
      EXPECT_NE(errors_.str().find(os_text[error == EIO]), std::string::npos) << errors_.str();

      // A reload whose file fails keeps the database in use and says why.
      EXPECT_EQ(name_of(*store.current(), 1), "Installed") << "loaded again on a later use";
      fail(3);
      const std::string refused = testing::error_of([&] { store.reload(); });
      EXPECT_NE(refused.find(os_text[error == EIO]), std::string::npos) << refused;
      EXPECT_EQ(name_of(*store.current(), 1), "Installed");
      testing::clear_faults();
    }
  }
}

// A folder that cannot be looked at hides whether the installed copy is there: that is not "no
// installed copy", so the resource copy does not stand in for it.
TEST_F(SignatureStoreTest, AnInstalledCopyThatCannotBeLookedAtIsNotTakenForAbsent) {
  write_text(resource_, one_record_file(1, "FromResource"));
  std::filesystem::create_symlink("loop", dir_ / "loop");  // every look through it fails (ELOOP)
  SignatureStore store = make_store();
  store.set_data_path(dir_ / "loop/signatures.bin");
  const auto db = store.load();
  EXPECT_EQ(resource_asks_, 0);
  EXPECT_FALSE(db->has_file());
  ASSERT_TRUE(db->load_error());
  EXPECT_NE(db->load_error()->find("Too many levels of symbolic links"), std::string::npos)
      << *db->load_error();
}

TEST_F(SignatureStoreTest, CurrentLoadsOnceAndReturnsTheSameDatabase) {
  write_text(resource_, one_record_file(1, "First"));
  SignatureStore store = make_store();
  const auto a = store.current();
  write_text(resource_, one_record_file(1, "Second"));
  const auto b = store.current();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(resource_asks_, 1);
}

TEST_F(SignatureStoreTest, HotSwapLeavesHeldHandlesOnTheOldDatabase) {
  write_text(resource_, one_record_file(1, "Old"));
  SignatureStore store = make_store();
  const auto held = store.current();

  // The updater's way: write a new file beside it and rename it over the old one.
  Bytes fresh = sig_header(2);
  append_record(fresh, digest_of(1), 3, "New");
  append_record(fresh, digest_of(2), 3, "Other");
  write_text(installed_.string() + ".tmp", as_string(fresh));
  std::filesystem::rename(installed_.string() + ".tmp", installed_);
  store.set_data_path(installed_);
  EXPECT_EQ(store.reload(), 3u);

  EXPECT_EQ(name_of(*held, 1), "Old");
  EXPECT_EQ(name_of(*store.current(), 1), "New");
  EXPECT_EQ(held.use_count(), 1);  // the store let go of it; this handle keeps it alive
}

TEST_F(SignatureStoreTest, ReloadBeforeFirstUseCreatesAndReplaces) {
  write_text(resource_, one_record_file(1, "Only"));
  SignatureStore store = make_store();
  EXPECT_EQ(store.reload(), 2u);
  EXPECT_EQ(name_of(*store.current(), 1), "Only");
}

TEST_F(SignatureStoreTest, ConcurrentLookupsDuringHotSwaps) {
  // Each generation's file names digest 1 after itself; a reader must always see a whole
  // generation, never a mix or a freed mapping. Run under ThreadSanitizer as well.
  const auto write_generation = [&](int generation) {
    const std::string tmp = installed_.string() + ".tmp";
    write_text(tmp, one_record_file(1, "Gen" + std::to_string(generation)));
    std::filesystem::rename(tmp, installed_);
  };
  write_generation(0);
  SignatureStore store = make_store();
  store.set_data_path(installed_);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto db = store.current();
        const std::string name = name_of(*db, 1);
        if (name.rfind("Gen", 0) != 0 || name_of(*db, 1) != name) ++bad;
        if (!db->lookup(kEicarSha256)) ++bad;
      }
    });
  }
  for (int generation = 1; generation <= 50; ++generation) {
    write_generation(generation);
    EXPECT_EQ(store.reload(), 2u);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(name_of(*store.current(), 1), "Gen50");
}

TEST(AppDataSignaturesPath, CreatesTheFolderAndJoinsTheFileName) {
  TempDir dir;
  const HeadlessAppHandle app(dir / "a/b/com.korvanel.app");
  EXPECT_EQ(app_data_signatures_path(app), dir / "a/b/com.korvanel.app/signatures.bin");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/com.korvanel.app"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/com.korvanel.app/signatures.bin"));

  EXPECT_EQ(app_data_signatures_path(testing::NoAppDataHandle()), std::nullopt);

  // A file in the folder's place: creating fails, the path is still answered.
  write_text(dir / "blocked", "");
  EXPECT_EQ(app_data_signatures_path(HeadlessAppHandle(dir / "blocked")),
            dir / "blocked/signatures.bin");
}

}  // namespace
}  // namespace korvanel::signatures
