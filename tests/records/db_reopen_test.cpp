// A store that could not be opened is tried again when it is next needed, but no more often than
// its spacing allows; and only a disk out of room is called full.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "records/db.h"
#include "records/history.h"
#include "support/test_support.h"
#include "util/sqlite.h"

namespace korvanel::db {
namespace {

TEST(StoreReopening, AFailedStoreIsTriedAgainOnlyOncePerSpacing) {
  struct Case {
    const char* what;
    std::chrono::milliseconds spacing;
    int tries_after_ten_uses;  // the first open included
  };
  const Case cases[] = {
      {"spacing not passed", std::chrono::hours(1), 1},
      {"no spacing", std::chrono::milliseconds(0), 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    int tries = 0;
    DatabaseSlot slot("thing DB not initialised", "thing DB already initialised", c.spacing);
    const auto open = [&]() -> std::unique_ptr<Database> {
      ++tries;
      throw Error("cannot open it now");
    };
    EXPECT_THROW(slot.open_or_retry_later(open, dir.path()), Error);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slot.find(), nullptr);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(testing::error_of([&] { slot.get(); }), "thing DB not initialised");
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(slot.unavailable(), "thing DB not initialised");
    EXPECT_EQ(tries, c.tries_after_ten_uses);
  }
}

TEST(StoreReopening, AFileThatCannotBeOpenedIsNoFullDiskWhileTheFolderHasRoom) {
  testing::TempDir dir;
  try {
    sqlite::Connection::open(dir / "missing" / "thing.db");
    FAIL() << "a store opened in a folder that is not there";
  } catch (const sqlite::Error& e) {
    ASSERT_EQ(e.code() & 0xff, SQLITE_CANTOPEN) << e.what();
    EXPECT_FALSE(is_out_of_room(e, dir.path()));
    EXPECT_FALSE(is_out_of_room(e, dir / "missing"));
  }
  // Nor when a slot tells why the store is closed.
  std::filesystem::create_directories(dir / "data");
  DatabaseSlot slot("thing DB not initialised", "thing DB already initialised");
  EXPECT_THROW(slot.open_or_retry_later(
                   [&] { return open_store(dir / "data/missing/thing.db", history::HISTORY_MIGRATIONS); },
                   dir / "data"),
               Error);
  EXPECT_EQ(slot.unavailable(), "thing DB not initialised");
}

}  // namespace
}  // namespace korvanel::db
