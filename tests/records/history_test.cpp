/*
 * Checks the scan history store: how scans are recorded and read back, how older rows gain an
 * origin when the database is migrated, and how rows are turned into a daily timeline or a ranked
 * list of recent threats. The fixture tests open a new store under a clock set by hand, fill the
 * scans table through record() or a direct insert, and read it through the store's queries.
 * record() stamps rows with the clock's time, so a test that depends on newest-first order moves
 * the clock between calls. The migration, date and threat-list tests need an older schema or no
 * store, so they stand outside the fixture.
 */
#include "records/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "store_fixture.h"

namespace korvanel::history {
namespace {

using korvanel::testing::error_of;

// Both are in milliseconds, the unit of the stored times: 24 * 3,600,000 = 86,400,000.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHour = 3'600'000;
// 2026-03-07 12:00:00 UTC.
constexpr std::int64_t kNow = 1'772'884'800'000;
// Midnight UTC of the same day, kNow less 12 * 3,600,000 = 43,200,000. The timeline test puts rows
// on it and one millisecond before it.
constexpr std::int64_t kTodayStart = 1'772'841'600'000;

// gtest builds a new fixture object for each test, so each starts with an empty, fully migrated
// table whose ids begin at 1, and with the clock at kNow.
class HistoryTest : public ::testing::Test {
 protected:
  HistoryTest() : file_(HISTORY_MIGRATIONS, kNow), store_(*file_.db, file_.clock) {}

  // A row with the given finish time and counts, straight into the table.
  void add_row(std::int64_t finished_at, std::int64_t threats, std::int64_t files,
               const std::string& threats_json = "[]") {
    // Goes past record(), so a test can choose finish times, negative counts or broken threat
    // lists. Columns not named in the insert take the table's defaults; the timeline tests rely on
    // such rows counting as scans.
    auto conn = file_.db->lock();
    // ?1 fills both start and finish. ?3 stands before ?2 in the list, so the files count reaches
    // files_scanned although it is bound after the threats count.
    auto insert = conn->prepare(
        "INSERT INTO scans (started_at, finished_at, root_path, files_scanned, threats_found, "
        "duration_ms, threats_json) VALUES (?1, ?1, 'r', ?3, ?2, 0, ?4)");
    insert.bind(1, finished_at);
    insert.bind(2, threats);
    insert.bind(3, files);
    insert.bind(4, threats_json);
    insert.run();
  }

  // Declared before store_, which is built from its database and clock; destruction runs in
  // reverse, so the store goes first.
  testing::StoreFile file_;
  HistoryStore store_;
};

TEST_F(HistoryTest, RecordStampsFinishAndStartFromTheDuration) {
  EXPECT_EQ(store_.record("/home/u", "[]", 0, 12, 1500), 1);
  // Without this step both rows would finish at the same millisecond, and newest first would not
  // decide their order.
  file_.clock.advance_ms(10);
  // The last three arguments are unreadable files, files too large and unreadable folders. Their
  // values differ, so a swapped pair of columns would show in the checks below.
  EXPECT_EQ(store_.record("/home/v", "[{}]", 1, 3, 0, false, 2, 5, 4), 2);

  const auto rows = store_.scan_history(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].root_path, "/home/v");  // newest first
  const ScanRecord& first = rows[1];
  EXPECT_EQ(first.finished_at, kNow);
  // The start is not passed in but derived: 1,772,884,800,000 - 1,500 = 1,772,884,798,500, as in
  // the JSON text below.
  EXPECT_EQ(first.started_at, kNow - 1500);
  EXPECT_EQ(first.duration_ms, 1500);
  EXPECT_EQ(first.files_scanned, 12);
  EXPECT_EQ(first.threats_found, 0);
  EXPECT_EQ(first.threats_json, "[]");
  // Comparing the whole text pins the names and order of the keys too. threats_json stays a string
  // and is not unfolded into an array.
  EXPECT_EQ(
      json::dump_compact(first.to_json()),
      "{\"id\":1,\"started_at\":1772884798500,\"finished_at\":1772884800000,"
      "\"root_path\":\"/home/u\",\"files_scanned\":12,\"threats_found\":0,"
      "\"duration_ms\":1500,\"threats_json\":\"[]\",\"cancelled\":false,\"files_unreadable\":0,"
      "\"files_too_large\":0,\"folders_unreadable\":0,\"origin\":\"scan\","
      "\"files_not_fully_scanned\":0,\"files_left_out\":[]}");
  EXPECT_EQ(rows[0].files_unreadable, 2);
  EXPECT_EQ(rows[0].files_too_large, 5);
  EXPECT_EQ(rows[0].folders_unreadable, 4);
  EXPECT_EQ(store_.find(2)->folders_unreadable, 4);
}

TEST_F(HistoryTest, ACancelledScanIsStoredAndReadAsCancelled) {
  store_.record("/home/u", "[]", 0, 146, 4900, true);
  file_.clock.advance_ms(10);
  store_.record("/home/v", "[]", 0, 12, 10);
  const ScanRecord cancelled = *store_.find(1);
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(store_.find(2)->cancelled);
  // The list and the single lookup must agree on the flag. The cancelled scan is the older of the
  // two, hence index 1.
  EXPECT_TRUE(store_.scan_history(2)[1].cancelled);
  const std::string text = json::dump_compact(cancelled.to_json());
  EXPECT_NE(text.find(R"("threats_json":"[]","cancelled":true,)"), std::string::npos) << text;
}

TEST_F(HistoryTest, RecordNeverOverflowsOnHugeDurationsOrAClockBefore1970) {
  // record() takes unsigned values but the row holds signed 64-bit ones, so 2^64 - 1 is cut to
  // 2^63 - 1. The start, kNow - (2^63 - 1), still fits because kNow is positive.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  store_.record("/big", "[]", huge, huge, huge);
  // A clock before 1970 is stored as 0, so this row finishes at 0 and starts at 0 - 7 = -7. That
  // also makes it the older row, at index 1.
  file_.clock.set_unix_ms(-5'000);
  store_.record("/early", "[]", 0, 0, 7);

  const auto rows = store_.scan_history(2);
  ASSERT_EQ(rows.size(), 2u);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(rows[0].duration_ms, kMax);
  EXPECT_EQ(rows[0].started_at, kNow - kMax);
  EXPECT_EQ(rows[0].files_scanned, kMax);
  EXPECT_EQ(rows[1].finished_at, 0);
  EXPECT_EQ(rows[1].started_at, -7);
}

TEST_F(HistoryTest, HistoryUsesTheLimitUnchanged) {
  // Each row is an hour older than the one inserted before it, so sorting by descending id instead
  // of finish time would fail the check below.
  for (int i = 0; i < 5; ++i) add_row(kNow - i * kHour, 0, i);
  // Here 0 means no rows, whereas recent_threats raises a limit of 0 to 1.
  EXPECT_TRUE(store_.scan_history(0).empty());
  const auto all = store_.scan_history(1000);
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_GT(all[i - 1].finished_at, all[i].finished_at);
  }
  EXPECT_EQ(store_.scan_history(2).size(), 2u);
}

TEST_F(HistoryTest, HistoryFailsWholeOnARowOfTheWrongType) {
  add_row(kNow, 0, 1);
  // With no column list, SQLite wants a value for each column in table order, so a migration that
  // adds a column must extend this row. 'many' stands at zero-based index 4, and SQLite keeps text
  // that is not a number as text.
  file_.sql(
      "INSERT INTO scans VALUES (NULL, 0, 1, 'r', 'many', 0, 0, '[]', 0, 0, 0, 0, 'scan', 0, "
      "'[]')");
  // The newer row reads well, yet no partial list is returned.
  EXPECT_EQ(error_of([&] { store_.scan_history(10); }),
            "Invalid column type Text at index: 4, name: files_scanned");
}

TEST_F(HistoryTest, HistoryFailsWholeOnARowOfAnUnknownOrigin) {
  add_row(kNow, 0, 1);
  // Written by SQL because record() takes an Origin and not free text.
  file_.sql("UPDATE scans SET origin = 'later'");
  EXPECT_EQ(error_of([&] { store_.scan_history(10); }), "unknown scan origin \"later\"");
}

TEST_F(HistoryTest, RowsKeepTheirOriginAndTheHistoryListsOneOriginWhenAsked) {
  store_.record("/home/u/Downloads", R"([{"path":"/home/u/Downloads/a"}])", 1, 1, 3, false, 0, 0,
                0, Origin::Realtime);
  file_.clock.advance_ms(10);
  store_.record("/home/u", "[]", 0, 40, 900);
  file_.clock.advance_ms(10);
  store_.record("/home/u/Downloads", R"([{"path":"/home/u/Downloads/b"}])", 1, 1, 2, false, 0,
                0, 0, Origin::Realtime);

  const auto all = store_.scan_history(10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].origin, Origin::Realtime);
  EXPECT_EQ(all[1].origin, Origin::Scan);
  const auto scans = store_.scan_history(10, Origin::Scan);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].root_path, "/home/u");
  // Rows 1 and 3 are realtime; the limit of 1 keeps the newer.
  EXPECT_EQ(store_.scan_history(1, Origin::Realtime).at(0).id, 3);
  EXPECT_EQ(store_.find(1)->origin, Origin::Realtime);
  const std::string text = json::dump_compact(store_.find(1)->to_json());
  EXPECT_NE(text.find(R"("origin":"realtime")"), std::string::npos) << text;
}

TEST(HistoryMigration, RowsStoredBeforeTheOriginMarkAreReadByTheirShape) {
  // The store as the last version without the mark left it.
  const auto before = HISTORY_MIGRATIONS.first(6);
  // Guards the slice above: if the migrations were renumbered, the test would otherwise start from
  // a different schema unnoticed.
  ASSERT_EQ(before.back().version, 6u);
  testing::TempDir dir;
  const auto file = dir / "history.db";
  struct Case {
    const char* name;
    const char* root;
    std::int64_t files, threats, cancelled, unreadable;
    const char* threats_json;
    Origin expected;
  };
  // The origin is worked out from the row alone. Realtime needs one file scanned, one threat, no
  // cancel, nothing unread, and a readable list whose path lies below the root. The first two
  // cases meet this and the others each break a condition. "/home/u/Down" is a prefix of
  // "/home/u/Downloads/x", but no slash follows it there, so it is not the file's folder; a root
  // equal to the path names the file itself.
  const Case cases[] = {
      {"one hit in a watched folder", "/home/u/Downloads", 1, 1, 0, 0,
       R"([{"path":"/home/u/Downloads/x.exe","signature_name":"s","severity":"High","hash":"h"}])",
       Origin::Realtime},
      {"a folder root given with its slash", "/home/u/Desktop/", 1, 1, 0, 0,
       R"([{"path":"/home/u/Desktop/x","signature_name":"s","severity":"High","hash":"h"}])",
       Origin::Realtime},
      {"one file scanned by name", "/home/u/Downloads/x.exe", 1, 1, 0, 0,
       R"([{"path":"/home/u/Downloads/x.exe","signature_name":"s","severity":"High","hash":"h"}])",
       Origin::Scan},
      {"a quick scan's several folders", "/home/u/Downloads, /home/u/Desktop", 1, 1, 0, 0,
       R"([{"path":"/home/u/Downloads/x","signature_name":"s","severity":"High","hash":"h"}])",
       Origin::Scan},
      {"a neighbour folder of the same prefix", "/home/u/Down", 1, 1, 0, 0,
       R"([{"path":"/home/u/Downloads/x","signature_name":"s","severity":"High","hash":"h"}])",
       Origin::Scan},
      {"a clean scan of one file", "/home/u/Downloads", 1, 0, 0, 0, "[]", Origin::Scan},
      {"two files scanned", "/home/u/Downloads", 2, 1, 0, 0,
       R"([{"path":"/home/u/Downloads/x","signature_name":"s","severity":"High","hash":"h"}])",
       Origin::Scan},
      {"a cancelled scan", "/home/u/Downloads", 1, 1, 1, 0,
       R"([{"path":"/home/u/Downloads/x","signature_name":"s","severity":"High","hash":"h"}])",
       Origin::Scan},
      {"a scan that left a file unread", "/home/u/Downloads", 1, 1, 0, 1,
       R"([{"path":"/home/u/Downloads/x","signature_name":"s","severity":"High","hash":"h"}])",
       Origin::Scan},
      {"a threat list that does not read", "/home/u/Downloads", 1, 1, 0, 0, "[{", Origin::Scan},
      {"a threat list of another shape", "/home/u/Downloads", 1, 1, 0, 0, R"({"path":"/x"})",
       Origin::Scan},
  };
  {
    // The block ends the statement, the lock and the old store before the file is opened again
    // with the full migration list.
    auto old = db::open_store(file, before);
    auto conn = old->lock();
    auto insert = conn->prepare(
        "INSERT INTO scans (started_at, finished_at, root_path, files_scanned, threats_found, "
        "duration_ms, threats_json, cancelled, files_unreadable) "
        "VALUES (0, ?1, ?2, ?3, ?4, 0, ?5, ?6, ?7)");
    // Finish times 1, 2, 3 and so on give the rows a certain order, which the reading loop below
    // walks backwards.
    std::int64_t at = 1;
    for (const Case& c : cases) {
      // SQLite refuses new bindings on a statement that has run until it is reset.
      insert.reset();
      insert.bind(1, at++);
      insert.bind(2, c.root);
      insert.bind(3, c.files);
      insert.bind(4, c.threats);
      insert.bind(5, c.threats_json);
      insert.bind(6, c.cancelled);
      insert.bind(7, c.unreadable);
      insert.run();
    }
  }
  auto migrated = db::open_store(file, HISTORY_MIGRATIONS);
  // No clock is handed over: scan_history has no time window, so rows that finished a few
  // milliseconds after the epoch are still listed.
  HistoryStore store(*migrated);
  const auto rows = store.scan_history(100);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Newest first: the last case is the first row.
    const Case& c = cases[std::size(cases) - 1 - i];
    EXPECT_EQ(rows[i].origin, c.expected) << c.name;
    EXPECT_EQ(rows[i].root_path, c.root) << c.name;
  }
}

TEST_F(HistoryTest, FindReadsOneRow) {
  store_.record("/home/u", "[]", 0, 12, 1500);
  EXPECT_EQ(store_.find(1)->root_path, "/home/u");
  // An id that does not exist is an empty result and not an error.
  EXPECT_EQ(store_.find(2), std::nullopt);
}

std::vector<std::string> dates(const std::vector<TimelineDay>& days) {
  std::vector<std::string> out;
  for (const auto& d : days) out.push_back(d.date);
  return out;
}

// A threat list of the named files.
std::string hits(std::initializer_list<const char*> paths) {
  // Nothing is escaped, so the paths must hold no quote or backslash. Doubled braces are how fmt
  // writes a single one. A length above 1 means an entry is already there and a comma is due; no
  // paths gives "[]".
  std::string out = "[";
  for (const char* path : paths) {
    if (out.size() > 1) out += ",";
    out += fmt::format(R"({{"path":"{}","signature_name":"s","severity":"High","hash":"h"}})",
                       path);
  }
  return out + "]";
}

TEST_F(HistoryTest, TimelineCountsWholeUtcDaysEndingToday) {
  add_row(kTodayStart, 1, 10, hits({"/a"}));      // first millisecond of today
  add_row(kTodayStart - 1, 2, 20, hits({"/a", "/b"}));  // last millisecond of yesterday
  add_row(kTodayStart - 2 * kDay + kHour, 3, 30, hits({"/a", "/b", "/c"}));
  // Same day: the scans add up, and the files found are counted once each.
  add_row(kTodayStart - 2 * kDay + 5 * kHour, 4, 40, hits({"/a", "/d", "/e", "/f"}));
  // Seven days before noon is 2026-02-28 12:00, but the first listed day begins at 2026-03-01
  // 00:00. The row has to be dropped, not added to days[0].
  add_row(kNow - 7 * kDay, 100, 100);      // inside the window, before its first day
  add_row(kNow - 7 * kDay - 1, 100, 100);  // outside the window

  const auto days = store_.timeline(7);
  EXPECT_EQ(dates(days),
            (std::vector<std::string>{"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04",
                                      "2026-03-05", "2026-03-06", "2026-03-07"}));
  EXPECT_EQ(days[6].scan_count, 1u);
  // Files are told apart within one day only: /a counts here and again in days[4].
  EXPECT_EQ(days[6].threats_found, 1u);
  EXPECT_EQ(days[5].files_scanned, 20u);
  EXPECT_EQ(days[4].scan_count, 2u);
  // 3 + 4 finds with /a in both lists make 6 different files, while files scanned simply add up,
  // 30 + 40 = 70.
  EXPECT_EQ(days[4].threats_found, 6u);
  EXPECT_EQ(days[4].files_scanned, 70u);
  for (int i : {0, 1, 2, 3}) EXPECT_EQ(days[i].scan_count, 0u) << i;
  EXPECT_EQ(json::dump_compact(days[6].to_json()),
            "{\"date\":\"2026-03-07\",\"scan_count\":1,\"threats_found\":1,\"files_scanned\":10}");
}

TEST_F(HistoryTest, TimelineCountsScansSomeoneStartedAndEveryFileFoundOnce) {
  store_.record("/home/u", hits({"/home/u/Downloads/a", "/home/u/Downloads/b"}), 2, 500, 900);
  // Real-time protection finds the same file again, and one more: no scan, one more file.
  store_.record("/home/u/Downloads", hits({"/home/u/Downloads/a"}), 1, 1, 1, false, 0, 0, 0,
                Origin::Realtime);
  store_.record("/home/u/Downloads", hits({"/home/u/Downloads/c"}), 1, 1, 1, false, 0, 0, 0,
                Origin::Realtime);
  // A list that does not read still counts what it says it holds.
  store_.record("/home/v", "[{", 2, 7, 1);
  const auto day = store_.timeline(1).at(0);
  // Only the two rows with origin Scan count as scans, and only their files are added: 500 + 7 =
  // 507. Found files are a, b and c once each, plus the 2 that the unreadable row claims, so 5.
  EXPECT_EQ(day.scan_count, 2u);
  EXPECT_EQ(day.files_scanned, 507u);
  EXPECT_EQ(day.threats_found, 5u);
}

TEST_F(HistoryTest, TimelineClampsTheDayCount) {
  struct Case {
    std::uint32_t asked;
    std::size_t entries;
    std::string first;
  };
  // The count is held between 1 and 90. Today is one of the days, so 90 entries begin 89 days
  // back: 7 days of March, 28 of February, 31 of January and 24 of December.
  const Case cases[] = {
      {0, 1, "2026-03-07"}, {1, 1, "2026-03-07"}, {90, 90, "2025-12-08"}, {1000, 90, "2025-12-08"}};
  for (const auto& c : cases) {
    const auto days = store_.timeline(c.asked);
    ASSERT_EQ(days.size(), c.entries) << c.asked;
    EXPECT_EQ(days.front().date, c.first) << c.asked;
    EXPECT_EQ(days.back().date, "2026-03-07") << c.asked;
  }
}

TEST_F(HistoryTest, TimelineCountsAreClampedToUnsigned32Bits) {
  add_row(kNow, -5, (std::int64_t{1} << 32) + 3);
  const auto days = store_.timeline(1);
  // A negative stored count comes out as 0; converting -5 straight to 32 unsigned bits would give
  // 4,294,967,291.
  EXPECT_EQ(days[0].threats_found, 0u);
  EXPECT_EQ(days[0].files_scanned, 3u);
}

TEST_F(HistoryTest, TimelineNearTheEpochUsesFloorDivision) {
  file_.clock.set_unix_ms(kDay + kHour);  // 1970-01-02 01:00
  // -1,000 / 86,400,000 truncates to day 0, 1970-01-01; only rounding down gives day -1, where
  // this row belongs.
  add_row(-1'000, 1, 1);                  // 1969-12-31 23:59:59
  const auto days = store_.timeline(3);
  EXPECT_EQ(dates(days), (std::vector<std::string>{"1969-12-31", "1970-01-01", "1970-01-02"}));
  EXPECT_EQ(days[0].scan_count, 1u);

  file_.clock.set_unix_ms(-kDay);  // a clock before 1970 reads as the epoch
  EXPECT_EQ(dates(store_.timeline(1)), std::vector<std::string>{"1970-01-01"});
}

TEST_F(HistoryTest, TimelineSkipsRowsBeyondSqlitesCalendar) {
  add_row(kNow, 1, 1);
  // This time lies after any cutoff but on no day the list can name. It must neither fail the
  // query nor be added to today.
  add_row(std::numeric_limits<std::int64_t>::max(), 1, 1);
  const auto days = store_.timeline(1);
  EXPECT_EQ(days[0].scan_count, 1u);
}

TEST(UtcDateText, ConvertsDayNumbersToProlepticGregorianDates) {
  // The leap rules are extended backwards before the calendar existed, and after 9999 the year
  // grows to five digits without a sign. Day 11,016 is the leap day of a century year divisible by
  // 400.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "1970-01-01"},         {-1, "1969-12-31"},         {20'519, "2026-03-07"},
      {11'016, "2000-02-29"},    {-719'162, "0001-01-01"},   {-719'468, "0000-03-01"},
      {2'932'896, "9999-12-31"}, {2'932'897, "10000-01-01"},
  };
  for (const auto& [day, text] : cases) EXPECT_EQ(utc_date_text(day), text) << day;
}

TEST(StoredThreats, ReadOnlyWellFormedLists) {
  // Unknown keys are skipped, match_type may be missing or null, and blanks after the closing
  // bracket are allowed.
  const auto ok = read_stored_threats(
      R"([{"path":"/a","signature_name":"S","severity":"High","hash":"h","extra":[1]},)"
      R"( {"path":"/b","signature_name":"T","severity":"Low","hash":"i","match_type":null,)"
      R"("description":"d"}] )");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].match_type, std::nullopt);
  EXPECT_EQ((*ok)[1].description, "d");

  const char* bad[] = {
      "not json",
      "{}",
      R"([{"path":"/a","signature_name":"S","severity":"High"}])",                      // no hash
      R"([{"path":"/a","path":"/b","signature_name":"S","severity":"H","hash":"h"}])",  // twice
      R"([{"path":1,"signature_name":"S","severity":"High","hash":"h"}])",
      R"([{"path":"/a","signature_name":"S","severity":"H","hash":"h","match_type":3}])",
      R"([] x)",
  };
  for (const char* text : bad) EXPECT_EQ(read_stored_threats(text), std::nullopt) << text;
  // An empty list is a good result and must stay distinct from nullopt, which means the text did
  // not read.
  EXPECT_EQ(read_stored_threats("[]")->size(), 0u);
}

std::string threat(std::string_view name, std::string_view severity) {
  return "{\"path\":\"/p/" + std::string(name) + "\",\"signature_name\":\"" + std::string(name) +
         "\",\"severity\":\"" + std::string(severity) + "\",\"hash\":\"h\"}";
}

std::vector<std::string> names(const std::vector<RecentThreat>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.threat.signature_name);
  return out;
}

TEST_F(HistoryTest, RecentThreatsRankBySeverityThenNewestAndSkipUnreadableRows) {
  add_row(kNow - kHour, 3, 1,
          "[" + threat("a", "High") + "," + threat("b", "suspicious") + "," +
              threat("m", "medium") + "]");
  add_row(kNow - 2 * kHour, 1, 1, "[" + threat("c", "CRITICAL") + "]");
  add_row(kNow - 30 * 60'000, 1, 1, "not json");
  // The list reads, but the count of 0 keeps the row out.
  add_row(kNow - 10 * 60'000, 0, 1, "[" + threat("never", "Critical") + "]");
  add_row(kNow - 3 * kHour, 1, 1,
          R"([{"path":"/x","signature_name":"nohash","severity":"Critical"}])");
  add_row(kNow - 4 * kHour, 2, 1,
          R"([{"path":"/e","signature_name":"e","severity":"Test","hash":"h","more":1},)" +
              threat("f", "low") + "]");
  add_row(kNow - kDay, 1, 1, "[" + threat("g", "Critical") + "]");  // at the cutoff
  add_row(kNow - kDay - 1, 1, 1, "[" + threat("too-old", "Critical") + "]");

  const auto list = store_.recent_threats(0, 100);  // 0 days counts as 1
  // Severity decides first, ignoring case, then the newer scan: c is two hours old and g a full
  // day. b and m share both rank and time, so they keep their order in the list. e has an unranked
  // severity and comes after f, although its list names it first.
  EXPECT_EQ(names(list), (std::vector<std::string>{"c", "g", "a", "b", "m", "f", "e"}));
  EXPECT_EQ(json::dump_compact(list.back().to_json()),
            "{\"path\":\"/e\",\"signature_name\":\"e\",\"severity\":\"Test\",\"hash\":\"h\","
            "\"match_type\":null,\"description\":null,\"seen_at\":" +
                std::to_string(kNow - 4 * kHour) + ",\"scan_id\":6}");
  // A limit of 0 is raised to 1.
  EXPECT_EQ(names(store_.recent_threats(1, 0)), std::vector<std::string>{"c"});
}

TEST_F(HistoryTest, RecentThreatsClampDaysAndLimit) {
  // 1000 days are cut to 365, and a row exactly at the cutoff still belongs to the window.
  add_row(kNow - 365 * kDay, 1, 1, "[" + threat("year", "Low") + "]");
  add_row(kNow - 365 * kDay - 1, 1, 1, "[" + threat("older", "Low") + "]");
  EXPECT_EQ(names(store_.recent_threats(1000, 10)), std::vector<std::string>{"year"});

  std::string many = "[";
  // All 120 sit in a single row, so the cap of 100 applies to threats and not to scans.
  for (int i = 0; i < 120; ++i) many += (i ? "," : "") + threat("t" + std::to_string(i), "Low");
  add_row(kNow, 120, 1, many + "]");
  EXPECT_EQ(store_.recent_threats(1, 500).size(), 100u);
}

TEST_F(HistoryTest, RecentThreatsLookAtTheNewest200ScansOnly) {
  // Well inside the one-day window, but the 200 rows below are all newer, the oldest by 199
  // seconds before kNow, which makes this number 201. Had it been read, its severity would put it
  // first.
  add_row(kNow - 10 * kHour, 1, 1, "[" + threat("old-critical", "Critical") + "]");
  // One transaction spares SQLite 200 separate commits.
  file_.sql("BEGIN");
  for (int i = 0; i < 200; ++i) add_row(kNow - i * 1000, 1, 1, "[" + threat("low", "Low") + "]");
  file_.sql("COMMIT");
  const auto list = store_.recent_threats(1, 100);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().threat.signature_name, "low");
}

}  // namespace
}  // namespace korvanel::history
