/*
 * Runs the SQLite wrapper against real database files, checking values, error texts and row
 * counts. The fixture's tests share one shape: write through a connection to a new table `t`, then
 * read back through a second statement. Inner blocks matter, since leaving one hands a cached
 * statement back or ends a transaction before the next check.
 */
#include "util/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/test_support.h"

namespace korvanel::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  SqliteTest() : db_(Connection::open(dir_ / "test.db")) {
    db_.execute_batch("CREATE TABLE t (i INTEGER, s TEXT, f REAL, b BLOB)");
  }

  // Declared before `db_`, whose initializer uses it; members are destroyed in reverse, so the
  // connection goes first.
  testing::TempDir dir_;
  Connection db_;
};

TEST_F(SqliteTest, BindsByNumberAndReadsColumnsBack) {
  {
    // The numbers run against the column order, so binding by position of appearance would put the
    // text into `i`.
    auto insert = db_.prepare_cached("INSERT INTO t (i, s) VALUES (?2, ?1)");
    insert->bind(1, std::string_view("caf\xC3\xA9 \"x\""));
    // Too large for 32 bits, so a narrowed bind or read would show.
    insert->bind(2, std::int64_t{-9'000'000'000});
    insert->run();
  }
  EXPECT_EQ(db_.changes(), 1);
  EXPECT_EQ(db_.last_insert_rowid(), 1);

  auto query = db_.prepare("SELECT i, s, b FROM t");
  ASSERT_TRUE(query.step());
  EXPECT_EQ(query.column_int64(0), -9'000'000'000);
  EXPECT_EQ(query.column_text(1), "caf\xC3\xA9 \"x\"");
  EXPECT_EQ(query.column_optional_text(2), std::nullopt);
  EXPECT_FALSE(query.step());
}

TEST_F(SqliteTest, StrictReadsRefuseOtherStorageClasses) {
  // The TEXT column keeps '12' as text, which SQLite's own integer read would turn into 12.
  db_.execute_batch("INSERT INTO t VALUES (NULL, '12', 1.5, x'00')");
  auto query = db_.prepare("SELECT i, s, f, b FROM t");
  ASSERT_TRUE(query.step());

  struct Case {
    int column;
    bool text;
    std::string_view message;
  };
  const Case cases[] = {
      {0, false, "Invalid column type Null at index: 0, name: i"},
      {1, false, "Invalid column type Text at index: 1, name: s"},  // no silent conversion
      {2, true, "Invalid column type Real at index: 2, name: f"},
      {3, true, "Invalid column type Blob at index: 3, name: b"},
  };
  for (const auto& c : cases) {
    try {
      if (c.text) {
        query.column_text(c.column);
      } else {
        query.column_int64(c.column);
      }
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << "column " << c.column << " was read";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The optional read lets NULL through and nothing else: text is still refused.
  EXPECT_EQ(query.column_optional_int64(0), std::nullopt);
  EXPECT_THROW(query.column_optional_int64(1), Error);
}

TEST_F(SqliteTest, ErrorsCarrySqlitesOwnMessage) {
  try {
    db_.prepare("SELEC 1");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "near \"SELEC\": syntax error");
    EXPECT_EQ(e.code(), SQLITE_ERROR);
  }
  try {
    db_.execute_batch("INSERT INTO missing VALUES (1)");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no such table: missing");
  }
  db_.execute_batch("CREATE TABLE u (k INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  auto insert = db_.prepare("INSERT INTO u (v) VALUES (?1)");
  // The statement compiles and takes the NULL; the constraint is only checked when it runs.
  insert.bind_null(1);
  try {
    insert.run();
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "NOT NULL constraint failed: u.v");
  }
}

TEST_F(SqliteTest, CacheReusesStatementsAndKeepsOnlyTheNewest) {
  for (int round = 0; round < 3; ++round) {
    auto s = db_.prepare_cached("SELECT 1");
    ASSERT_TRUE(s->step());
  }
  EXPECT_EQ(db_.cached_statements(), 1u);

  // Each text is distinct, so the loop offers four more statements than the cache holds.
  for (std::size_t i = 0; i < Connection::kCacheCapacity + 4; ++i) {
    auto s = db_.prepare_cached("SELECT " + std::to_string(i));
    s->run();
  }
  EXPECT_EQ(db_.cached_statements(), Connection::kCacheCapacity);

  // A statement given back mid-read comes out of the cache reset, with its bindings cleared.
  {
    db_.execute_batch("INSERT INTO t (i) VALUES (1), (2)");
    auto s = db_.prepare_cached("SELECT i FROM t WHERE i >= ?1 ORDER BY i");
    s->bind(1, std::int64_t{1});
    ASSERT_TRUE(s->step());
  }
  // The same text finds the statement left on row 1. Without the reset the next step would give
  // row 2; with ?1 still 1 it would give row 1 again.
  auto again = db_.prepare_cached("SELECT i FROM t WHERE i >= ?1 ORDER BY i");
  EXPECT_FALSE(again->step());  // ?1 is NULL again, so nothing matches
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    Transaction tx(db_);
    db_.execute_batch("INSERT INTO t (i) VALUES (1)");
  }
  EXPECT_EQ(db_.query_int64("SELECT COUNT(*) FROM t"), 0);
  {
    Transaction tx(db_);
    db_.execute_batch("INSERT INTO t (i) VALUES (1)");
    tx.commit();
  }
  EXPECT_EQ(db_.query_int64("SELECT COUNT(*) FROM t"), 1);
}

TEST(SqliteOpen, ReportsOpenFailuresAndKeepsPlainNamesPlain) {
  testing::TempDir dir;
  try {
    Connection::open(dir / "missing-folder/x.db");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
  // The explicit length keeps the bytes after the NUL; a C string would end there and name the
  // file `a`.
  EXPECT_THROW(Connection::open(std::string("a\0b.db", 6)), Error);

  // A relative name that looks like a URI opens as a file of that name.
  const auto cwd = std::filesystem::current_path();
  // The name must stay relative to begin with `file:`; read as a URI it would create `odd.db`
  // instead.
  std::filesystem::current_path(dir.path());
  {
    Connection db = Connection::open("file:odd.db");
    // SQLite creates the file on disk only once something is written.
    db.execute_batch("CREATE TABLE x (a)");
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(dir / "file:odd.db"));
}

}  // namespace
}  // namespace korvanel::sqlite
