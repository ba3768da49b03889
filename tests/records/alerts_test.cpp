/*
 * Runs the alert store against a database of its own with a clock the tests move, and checks it
 * through its lists, counts and the events the app handle captures. Recording is followed from the
 * stored row to the announcement, including a failed insert, listeners that throw or call back
 * into the store, and several threads at once. The expected ids rely on a fresh table numbering
 * from 1 in insertion order.
 */
#include "records/alerts.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store_fixture.h"

namespace korvanel::alerts {
namespace {

using korvanel::testing::error_of;

// The clock's starting time in Unix milliseconds. The payload text in the first test spells out
// the same number, so the two change together.
constexpr std::int64_t kNow = 1'772'884'800'000;

class AlertsTest : public ::testing::Test {
 protected:
  AlertsTest() : file_(ALERTS_MIGRATIONS, kNow), store_(*file_.db, file_.clock) {}

  // On a fresh table, row i gets id i + 1 and time kNow + i + 1. The clock moves before each
  // insert so that no two rows tie on time.
  void add(int count) {
    file_.sql("BEGIN");
    for (int i = 0; i < count; ++i) {
      file_.clock.advance_ms(1);
      store_.insert("realtime_threat", "High", "t" + std::to_string(i), "m", std::nullopt,
                    std::nullopt);
    }
    file_.sql("COMMIT");
  }

  std::vector<std::int64_t> ids(const std::vector<Alert>& list) {
    std::vector<std::int64_t> out;
    for (const auto& a : list) out.push_back(a.id);
    return out;
  }

  // store_ and app_ are built from file_, so it has to be declared first.
  testing::StoreFile file_;
  AlertStore store_;
  HeadlessAppHandle app_{file_.dir.path()};
};

TEST_F(AlertsTest, RecordStoresThenAnnouncesTheStoredAlert) {
  store_.record(app_, "scan_complete", "High", "Threats found", "2 threats", std::nullopt,
                std::nullopt);
  file_.clock.advance_ms(1);
  Json metadata = Json::object();
  metadata["path"] = "/home/u/a.exe";
  metadata["pid"] = 42;
  store_.record(app_, "realtime_threat", "Critical", "Blocked", "msg", metadata,
                std::string("quarantined"));

  const auto events = app_.events_named("new-alert");
  ASSERT_EQ(events.size(), 2u);
  // Comparing the whole text fixes the key order and requires absent values to be written as null
  // rather than left out. The clock has not moved yet, so occurred_at is kNow.
  EXPECT_EQ(json::dump_compact(events[0].payload),
            "{\"id\":1,\"occurred_at\":1772884800000,\"kind\":\"scan_complete\","
            "\"severity\":\"High\",\"title\":\"Threats found\",\"message\":\"2 threats\","
            "\"metadata_json\":null,\"acknowledged_at\":null,\"auto_action_taken\":null}");
  EXPECT_EQ(events[1].payload["id"], 2);
  EXPECT_EQ(events[1].payload["metadata_json"], "{\"path\":\"/home/u/a.exe\",\"pid\":42}");
  EXPECT_EQ(events[1].payload["auto_action_taken"], "quarantined");

  // The payload is the row as the list reads it back.
  const auto listed = store_.list(10, 0, false);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].serialize(), events[1].payload);
  EXPECT_EQ(listed[1].serialize(), events[0].payload);
}

TEST_F(AlertsTest, JsonNullMetadataStoresNull) {
  // The optional is filled here, with a JSON null; it must end up as SQL NULL and not as the text
  // "null".
  store_.insert("k", "s", "t", "m", Json(nullptr), std::nullopt);
  EXPECT_EQ(store_.list(1, 0, false)[0].metadata_json, std::nullopt);
}

TEST_F(AlertsTest, FailedInsertIsLoggedAndNotAnnounced) {
  file_.sql("DROP TABLE alerts");
  ::testing::internal::CaptureStderr();
  store_.record(app_, "k", "s", "t", "m", std::nullopt, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "alerts: insert failed: no such table: alerts\n");
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(AlertsTest, AFailingListenerDoesNotUndoTheRecord) {
  app_.listen("new-alert", [](const Json&) { throw std::runtime_error("listener broke"); });
  store_.record(app_, "k", "s", "t", "m", std::nullopt, std::nullopt);
  EXPECT_EQ(store_.unread_count(), 1u);
}

TEST_F(AlertsTest, AnnouncesOnlyAfterTheStoreIsUnlocked) {
  // A listener that reads the store while being told would wait forever on a held lock.
  std::uint32_t seen_unread = 0;
  // The value is checked as soon as record returns, so the listener has to run within that call
  // and already see the new row.
  app_.listen("new-alert", [&](const Json&) { seen_unread = store_.unread_count(); });
  store_.record(app_, "k", "s", "t", "m", std::nullopt, std::nullopt);
  EXPECT_EQ(seen_unread, 1u);
}

TEST_F(AlertsTest, ConcurrentRecordersEachGetTheirOwnRow) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        store_.record(app_, "realtime_threat", "High", "t", "m", std::nullopt, std::nullopt);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::int64_t> ids;
  for (const auto& event : app_.events_named("new-alert"))
    ids.insert(event.payload["id"].get<std::int64_t>());
  // A set drops repeats, so 4 * 50 = 200 distinct ids mean that no two events carried the same
  // row.
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(store_.unread_count(), std::uint32_t{kThreads * kEach});
}

TEST_F(AlertsTest, ListClampsTheLimitAndUsesTheOffset) {
  add(502);
  struct Case {
    std::uint32_t limit;
    std::uint32_t offset;
    std::size_t size;
  };
  // A limit of 0 is raised to 1 and 600 is cut to 500; offset 500 leaves 2 of the 502 rows. The
  // last offset does not fit a signed 32-bit integer: wrapped to a negative number, SQLite would
  // take it as 0 and return 10 rows.
  const Case cases[] = {{0, 0, 1},    {1, 0, 1},    {600, 0, 500},          {500, 0, 500},
                        {10, 500, 2}, {10, 502, 0}, {10, 4'000'000'000u, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(store_.list(c.limit, c.offset, false).size(), c.size) << c.limit << "/" << c.offset;
  }
  EXPECT_EQ(ids(store_.list(3, 1, false)), (std::vector<std::int64_t>{501, 500, 499}));
}

TEST_F(AlertsTest, UnreadOnlyListsUnacknowledgedNewestFirst) {
  add(4);
  store_.acknowledge(3);
  EXPECT_EQ(ids(store_.list(10, 0, true)), (std::vector<std::int64_t>{4, 2, 1}));
  EXPECT_EQ(ids(store_.list(10, 0, false)), (std::vector<std::int64_t>{4, 3, 2, 1}));
  // The partial index serves exactly this query.
  auto conn = file_.db->lock();
  // conn keeps the database locked until the test ends, so the store's own calls have to come
  // before this point.
  auto plan =
      conn->prepare("EXPLAIN QUERY PLAN SELECT id FROM alerts WHERE acknowledged_at IS NULL");
  std::string detail;
  while (plan.step()) detail += plan.column_text(3);
  EXPECT_NE(detail.find("idx_alerts_unack"), std::string::npos) << detail;
}

TEST_F(AlertsTest, AcknowledgingStampsOnceAndKeepsTheFirstTime) {
  add(3);
  const std::int64_t recorded = store_.list(1, 2, false)[0].occurred_at;
  file_.clock.set_unix_ms(kNow + 60'000);
  store_.acknowledge(1);
  file_.clock.set_unix_ms(kNow + 120'000);
  store_.acknowledge(1);   // already read: unchanged
  store_.acknowledge(99);  // unknown: no error

  const Alert first = store_.list(1, 2, false)[0];
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.acknowledged_at, kNow + 60'000);
  EXPECT_EQ(first.occurred_at, recorded);
  EXPECT_EQ(store_.unread_count(), 2u);

  EXPECT_EQ(store_.acknowledge_all(), 2u);
  EXPECT_EQ(store_.acknowledge_all(), 0u);
  EXPECT_EQ(store_.unread_count(), 0u);
  // The clock stood at kNow + 120'000 during acknowledge_all, so a stamp it had overwritten would
  // show here.
  EXPECT_EQ(store_.list(1, 2, false)[0].acknowledged_at, kNow + 60'000);
}

TEST_F(AlertsTest, ClearAnswersTheCountAndNumberingRestarts) {
  EXPECT_EQ(store_.clear(), 0u);
  EXPECT_EQ(store_.unread_count(), 0u);
  EXPECT_TRUE(store_.list(5, 0, false).empty());
  add(3);
  EXPECT_EQ(store_.clear(), 3u);
  // The id is 1 again and not 4, so an id is unique only until the next clear.
  EXPECT_EQ(store_.insert("k", "s", "t", "m", std::nullopt, std::nullopt).id, 1);
}

TEST_F(AlertsTest, RowReaderRefusesOtherTypes) {
  struct Case {
    const char* row;
    const char* error;
  };
  // SQLite keeps text that is not a number as text even in an integer column, and a blob as a
  // blob, so these rows can be stored and the refusal has to come from reading them.
  const Case cases[] = {
      {"(1, 'soon', 'k', 's', 't', 'm', NULL, NULL, NULL)",
       "Invalid column type Text at index: 1, name: occurred_at"},
      {"(1, 5, 'k', 's', 't', 'm', NULL, 'yesterday', NULL)",
       "Invalid column type Text at index: 7, name: acknowledged_at"},
      {"(1, 5, 'k', 's', 't', 'm', x'00', NULL, NULL)",
       "Invalid column type Blob at index: 6, name: metadata_json"},
  };
  for (const auto& c : cases) {
    file_.sql("DELETE FROM alerts");
    file_.sql(std::string("INSERT INTO alerts VALUES ") + c.row);
    EXPECT_EQ(error_of([&] { store_.list(10, 0, false); }), c.error) << c.row;
  }
}

}  // namespace
}  // namespace korvanel::alerts
