// The rows the detections state is built from: every scan that found something, whenever it ran,
// and an honest count of the rows that could not be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/history.h"
#include "store_fixture.h"

namespace korvanel::history {
namespace {

// 2026-03-07 12:00:00 UTC.
constexpr std::int64_t kNow = 1'772'884'800'000;

// Rows are inserted directly because these tests need lists that do not read, and counts that
// disagree with their list.
class ThreatRows : public ::testing::Test {
 protected:
  ThreatRows() : file_(HISTORY_MIGRATIONS, kNow), store_(*file_.db, file_.clock) {}

  void add_row(std::int64_t finished_at, std::int64_t threats, const std::string& threats_json) {
    auto conn = file_.db->lock();
    auto insert = conn->prepare(
        "INSERT INTO scans (started_at, finished_at, root_path, files_scanned, threats_found, "
        "duration_ms, threats_json) VALUES (?1, ?1, 'r', 1, ?2, 0, ?3)");
    insert.bind(1, finished_at);
    insert.bind(2, threats);
    insert.bind(3, threats_json);
    insert.run();
  }

  // extra is spliced in after the hash, so it must begin with a comma. Nothing is escaped, which
  // lets callers pass JSON escapes and malformed values through.
  static std::string threat(const std::string& path, const std::string& extra = "") {
    return "[{\"path\":\"" + path +
           "\",\"signature_name\":\"S\",\"severity\":\"High\",\"hash\":\"h\"" + extra + "}]";
  }

  static std::vector<std::string> paths(const std::vector<RecentThreat>& rows) {
    std::vector<std::string> out;
    for (const RecentThreat& r : rows) out.push_back(r.threat.path);
    return out;
  }

  testing::StoreFile file_;
  HistoryStore store_;
};

TEST_F(ThreatRows, ScansThatFoundNothingNeverTakeARowOfTheLimit) {
  add_row(kNow - 3000, 1, threat("/old"));
  add_row(kNow - 2000, 1, threat("/found"));
  // Newer scans that found nothing; the last one's list even names something, as an old
  // version's row might, but its count says it found nothing.
  add_row(kNow - 1000, 0, "[]");
  add_row(kNow, 0, threat("/counted-as-nothing"));

  // Starts at 7 so that the 0 below proves the call overwrites it.
  std::uint32_t unread = 7;
  // If the two newer rows without threats were dropped after the limit of 1 was applied, this
  // would be empty.
  EXPECT_EQ(paths(store_.threat_rows(1, &unread)), std::vector<std::string>{"/found"});
  EXPECT_EQ(unread, 0u);
  EXPECT_EQ(paths(store_.threat_rows(2)), (std::vector<std::string>{"/found", "/old"}));
}

TEST_F(ThreatRows, RowsThatDoNotReadAreCountedAsPassedOver) {
  add_row(kNow - 3000, 1, threat("/a"));
  add_row(kNow - 2000, 1, "not json");
  add_row(kNow - 1000, 1, R"([{"path":"/no-hash","signature_name":"S","severity":"High"}])");
  add_row(kNow, 1, threat("/b"));

  std::uint32_t unread = 0;
  // A threat list that does not read costs only its own row, and the others still come newest
  // first.
  EXPECT_EQ(paths(store_.threat_rows(10, &unread)), (std::vector<std::string>{"/b", "/a"}));
  EXPECT_EQ(unread, 2u);
}

TEST_F(ThreatRows, APathsBytesAreBytes) {
  struct Case {
    const char* bytes;
    bool reads;
  };
  // path_bytes must be an array of whole numbers from 0 to 255. A zero byte reads; 256, -1, a
  // string element or a bare number makes the whole row count as unread, although its path is well
  // formed.
  const Case cases[] = {
      {"[47,255]", true},
      {"[0,47]", true},
      {"[47,256]", false},
      {"[47,-1]", false},
      {"[47,\"a\"]", false},
      {"47", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    file_.sql("DELETE FROM scans");
    // The doubled backslash leaves the JSON escape for U+FFFD in the stored text, the character
    // that replaces bytes which are not UTF-8.
    add_row(kNow, 1, threat("/\\ufffd", std::string(",\"path_bytes\":") + c.bytes));
    std::uint32_t unread = 0;
    const std::vector<RecentThreat> rows = store_.threat_rows(10, &unread);
    EXPECT_EQ(rows.size(), c.reads ? 1u : 0u);
    EXPECT_EQ(unread, c.reads ? 0u : 1u);
  }
  file_.sql("DELETE FROM scans");
  add_row(kNow, 1, threat("/\\ufffd", ",\"path_bytes\":[47,255]"));
  const std::vector<RecentThreat> rows = store_.threat_rows(10);
  ASSERT_EQ(rows.size(), 1u);
  // 47 is the slash and 255 the byte 0xff, which cannot occur in UTF-8, so only this field can
  // carry the real name.
  EXPECT_EQ(rows[0].threat.path_bytes, std::string("/\xff"));
}

}  // namespace
}  // namespace korvanel::history
