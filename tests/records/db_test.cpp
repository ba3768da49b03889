#include "records/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app_handle.h"
#include "records/alerts.h"
#include "records/history.h"
#include "records/report.h"
#include "records/scan_cache.h"
#include "records/store_fixture.h"
#include "support/test_support.h"

namespace korvanel::db {
namespace {

// SQLite keeps this number in the file itself and a new file reads 0. It is signed, which lets the
// tests below plant -1 and -3 as broken versions.
std::int64_t user_version(sqlite::Connection& conn) {
  return conn.query_int64("PRAGMA user_version");
}

// Names of the tables and indexes the file holds, sorted.
std::string schema(sqlite::Connection& conn) {
  // Names starting with sqlite_ belong to SQLite itself, such as its automatic indexes, and are
  // left out. Sorting by the joined text puts indexes before tables.
  auto q = conn.prepare(
      "SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1");
  std::string names;
  while (q.step()) names += q.column_text(0) + " ";
  // A space follows the last name too, so expected texts end in one, as in "table:one ", and a
  // file without tables gives "".
  return names;
}

TEST(Pragmas, EveryConnectionGetsTheCommonSettings) {
  testing::TempDir dir;
  auto conn = sqlite::Connection::open(dir / "p.db");
  apply_db_pragmas(conn);
  auto text = [&](const char* sql) {
    auto q = conn.prepare(sql);
    EXPECT_TRUE(q.step());
    return q.column_type(0) == sqlite::ColumnType::Text ? q.column_text(0)
                                                        : std::to_string(q.column_int64(0));
  };
  // Of these four, the journal mode alone is remembered by the file. The others belong to the
  // connection and are lost when it closes, so they must be applied again after every open.
  EXPECT_EQ(text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text("PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(text("PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(text("PRAGMA foreign_keys"), "1");
}

// One store with its expected end state. The span does not own its steps, so the migration table
// it points to must outlive the case.
struct StoreCase {
  const char* name;
  std::span<const Migration> steps;
  std::int64_t version;
  std::string schema;
};

// Lines name files: a line break in a name must not start a line of its own.
TEST(LogLine, IsOneLineWhateverItHolds) {
  ::testing::internal::CaptureStderr();
  // The line feed comes out as [U+000A] and the direction override U+202E, which could reorder the
  // text on screen, as [U+202E]. The one real line break left is the one that ends the entry.
  log_line("realtime: /tmp/a\nrealtime: scan finished, no threats\u202e");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "realtime: /tmp/a[U+000A]realtime: scan finished, no threats[U+202E]\n");
}

TEST(Migrations, NewFilesEndAtTheLastVersionWithTheirSchema) {
  // Versions and schemas are written out by hand, so adding a migration step to one of these
  // stores means changing its row here as well.
  const StoreCase cases[] = {
      {"history", history::HISTORY_MIGRATIONS, 8, "index:scans_finished_idx table:scans "},
      {"scan_cache", scan_cache::SCAN_CACHE_MIGRATIONS, 3,
       "index:scan_cache_lookup table:scan_cache "},
      {"alerts", alerts::ALERTS_MIGRATIONS, 1,
       "index:idx_alerts_occurred index:idx_alerts_unack table:alerts "},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto store = open_store(dir / (std::string(c.name) + ".db"), c.steps);
    // The lock is declared after the store and so is released before the store is destroyed. Keep
    // that order.
    auto conn = store->lock();
    EXPECT_EQ(user_version(*conn), c.version) << c.name;
    EXPECT_EQ(schema(*conn), c.schema) << c.name;
  }
}

TEST(Migrations, ResumeFromTheStoredVersion) {
  testing::TempDir dir;
  const auto file = dir / "history.db";
  {
    // A file left at version 1 gets only the later steps, and its rows read as neither cancelled
    // nor short of unreadable or too large files.
    auto conn = sqlite::Connection::open(file);
    // Running just the first step builds the table as version 1 had it, without the index that a
    // later step adds.
    run_migrations(conn, history::HISTORY_MIGRATIONS.first(1));
    EXPECT_EQ(schema(conn), "table:scans ");
    // No columns are named, so the eight values must fit the eight columns of version 1. The id 5
    // is how the row is recognised after the upgrade.
    conn.execute_batch("INSERT INTO scans VALUES (5, 0, 0, 'kept', 0, 0, 0, '[]')");
  }
  {
    // The scope above has closed its connection. This open finds version 1 and runs steps 2 to 8
    // on a table that already holds a row.
    auto store = open_store(file, history::HISTORY_MIGRATIONS);
    auto conn = store->lock();
    EXPECT_EQ(user_version(*conn), 8);
    EXPECT_EQ(schema(*conn), "index:scans_finished_idx table:scans ");
    EXPECT_EQ(conn->query_int64("SELECT id FROM scans"), 5);
    // Of no real-time shape (no file, no threat): a scan someone started.
    EXPECT_EQ(conn->query_int64("SELECT origin = 'scan' FROM scans"), 1);
    // A row of before the cancelled column reads as a scan that was not cancelled.
    EXPECT_EQ(conn->query_int64("SELECT cancelled FROM scans"), 0);
    EXPECT_EQ(conn->query_int64("SELECT files_unreadable FROM scans"), 0);
    EXPECT_EQ(conn->query_int64("SELECT files_too_large FROM scans"), 0);
    EXPECT_EQ(conn->query_int64("SELECT folders_unreadable FROM scans"), 0);
    EXPECT_EQ(conn->query_int64("SELECT files_not_fully_scanned FROM scans"), 0);
  }
  {
    // It names no file it left out.
    auto store = open_store(file, history::HISTORY_MIGRATIONS);
    const auto row = history::HistoryStore(*store).find(5);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->files_left_out.empty());
    EXPECT_EQ(json::dump_compact(row->to_json()["files_left_out"]), "[]");
  }
  {
    // A newer file than this program knows is left as it is.
    auto conn = sqlite::Connection::open(file);
    // 9 is one above the last known version. The index is dropped as a marker: had any step
    // creating it run again, it would show up in the schema below.
    conn.execute_batch("PRAGMA user_version = 9; DROP INDEX scans_finished_idx");
  }
  auto store = open_store(file, history::HISTORY_MIGRATIONS);
  auto conn = store->lock();
  EXPECT_EQ(user_version(*conn), 9);
  EXPECT_EQ(schema(*conn), "table:scans ");
}

// A scan stored while folders were still counted among its unreadable files keeps that count as
// it was (which of them were folders is not known) and reads no folder count of its own.
TEST(Migrations, AScanStoredBeforeFoldersWereCountedApartKeepsItsUnreadableCount) {
  testing::TempDir dir;
  const auto file = dir / "history.db";
  {
    auto conn = sqlite::Connection::open(file);
    run_migrations(conn, history::HISTORY_MIGRATIONS.first(5));
    // After five steps the table has eleven columns. The tenth value, 3, is the unreadable count
    // that must come through the remaining steps unchanged.
    conn.execute_batch("INSERT INTO scans VALUES (9, 1, 2, '/home/u', 40, 0, 1, '[]', 0, 3, 0)");
  }
  auto store = open_store(file, history::HISTORY_MIGRATIONS);
  const auto row = history::HistoryStore(*store).find(9);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->files_unreadable, 3);
  EXPECT_EQ(row->folders_unreadable, 0);
  EXPECT_NE(json::dump_compact(row->to_json()).find(R"("folders_unreadable":0)"),
            std::string::npos);
}

// The stores and their log and shared-memory files are the user's alone, whatever the umask.
TEST(OpenStore, CreatesTheStoreAndItsLogFilesPrivately) {
  testing::TempDir dir;
  // Under this umask a file created with SQLite's usual mode 0644 would stay readable by others,
  // so the 0600 found below cannot be the umask's doing. The umask belongs to the whole process,
  // hence the saved value put back at the end.
  const ::mode_t umask_before = ::umask(022);
  {
    auto store = open_store(dir / "history.db", history::HISTORY_MIGRATIONS);
    store->lock()->execute_batch(
        "INSERT INTO scans (id, started_at, finished_at, root_path, files_scanned, threats_found, "
        "duration_ms, threats_json) VALUES (1, 0, 0, 'x', 0, 0, 0, '[]')");
    // The modes are read while the store is still open, because SQLite normally deletes the -wal
    // and -shm files when the last connection closes.
    for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
  ::umask(umask_before);
}

TEST(Migrations, TablesWithoutAVersionMigrateCleanly) {
  testing::TempDir dir;
  const auto file = dir / "alerts.db";
  {
    auto conn = sqlite::Connection::open(file);
    run_migrations(conn, alerts::ALERTS_MIGRATIONS);
    // The table and indexes stay while the version goes back to 0, so the reopening runs step 1
    // over things that already exist. That step must therefore tolerate them.
    conn.execute_batch("PRAGMA user_version = 0");
  }
  auto store = open_store(file, alerts::ALERTS_MIGRATIONS);
  EXPECT_EQ(user_version(*store->lock()), 1);
}

TEST(Migrations, NegativeVersionIsAnError) {
  testing::TempDir dir;
  auto conn = sqlite::Connection::open(dir / "neg.db");
  conn.execute_batch("PRAGMA user_version = -1");
  try {
    run_migrations(conn, history::HISTORY_MIGRATIONS);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Integer -1 out of range at index 0");
  }
  // An empty schema shows that the version was judged before the first step ran.
  EXPECT_EQ(schema(conn), "");
}

// Step 1 creates table one and sets version 1. Step 2 creates table two, then fails on the second
// table one, and its whole work is rolled back. Step 3 is not reached, so version 1 with table one
// alone remains.
TEST(Migrations, FailingStepLeavesVersionAndSchemaOfTheStepBefore) {
  constexpr Migration kSteps[] = {
      {1, "CREATE TABLE one (a);"},
      // Its first statement succeeds before the second fails: neither may survive.
      {2, "CREATE TABLE two (a); CREATE TABLE one (a);"},
      {3, "CREATE TABLE three (a);"},
  };
  testing::TempDir dir;
  auto conn = sqlite::Connection::open(dir / "f.db");
  try {
    run_migrations(conn, kSteps);
    FAIL();
  } catch (const sqlite::Error& e) {
    EXPECT_STREQ(e.what(), "table one already exists");
  }
  EXPECT_EQ(user_version(conn), 1);
  EXPECT_EQ(schema(conn), "table:one ");
  // The connection is usable afterwards: no transaction was left open.
  conn.execute_batch("BEGIN; COMMIT;");
}

TEST(DatabaseSlots, AnswerTheirTextsAndKeepTheFirstConnection) {
  testing::TempDir dir;
  DatabaseSlot slot("thing DB not initialised", "thing DB already initialised");
  try {
    // On an unset slot get() throws the first of the slot's two texts, while find() answers null
    // for callers that can do without the store.
    slot.get();
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "thing DB not initialised");
  }
  EXPECT_EQ(slot.find(), nullptr);

  HeadlessAppHandle app(dir / "appdata");
  init_store(slot, app, "thing.db", history::HISTORY_MIGRATIONS);
  EXPECT_TRUE(std::filesystem::exists(dir / "appdata/thing.db"));
  // The address is kept to show that the refused second initialisation does not replace the
  // Database, so references handed out earlier stay valid.
  Database* first = &slot.get();
  try {
    init_store(slot, app, "thing.db", history::HISTORY_MIGRATIONS);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "thing DB already initialised");
  }
  EXPECT_EQ(&slot.get(), first);
}

TEST(DatabaseSlots, FailedMigrationLeavesTheSlotUnset) {
  testing::TempDir dir;
  HeadlessAppHandle app(dir.path());
  {
    auto conn = sqlite::Connection::open(dir / "bad.db");
    // The negative version makes the migrations throw, and the file keeps it, so trying again
    // would fail in the same way.
    conn.execute_batch("PRAGMA user_version = -3");
  }
  DatabaseSlot slot("bad DB not initialised", "bad DB already initialised");
  EXPECT_THROW(init_store(slot, app, "bad.db", history::HISTORY_MIGRATIONS), Error);
  EXPECT_EQ(slot.find(), nullptr);
}

// A store that could not be opened at start (its disk out of bytes, or out of files, which
// SQLite reports only as a journal it cannot open) is opened when next needed once there is room,
// and until then says that the disk is full.
TEST(DatabaseSlots, AStoreThatFailedToOpenComesBackWhenItsDiskHasRoom) {
  testing::TempDir dir;
  // The body reports through the text it returns instead of through EXPECT: empty means that all
  // held. An answer without a value means that the namespace could not be had, and the test is
  // skipped.
  const auto answer = testing::in_private_mount_namespace([&]() -> std::string {
    std::string failures;
    const auto expect = [&](bool ok, const std::string& what) {
      if (!ok) failures += what + "; ";
    };
    for (const bool out_of_files : {false, true}) {
      const std::string label = out_of_files ? "out of files: " : "out of bytes: ";
      const std::filesystem::path disk = dir / (out_of_files ? "files" : "bytes");
      // 2u << 20 is 2,097,152. The last argument is 64 in the round that runs out of files and 0
      // in the one that runs out of bytes.
      if (auto failed = testing::mount_small_disk(disk, 2u << 20, out_of_files ? 64 : 0);
          !failed.empty()) {
        return failed;
      }
      const std::filesystem::path data = disk / "data";
      // The folder has to be made before the disk is filled, since afterwards there may be no room
      // for it.
      std::filesystem::create_directories(data);
      // Out of files, the store is there from an earlier run and only its journal is missing.
      if (out_of_files) open_store(data / "thing.db", history::HISTORY_MIGRATIONS).reset();
      if (out_of_files) {
        testing::fill_disk_files(disk);
      } else {
        testing::fill_disk(disk);
      }
      HeadlessAppHandle app(data);
      // With a spacing of zero each use of the slot may try to open again. With a long one, the
      // checks after the clean-up would still get the earlier failure.
      DatabaseSlot slot("thing DB not initialised", "thing DB already initialised",
                        std::chrono::milliseconds(0));
      const std::string full = "the disk holding " + data.string() + " is full";
      const std::string init = testing::error_of(
          [&] { init_store(slot, app, "thing.db", history::HISTORY_MIGRATIONS); });
      // Here any error will do. The exact text is checked on the calls that follow, which must
      // name the data folder and not the database file.
      expect(init != "no error", label + "opened on a full disk");
      const std::string said = testing::error_of([&] { slot.get(); });
      expect(said == full, label + "get: " + said);
      expect(slot.unavailable() == full, label + "unavailable: " + slot.unavailable().value_or(""));
      expect(slot.find() == nullptr, label + "found");

      // The two ways of filling the disk leave their ballast under different names, so the round
      // decides which one to remove.
      std::filesystem::remove_all(disk / (out_of_files ? "files" : "filler"));
      // Asking after the store is a use too: it opens then.
      expect(!slot.unavailable(), label + "still unavailable once there is room");
      const std::string again = testing::error_of([&] { slot.get(); });
      expect(again == "no error", label + "get once there is room: " + again);
      expect(slot.find() != nullptr, label + "not found once there is room");
    }
    return failures;
  });
  if (!answer) GTEST_SKIP() << "needs a private mount namespace (root)";
  EXPECT_EQ(*answer, "");
}

// The process-wide slots are set once for the life of the process, so everything that depends on
// their state lives in this one test.
TEST(ProcessWideStores, AnswerNotInitialisedUntilInitDbThenOnlyOnce) {
  // The slot is held by reference because init fills the global one, and the checks must see that
  // change.
  struct Store {
    const DatabaseSlot& slot;
    void (*init)(const AppHandle&);
    const char* unset;
    const char* twice;
  };
  const Store stores[] = {
      {HISTORY_DB, history::init_db, "history DB not initialised",
       "history DB already initialised"},
      {SCAN_CACHE_DB, scan_cache::init_db, "scan_cache DB not initialised",
       "scan_cache DB already initialised"},
      {ALERTS_DB, alerts::init_db, "alerts DB not initialised", "alerts DB already initialised"},
  };
  // This is an ASSERT because every expectation up to the loop below relies on unset slots.
  ASSERT_EQ(HISTORY_DB.find(), nullptr) << "another test set the process-wide stores";

  const auto error_of = [](auto&& body) -> std::string {
    try {
      body();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(error_of([] { history::get_scan_history(5); }), "history DB not initialised");
  EXPECT_EQ(error_of([] { history::get_scan_timeline(5); }), "history DB not initialised");
  EXPECT_EQ(error_of([] { history::get_recent_threats(5, 5); }), "history DB not initialised");
  EXPECT_EQ(error_of([] { history::record_scan({}); }), "history DB not initialised");
  EXPECT_EQ(error_of([] { scan_cache::clear_scan_cache(); }), "scan_cache DB not initialised");
  EXPECT_EQ(error_of([] { scan_cache::get_scan_cache_stats(); }), "scan_cache DB not initialised");
  EXPECT_EQ(error_of([] { scan_cache::scan_cache_upsert("/a", 1, 1, "h", false); }),
            "scan_cache DB not initialised");
  // Unlike its neighbours, the lookup does not throw without a store: it answers as for a file
  // that is not in the cache.
  EXPECT_EQ(scan_cache::scan_cache_lookup_hash("/a", 1, 1), std::nullopt);
  EXPECT_EQ(error_of([] { alerts::get_alerts(1, 0, false); }), "alerts DB not initialised");
  EXPECT_EQ(error_of([] { alerts::ack_alert(1); }), "alerts DB not initialised");
  EXPECT_EQ(error_of([] { alerts::ack_all_alerts(); }), "alerts DB not initialised");
  EXPECT_EQ(error_of([] { alerts::unread_alerts_count(); }), "alerts DB not initialised");
  EXPECT_EQ(error_of([] { alerts::clear_alert_history(); }), "alerts DB not initialised");
  // Reports are built from stored scans, so the error is that of the history store.
  EXPECT_EQ(error_of([] { report::generate_report_html(1); }), "history DB not initialised");
  // The path is judged before the store is asked for.
  EXPECT_EQ(error_of([] { report::save_report_to_file(1, "/home/u/r.json"); }),
            "report must be saved as .html, .htm, .pdf, or .txt");
  EXPECT_EQ(error_of([] { report::save_report_to_file(1, "/home/u/r.html"); }),
            "history DB not initialised");

  HeadlessAppHandle app;  // the test process's own data folder
  ::testing::internal::CaptureStderr();
  // Without its store an alert is dropped with one line on stderr, and no event goes out. The
  // caller gets no exception.
  alerts::record_alert(app, "scan_complete", "High", "t", "m");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "alerts: DB not initialised, skipping record\n");
  EXPECT_TRUE(app.events().empty());

  // Each round first checks that its slot is still unset, which also shows that initialising the
  // stores before it did not touch it.
  for (const auto& store : stores) {
    EXPECT_EQ(error_of([&] { store.slot.get(); }), store.unset);
    store.init(app);
    EXPECT_NE(store.slot.find(), nullptr);
    EXPECT_EQ(error_of([&] { store.init(app); }), store.twice);
  }
  const auto folder = app.app_data_path();
  for (const char* file : {"history.db", "scan_cache.db", "alerts.db"}) {
    EXPECT_TRUE(std::filesystem::exists(folder / file)) << file;
  }

  // The wiring reaches the stores.
  scanner::ScanResult result;
  result.path = "/home/u/Downloads";
  result.files_scanned = 3;
  result.duration_ms = 20;
  result.threats.push_back({"/home/u/Downloads/e.com", "EICAR-Test-File", "Test",
                            std::string(64, 'a'), "hash", "Known test file"});
  const std::int64_t id = history::record_scan(result);
  EXPECT_EQ(id, 1);
  const Json listed = history::get_scan_history(10);
  ASSERT_EQ(listed.size(), 1u);
  // The threats are kept as JSON text inside the row, so the comparison covers key order and
  // spacing too.
  EXPECT_EQ(listed[0]["threats_json"],
            "[{\"path\":\"/home/u/Downloads/e.com\",\"signature_name\":\"EICAR-Test-File\","
            "\"severity\":\"Test\",\"hash\":\"" +
                std::string(64, 'a') +
                "\",\"match_type\":\"hash\",\"description\":\"Known test file\"}]");
  EXPECT_EQ(history::get_recent_threats(1, 10).size(), 1u);
  // One scan is stored, yet asking for 3 gives three entries: those without a scan are filled in,
  // not left out.
  EXPECT_EQ(history::get_scan_timeline(3).size(), 3u);
  EXPECT_NE(report::generate_report_html(id).find(" hashes</dd>"), std::string::npos);
  EXPECT_EQ(error_of([] { report::generate_report_html(99); }), "scan id 99 not found");
  report::open_report_in_window(app, id);
  EXPECT_TRUE(std::filesystem::exists(folder / "reports/scan-1.html"));
  ASSERT_EQ(app.windows().size(), 1u);

  scan_cache::scan_cache_upsert("/x/A", 10, 20, "abc", true);
  EXPECT_EQ(scan_cache::scan_cache_lookup_hash("/x/A", 10, 20), "abc");
  EXPECT_EQ(json::dump_compact(scan_cache::get_scan_cache_stats()),
            "{\"entries\":1,\"threats\":1}");
  scan_cache::clear_scan_cache();
  EXPECT_EQ(json::dump_compact(scan_cache::get_scan_cache_stats()),
            "{\"entries\":0,\"threats\":0}");

  alerts::record_alert(app, "scan_complete", "High", "t", "m", Json{{"n", 1}}, "logged");
  ASSERT_EQ(app.events_named("new-alert").size(), 1u);
  EXPECT_EQ(alerts::unread_alerts_count(), 1u);
  EXPECT_EQ(alerts::get_alerts(10, 0, true).size(), 1u);
  // The one alert is acknowledged here, so acknowledging all then changes 0 rows. Clearing still
  // removes 1, as it takes acknowledged alerts too.
  alerts::ack_alert(1);
  EXPECT_EQ(alerts::ack_all_alerts(), 0u);
  EXPECT_EQ(alerts::clear_alert_history(), 1u);
}

}  // namespace
}  // namespace korvanel::db
