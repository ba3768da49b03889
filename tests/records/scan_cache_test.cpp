/*
 * Checks a SQLite-backed cache that maps a file's path text, modification time and size to its
 * last scan result. Most tests get a fresh store file and a hand-driven clock from the fixture,
 * write through upsert or upsert_all, and read back through lookup, lookup_hash or stats. Where
 * the store's own calls can't produce or show a state, such as a damaged table or a refused
 * insert, raw SQL goes through the same database. The last test opens its own database, because it
 * holds the writing connection while a second thread reads.
 */
#include "records/scan_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "store_fixture.h"

namespace korvanel::scan_cache {
namespace {

// Milliseconds: after advance_ms(5'000) a row's last_scanned is exactly kNow + 5'000.
constexpr std::int64_t kNow = 1'772'884'800'000;
// The parentheses matter: braces would choose the initializer-list constructor and give a
// two-character string instead of 64 letters.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

class ScanCacheTest : public ::testing::Test {
 protected:
  ScanCacheTest() : file_(SCAN_CACHE_MIGRATIONS, kNow), store_(*file_.db, file_.clock) {}

  // Must stay declared before store_, which is constructed from its database and clock; members
  // are built in this order and destroyed in reverse.
  testing::StoreFile file_;
  ScanCacheStore store_;
};

TEST_F(ScanCacheTest, LookupFindsOnlyTheExactPathTimeAndSize) {
  // The time is in nanoseconds and above 2^53, so a trip through a double would lose the
  // one-nanosecond difference that the third case relies on.
  store_.upsert("/home/u/File.EXE", 1'700'000'000'123'456'789, 4096, kHashA, false);

  struct Case {
    const char* path;
    std::int64_t mtime;
    std::int64_t size;
    bool found;
  };
  const Case cases[] = {
      {"/home/u/File.EXE", 1'700'000'000'123'456'789, 4096, true},
      {"/home/u/file.exe", 1'700'000'000'123'456'789, 4096, false},  // names are case-sensitive
      {"/home/u/File.EXE", 1'700'000'000'123'456'790, 4096, false},
      {"/home/u/File.EXE", 1'700'000'000'123'456'789, 4095, false},
      {"/home/u/./File.EXE", 1'700'000'000'123'456'789, 4096, false},  // never canonicalised
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_.lookup_hash(c.path, c.mtime, c.size).has_value(), c.found) << c.path;
  }
  EXPECT_EQ(store_.lookup_hash("/home/u/File.EXE", 1'700'000'000'123'456'789, 4096), kHashA);
}

TEST_F(ScanCacheTest, FilesDifferingOnlyInCaseKeepTheirOwnRows) {
  store_.upsert("/d/Report.pdf", 1, 10, kHashA, true);
  store_.upsert("/d/report.pdf", 2, 20, kHashB, false);
  EXPECT_EQ(store_.lookup_hash("/d/Report.pdf", 1, 10), kHashA);
  EXPECT_EQ(store_.lookup_hash("/d/report.pdf", 2, 20), kHashB);
  // Two entries prove that the second write added a row instead of replacing the first.
  EXPECT_EQ(store_.stats().entries, 2);
}

TEST_F(ScanCacheTest, LookupTellsWhetherTheRowRecordedAThreat) {
  store_.upsert("/d/bad", 1, 10, kHashA, true);
  store_.upsert("/d/good", 1, 10, kHashB, false);
  // Stops the test here on a miss, before the next lines dereference an empty optional.
  ASSERT_TRUE(store_.lookup("/d/bad", 1, 10));
  EXPECT_TRUE(store_.lookup("/d/bad", 1, 10)->was_threat);
  EXPECT_EQ(store_.lookup("/d/bad", 1, 10)->hash, kHashA);
  EXPECT_FALSE(store_.lookup("/d/good", 1, 10)->was_threat);
  EXPECT_EQ(store_.lookup("/d/good", 2, 10), std::nullopt);
}

// A threat's row keeps the hits its scan reported; a row written without them (a clean one, or
// one of a store made before they were kept) holds none, and a later write replaces them.
TEST_F(ScanCacheTest, AThreatRowKeepsItsHitsUntilItIsReplaced) {
  const std::string hits = R"([{"path":"/d/bad","signature_name":"X"}])";
  store_.upsert("/d/bad", 1, 10, kHashA, true, "sigs", "rules", hits);
  EXPECT_EQ(store_.lookup("/d/bad", 1, 10)->hits, hits);
  // The same key and hash again but no hits argument: the old hits must go, not linger from the
  // earlier write.
  store_.upsert("/d/bad", 1, 10, kHashA, true, "sigs", "rules");
  EXPECT_EQ(store_.lookup("/d/bad", 1, 10)->hits, std::nullopt);
  store_.upsert_all(std::vector<CacheWrite>{{"/d/bad", 2, 10, kHashA, true, "s", "r", hits}});
  EXPECT_EQ(store_.lookup("/d/bad", 2, 10)->hits, hits);

  // A store of the schema before hits were kept: its rows come through the migration with none.
  testing::StoreFile older(SCAN_CACHE_MIGRATIONS.first(2), kNow);
  // Written by hand because this table was built with just the first two migrations, so the insert
  // names the columns that exist at that point.
  older.sql(
      "INSERT INTO scan_cache (path, mtime_ns, size, hash, last_scanned, was_threat, "
      "signatures_id, rules_id) VALUES ('/d/old', 1, 10, '" +
      kHashA + "', 0, 1, 's', 'r')");
  const std::filesystem::path file = older.dir / "store.db";
  // Closes the old database before the same file is opened again with the full migration list,
  // which then has the remaining steps to run.
  older.db.reset();
  const auto migrated = db::open_store(file, SCAN_CACHE_MIGRATIONS);
  ScanCacheStore store(*migrated, file_.clock);
  ASSERT_TRUE(store.lookup("/d/old", 1, 10));
  EXPECT_TRUE(store.lookup("/d/old", 1, 10)->was_threat);
  EXPECT_EQ(store.lookup("/d/old", 1, 10)->hits, std::nullopt);
}

TEST_F(ScanCacheTest, UpsertReplacesEveryColumnOfTheRow) {
  store_.upsert("/d/a", 1, 10, kHashA, true);
  // Moves the clock between the writes, so a last_scanned left over from the first one would show.
  file_.clock.advance_ms(5'000);
  store_.upsert("/d/a", 2, 20, kHashB, false);

  auto conn = file_.db->lock();
  auto row = conn->prepare(
      "SELECT path, mtime_ns, size, hash, last_scanned, was_threat "
      "FROM scan_cache");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_text(0), "/d/a");
  EXPECT_EQ(row.column_int64(1), 2);
  EXPECT_EQ(row.column_int64(2), 20);
  EXPECT_EQ(row.column_text(3), kHashB);
  EXPECT_EQ(row.column_int64(4), kNow + 5'000);
  EXPECT_EQ(row.column_int64(5), 0);
  // The SELECT has no WHERE, so a second row here would mean that the new time and size had been
  // added beside the old row.
  EXPECT_FALSE(row.step());
}

TEST_F(ScanCacheTest, KeyIsThePathTextWithInvalidBytesReplaced) {
  const std::filesystem::path odd(std::string("/d/bad\xFF.bin"));
  // The byte FF can't occur in UTF-8 and becomes U+FFFD, whose encoding is EF BF BD. The lookup
  // below passes the raw path, so reads must derive the same key as writes.
  EXPECT_EQ(scan_cache_key(odd), "/d/bad\xEF\xBF\xBD.bin");
  store_.upsert(odd, 1, 1, kHashA, false);
  EXPECT_EQ(store_.lookup_hash(odd, 1, 1), kHashA);
}

TEST_F(ScanCacheTest, StatsCountRowsAndThreatsAndClearEmptiesThem) {
  // Comparing the JSON text fixes the field names and their order too, and an empty table must
  // report 0 threats, not null.
  EXPECT_EQ(json::dump_compact(store_.stats().to_json()), "{\"entries\":0,\"threats\":0}");
  store_.upsert("/a", 1, 1, kHashA, true);
  store_.upsert("/b", 1, 1, kHashA, false);
  store_.upsert("/c", 1, 1, kHashA, true);
  EXPECT_EQ(json::dump_compact(store_.stats().to_json()), "{\"entries\":3,\"threats\":2}");
  store_.clear();
  EXPECT_EQ(json::dump_compact(store_.stats().to_json()), "{\"entries\":0,\"threats\":0}");
}

TEST_F(ScanCacheTest, ABrokenCacheAnswersNothingInsteadOfFailing) {
  store_.upsert("/a", 1, 1, kHashA, false);
  // x'00' is a blob literal, so the row still matches the key but its hash has the wrong type.
  file_.sql("UPDATE scan_cache SET hash = x'00'");  // not a text any more
  EXPECT_EQ(store_.lookup_hash("/a", 1, 1), std::nullopt);
  file_.sql("DROP TABLE scan_cache");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(store_.lookup_hash("/a", 1, 1), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // and says nothing
  // Reads turn a failure into a miss, but a write that can't be stored must still be reported to
  // its caller.
  EXPECT_THROW(store_.upsert("/a", 1, 1, kHashA, false), sqlite::Error);
}

TEST_F(ScanCacheTest, RowsWrittenTogetherAreAllWrittenOrNoneOfThem) {
  const std::vector<CacheWrite> rows = {{"/a", 1, 10, kHashA, false},
                                        {"/b", 2, 20, kHashB, true},
                                        {"/a", 3, 30, kHashB, false}};  // the later row wins
  store_.upsert_all(rows);
  EXPECT_EQ(store_.lookup_hash("/a", 3, 30), kHashB);
  EXPECT_EQ(store_.lookup_hash("/a", 1, 10), std::nullopt);
  EXPECT_TRUE(store_.lookup("/b", 2, 20)->was_threat);

  // RAISE(ABORT) undoes just the statement that hit it and leaves an open transaction alive. The
  // row for /c, inserted before the refused one, therefore disappears only if upsert_all rolls the
  // whole batch back.
  file_.sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON scan_cache WHEN NEW.path = '/refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::vector<CacheWrite> broken = {{"/c", 1, 1, kHashA, false},
                                          {"/refused", 1, 1, kHashA, false}};
  EXPECT_THROW(store_.upsert_all(broken), sqlite::Error);
  EXPECT_EQ(store_.lookup_hash("/c", 1, 1), std::nullopt);
  // Still /a and /b from the first batch.
  EXPECT_EQ(store_.stats().entries, 2);
}

TEST(ScanCacheReader, LookupsGoOnWhileAWriteTransactionIsOpen) {
  testing::TempDir dir;
  const auto db = db::open_store(dir / "scan_cache.db", SCAN_CACHE_MIGRATIONS, 2);
  ScanCacheStore store(*db);
  store.upsert("/a", 1, 1, kHashA, false);

  // A long write holds the writing connection: a lookup must neither wait for it nor see it.
  std::optional<db::Database::Lock> writing(db->lock());
  (*writing)->execute_batch("BEGIN");
  (*writing)->execute_batch("UPDATE scan_cache SET hash = '" + kHashB + "'");
  auto lookup = std::async(std::launch::async, [&] { return store.lookup_hash("/a", 1, 1); });
  // The time limit turns a blocked lookup into a failed assertion instead of a test that hangs.
  const bool answered = lookup.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  (*writing)->execute_batch("COMMIT");
  // Release the connection before the assertion can return: the future from std::async waits for
  // its thread when destroyed, and it is destroyed before writing, so a lookup stuck on the lock
  // would never end.
  writing.reset();
  ASSERT_TRUE(answered);
  // The lookup was done before the COMMIT, so it has to return the value from before the open
  // transaction.
  EXPECT_EQ(lookup.get(), kHashA);
  EXPECT_EQ(store.lookup_hash("/a", 1, 1), kHashB);  // committed, so seen
}

}  // namespace
}  // namespace korvanel::scan_cache
