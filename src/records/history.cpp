/*
 * Stores one database row for each recorded scan or real-time detection and reads the rows back as
 * history, a daily timeline and lists of threats. Counts have columns of their own, while threats
 * and left-out files are kept as JSON text that is parsed again on reading. That text may fail to
 * parse, and each reader then decides whether to skip it, count it or fall back to a stored
 * figure. The store's methods hold the database lock while they query, and the free functions at
 * the end run them on the program's shared store and convert the results to JSON. init_db sets up
 * that shared store, so it comes before the others.
 */
#include "records/history.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "scanner/severity.h"
#include "util/civil_date.h"
#include "util/json_reader.h"

namespace korvanel::history {
namespace {

// ADD COLUMN fails when the column exists, so a step must not run twice on one database, and a
// schema change belongs in a new entry at the end. SQLite accepts a NOT NULL column there only
// with a non-null default, which older rows then read. Step 7 compares a path prefix including the
// slash: root "/home/u/Downloads/" is trimmed to 17 characters, and the first 18 of the threat's
// path must be "/home/u/Downloads/", so a file in "/home/u/Downloads2" does not pass.
constexpr db::Migration kMigrations[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS scans (\n"
     "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
     "  started_at INTEGER NOT NULL,\n"
     "  finished_at INTEGER NOT NULL,\n"
     "  root_path TEXT NOT NULL,\n"
     "  files_scanned INTEGER NOT NULL,\n"
     "  threats_found INTEGER NOT NULL,\n"
     "  duration_ms INTEGER NOT NULL,\n"
     "  threats_json TEXT NOT NULL\n"
     ");"},
    {2, "CREATE INDEX IF NOT EXISTS scans_finished_idx ON scans(finished_at DESC);"},
    // Rows written before it are of scans that were not known to be cancelled.
    {3, "ALTER TABLE scans ADD COLUMN cancelled INTEGER NOT NULL DEFAULT 0;"},
    // Scans stored before it was counted read 0: nothing was known to be unreadable then.
    {4, "ALTER TABLE scans ADD COLUMN files_unreadable INTEGER NOT NULL DEFAULT 0;"},
    // Likewise for the files a scan left out for their size.
    {5, "ALTER TABLE scans ADD COLUMN files_too_large INTEGER NOT NULL DEFAULT 0;"},
    // Before it, a folder that could not be listed was counted in files_unreadable: how many of
    // those were folders is not known, so older rows read 0 here.
    {6, "ALTER TABLE scans ADD COLUMN folders_unreadable INTEGER NOT NULL DEFAULT 0;"},
    // Rows stored before the mark are told apart by their shape: real-time protection stored one
    // file and its one threat, under the watched folder that holds it, with nothing left out. A
    // scan someone started names its scope (a quick scan's several folders, or the file itself
    // when one file was scanned). A row whose threat list does not read stays a scan.
    {7,
     "ALTER TABLE scans ADD COLUMN origin TEXT NOT NULL DEFAULT 'scan';\n"
     "UPDATE scans SET origin = 'realtime' WHERE files_scanned = 1 AND threats_found = 1\n"
     "  AND cancelled = 0 AND files_unreadable = 0 AND files_too_large = 0\n"
     "  AND folders_unreadable = 0 AND root_path <> ''\n"
     "  AND CASE WHEN json_valid(threats_json) AND json_type(threats_json) = 'array'\n"
     "    AND json_array_length(threats_json) = 1\n"
     "    AND json_type(threats_json, '$[0].path') = 'text'\n"
     "  THEN substr(json_extract(threats_json, '$[0].path'), 1, length(rtrim(root_path, '/')) + 1)\n"
     "    = rtrim(root_path, '/') || '/'\n"
     "  ELSE 0 END;"},
    // The files a scan left out, by name (a JSON list of at most a hundred), and how many of its
    // unreadable files were read but not fully scanned. Rows stored before named none.
    {8,
     "ALTER TABLE scans ADD COLUMN files_not_fully_scanned INTEGER NOT NULL DEFAULT 0;\n"
     "ALTER TABLE scans ADD COLUMN files_left_out TEXT NOT NULL DEFAULT '[]';"},
};

// The numbers ?1 to ?14 are the ones HistoryStore::record binds, so a new column needs a change in
// both places. The id is left out for SQLite to assign.
constexpr std::string_view kInsert =
    "INSERT INTO scans (started_at, finished_at, root_path, files_scanned, threats_found, "
    "duration_ms, threats_json, cancelled, files_unreadable, files_too_large, folders_unreadable, "
    "origin, files_not_fully_scanned, files_left_out) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

// read_scan_row takes these columns by position, so their order is fixed by that function. A NULL
// ?2 makes the WHERE clause true for every row, which lets one statement serve both the filtered
// and the unfiltered list.
constexpr std::string_view kHistory =
    "SELECT id, started_at, finished_at, root_path, files_scanned, threats_found, duration_ms, "
    "threats_json, cancelled, files_unreadable, files_too_large, folders_unreadable, origin, "
    "files_not_fully_scanned, files_left_out "
    "FROM scans WHERE ?2 IS NULL OR origin = ?2 ORDER BY finished_at DESC LIMIT ?1";

// Must select the same columns in the same order as kHistory, since both results go through
// read_scan_row.
constexpr std::string_view kFind =
    "SELECT id, started_at, finished_at, root_path, files_scanned, threats_found, duration_ms, "
    "threats_json, cancelled, files_unreadable, files_too_large, folders_unreadable, origin, "
    "files_not_fully_scanned, files_left_out "
    "FROM scans WHERE id = ?1";

// A comparison yields 0 or 1 in SQLite, so summing it counts the rows that are scans. Real-time
// rows add nothing to either sum. Stamps are in milliseconds and days in UTC: 86400000 / 1000 is
// 86400 seconds, which is 1970-01-02.
constexpr std::string_view kTimeline =
    "SELECT date(finished_at / 1000, 'unixepoch') AS day, "
    "COALESCE(SUM(origin = 'scan'), 0) AS scans, "
    "COALESCE(SUM(CASE WHEN origin = 'scan' THEN files_scanned ELSE 0 END), 0) AS files "
    "FROM scans WHERE finished_at >= ?1 GROUP BY day ORDER BY day";

// The threat lists of the same days, to count each file found once a day.
constexpr std::string_view kTimelineThreats =
    "SELECT date(finished_at / 1000, 'unixepoch') AS day, threats_json, threats_found FROM scans "
    "WHERE finished_at >= ?1 AND threats_found > 0";

// The 200 limits scans, not threats: one row can hold many threats, and this bounds how many lists
// are parsed.
constexpr std::string_view kRecent =
    "SELECT id, finished_at, threats_json\n"
    "         FROM scans\n"
    "         WHERE finished_at >= ?1 AND threats_found > 0\n"
    "         ORDER BY finished_at DESC\n"
    "         LIMIT 200";

// The id settles the order of rows that finished in the same millisecond, so repeated calls list
// them alike.
constexpr std::string_view kThreatRows =
    "SELECT id, finished_at, threats_json FROM scans WHERE threats_found > 0 "
    "ORDER BY finished_at DESC, id DESC LIMIT ?1";

constexpr std::int64_t kSecondsPerDay = 86'400;

// SQLite integers are signed 64-bit. A plain cast would turn 2^63 into a negative count; here it
// is stored as 2^63 - 1.
std::int64_t saturated(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

// A stored count as the timeline carries it: negative as 0, then its low 32 bits.
std::uint32_t day_count(std::int64_t value) {
  // Going through the unsigned type keeps the low bits: 4294967297, which is 2^32 + 1, gives 1.
  return value < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
}

// Keeps the key in the output with a null value, so a consumer finds the same keys whether or not
// the text is known.
Json or_null(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A null reads the same as an absent key; any other value must be a string or the whole threat is
// refused.
std::optional<std::string> read_optional_text(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  return json::read_string(value);
}

StoredThreat read_stored_threat(const json::Value& value) {
  // Positions in this list are the case numbers of the switch below and the indexes in kRequired.
  // Inserting a name anywhere but at the end shifts both.
  static constexpr std::string_view kFields[] = {
      "path", "signature_name", "severity", "hash", "match_type", "description", "path_bytes"};
  // The first four must be present. The other three may be missing, and the threat then has no
  // match type, no description or empty path bytes.
  static constexpr std::size_t kRequired[] = {0, 1, 2, 3};
  StoredThreat threat;
  json::RecordReader record(value, "struct StoredThreat", kFields);
  record.read([&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0:
        threat.path = json::read_string(v);
        break;
      case 1:
        threat.signature_name = json::read_string(v);
        break;
      case 2:
        threat.severity = json::read_string(v);
        break;
      case 3:
        threat.hash = json::read_string(v);
        break;
      case 4:
        threat.match_type = read_optional_text(v);
        break;
      case 5:
        threat.description = read_optional_text(v);
        break;
      default:
        if (v.is_null()) break;
        if (!v.is_array()) throw json::invalid_type(v, "a sequence");
        for (const json::Value& item : v.items) {
          // The range is checked before the cast to char, which would otherwise turn 256 into a
          // zero byte and so name a different file.
          if (item.kind != json::Value::Kind::UInt || item.uint > 255) {
            throw json::invalid_value(item, "a byte");
          }
          threat.path_bytes += static_cast<char>(item.uint);
        }
        break;
    }
  });
  // Comes after the read, because a key is known to be missing only when the whole object has been
  // gone through.
  record.require(kRequired);
  return threat;
}

}  // namespace

const std::span<const db::Migration> HISTORY_MIGRATIONS = kMigrations;

// These words are stored in the origin column, and the migrations and the timeline query spell
// them out too. Changing one here would leave existing rows with an origin that read_scan_row
// rejects.
std::string_view origin_text(Origin origin) {
  return origin == Origin::Realtime ? "realtime" : "scan";
}

// Matches exactly, including letter case, and leaves it to the caller what an unknown word means.
std::optional<Origin> origin_of(std::string_view text) {
  if (text == "scan") return Origin::Scan;
  if (text == "realtime") return Origin::Realtime;
  return std::nullopt;
}

// threats_json goes out as a string that holds JSON, exactly as stored, while files_left_out goes
// out as a real JSON list.
Json ScanRecord::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["started_at"] = started_at;
  out["finished_at"] = finished_at;
  out["root_path"] = root_path;
  out["files_scanned"] = files_scanned;
  out["threats_found"] = threats_found;
  out["duration_ms"] = duration_ms;
  out["threats_json"] = threats_json;
  out["cancelled"] = cancelled;
  out["files_unreadable"] = files_unreadable;
  out["files_too_large"] = files_too_large;
  out["folders_unreadable"] = folders_unreadable;
  out["origin"] = origin_text(origin);
  out["files_not_fully_scanned"] = files_not_fully_scanned;
  out["files_left_out"] = scanner::to_json(std::span<const scanner::LeftOutFile>(files_left_out));
  return out;
}

// Reads columns by position, so it fits only statements that select what kHistory and kFind do, in
// that order.
ScanRecord read_scan_row(const sqlite::Statement& row) {
  ScanRecord record;
  record.id = row.column_int64(0);
  record.started_at = row.column_int64(1);
  record.finished_at = row.column_int64(2);
  record.root_path = row.column_text(3);
  record.files_scanned = row.column_int64(4);
  record.threats_found = row.column_int64(5);
  record.duration_ms = row.column_int64(6);
  record.threats_json = row.column_text(7);
  record.cancelled = row.column_int64(8) != 0;
  record.files_unreadable = row.column_int64(9);
  record.files_too_large = row.column_int64(10);
  record.folders_unreadable = row.column_int64(11);
  const std::string origin = row.column_text(12);
  const auto known = origin_of(origin);
  // An unknown origin is not taken for a scan. The throw ends the whole query, so a single such
  // row makes scan_history fail rather than return a shorter list.
  if (!known) throw sqlite::Error("unknown scan origin \"" + origin + "\"", SQLITE_MISMATCH);
  record.origin = *known;
  record.files_not_fully_scanned = row.column_int64(13);
  // The list only names files the counts already hold: a text that does not read names none,
  // and the row stays readable.
  try {
    record.files_left_out = scanner::read_left_out_files(json::parse(row.column_text(14)));
  } catch (const json::Error&) {
    record.files_left_out.clear();
  }
  return record;
}

Json TimelineDay::to_json() const {
  Json out = Json::object();
  out["date"] = date;
  out["scan_count"] = scan_count;
  out["threats_found"] = threats_found;
  out["files_scanned"] = files_scanned;
  return out;
}

// The timeline looks days up by this text, so it must be spelled as SQLite's date() spells it.
std::string utc_date_text(std::int64_t day_number) {
  const CivilDate date = civil_from_days(day_number);
  // The sign is written apart because a width of 4 would count it: year -5 has to give "-0005",
  // and {:04} on the negative number would give "-005".
  if (date.year < 0) return fmt::format("-{:04}-{:02}-{:02}", -date.year, date.month, date.day);
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

// All or nothing: one item that does not read rejects the whole list. An empty vector means a list
// with no threats, while nullopt means the text could not be read, and callers treat the two
// differently.
std::optional<std::vector<StoredThreat>> read_stored_threats(std::string_view text) noexcept {
  try {
    const json::Value list = json::parse(text);
    if (!list.is_array()) return std::nullopt;
    std::vector<StoredThreat> threats;
    threats.reserve(list.items.size());
    for (const json::Value& item : list.items) threats.push_back(read_stored_threat(item));
    return threats;
  } catch (...) {
    return std::nullopt;
  }
}

Json RecentThreat::to_json() const {
  Json out = Json::object();
  out["path"] = threat.path;
  out["signature_name"] = threat.signature_name;
  out["severity"] = threat.severity;
  out["hash"] = threat.hash;
  out["match_type"] = or_null(threat.match_type);
  out["description"] = or_null(threat.description);
  out["seen_at"] = seen_at;
  out["scan_id"] = scan_id;
  // The key is written only when bytes were stored, so its absence tells a consumer to use the
  // path text.
  if (!threat.path_bytes.empty()) {
    Json bytes = Json::array();
    // char may be signed: byte 0xE9 would then come out as -23 instead of 233, outside the 0 to
    // 255 that read_stored_threat accepts.
    for (const char c : threat.path_bytes) bytes.push_back(static_cast<unsigned char>(c));
    out["path_bytes"] = std::move(bytes);
  }
  return out;
}

std::int64_t HistoryStore::record(std::string_view root_path, std::string_view threats_json,
                                  std::uint64_t threats_found, std::uint64_t files_scanned,
                                  std::uint64_t duration_ms, bool cancelled,
                                  std::uint64_t files_unreadable, std::uint64_t files_too_large,
                                  std::uint64_t folders_unreadable, Origin origin,
                                  std::uint64_t files_not_fully_scanned,
                                  std::span<const scanner::LeftOutFile> files_left_out) {
  // Built before the database lock is taken, so other users of the store do not wait for it. The
  // list is cut to the maximum, but the counts bound below are not, so they may exceed the number
  // of names. std::min also keeps first() within the span, as it must not be asked for more items
  // than there are.
  const std::string left_out_json = json::dump_compact(scanner::to_json(
      files_left_out.first(std::min(files_left_out.size(), scanner::kMaxLeftOutListed))));
  auto conn = db_.lock();
  // The moment of recording counts as the finish, and the start is worked out from it: a finish of
  // 1000000 ms with a duration of 2500 ms gives a start of 997500.
  const std::int64_t now = db::stamp_ms(clock_);
  const std::int64_t duration = saturated(duration_ms);
  // Both are at least 0, so the difference cannot overflow.
  const std::int64_t started = now - duration;
  auto insert = conn->prepare_cached(kInsert);
  insert->bind(1, started);
  insert->bind(2, now);
  insert->bind(3, root_path);
  insert->bind(4, saturated(files_scanned));
  insert->bind(5, saturated(threats_found));
  insert->bind(6, duration);
  insert->bind(7, threats_json);
  insert->bind(8, std::int64_t{cancelled ? 1 : 0});
  insert->bind(9, saturated(files_unreadable));
  insert->bind(10, saturated(files_too_large));
  insert->bind(11, saturated(folders_unreadable));
  insert->bind(12, origin_text(origin));
  insert->bind(13, saturated(files_not_fully_scanned));
  insert->bind(14, left_out_json);
  insert->run();
  // Read while the connection is still locked; after its release, another thread's insert could
  // change which row is the last.
  return conn->last_insert_rowid();
}

std::vector<ScanRecord> HistoryStore::scan_history(std::uint32_t limit,
                                                   std::optional<Origin> origin) {
  std::vector<ScanRecord> records;
  auto conn = db_.lock();
  auto query = conn->prepare_cached(kHistory);
  // Widened from an unsigned value, so it cannot be negative, which SQLite would take as no limit
  // at all. A limit of 0 returns no rows.
  query->bind(1, std::int64_t{limit});
  if (origin) {
    query->bind(2, origin_text(*origin));
  } else {
    // SQLite keeps bindings when a statement is reset, so NULL is bound outright and an origin
    // from an earlier use of the cached statement cannot linger.
    query->bind_null(2);
  }
  while (query->step()) records.push_back(read_scan_row(*query));
  return records;
}

std::optional<ScanRecord> HistoryStore::find(std::int64_t id) {
  auto conn = db_.lock();
  auto query = conn->prepare_cached(kFind);
  query->bind(1, id);
  // The id is the primary key, so there is at most one row and a single step is enough.
  if (!query->step()) return std::nullopt;
  return read_scan_row(*query);
}

// Gathers figures by day text in two passes, scans and files first and threats second, then walks
// the calendar so that days without rows are listed too.
std::vector<TimelineDay> HistoryStore::timeline(std::uint32_t days) {
  // Zero days is treated as one, and the upper bound keeps both the product below and the returned
  // list small.
  const std::int64_t n = days == 0 ? 1 : std::min(days, TIMELINE_MAX_DAYS);
  auto conn = db_.lock();
  // Whole seconds fit comfortably: at most 2^63 / 1000, so the product below cannot overflow.
  const auto now = static_cast<std::int64_t>(clock_.unix_secs());
  // The cutoff is a time of day, not a midnight. With one day asked for at noon on day 100, it is
  // noon on day 99: rows from that afternoon are grouped but not listed, since the calendar loop
  // covers day 100 alone. The oldest listed day is therefore complete.
  const std::int64_t cutoff = (now - n * kSecondsPerDay) * 1000;

  struct Counts {
    std::uint32_t scans = 0, threats = 0, files = 0;
  };
  std::map<std::string, Counts, std::less<>> by_day;
  {
    auto query = conn->prepare_cached(kTimeline);
    query->bind(1, cutoff);
    while (query->step()) {
      // SQLite's date() has no answer beyond year 9999; such a row can never be a listed day.
      if (query->column_type(0) == sqlite::ColumnType::Null) continue;
      Counts& counts = by_day[query->column_text(0)];
      counts.scans = day_count(query->column_int64(1));
      counts.files = day_count(query->column_int64(2));
    }
  }
  {
    // A file found by several scans, or by a scan and by real-time protection, the same day is
    // one file found that day. A list that does not read still counts its stored figure.
    std::map<std::string, std::set<std::string>, std::less<>> files_by_day;
    std::map<std::string, std::uint64_t, std::less<>> unread_by_day;
    auto query = conn->prepare_cached(kTimelineThreats);
    query->bind(1, cutoff);
    while (query->step()) {
      if (query->column_type(0) == sqlite::ColumnType::Null) continue;
      const std::string day = query->column_text(0);
      const auto stored = read_stored_threats(query->column_text(1));
      if (!stored) {
        // The rows of an unreadable list cannot be compared with others, so its stored figure is
        // added whole; a negative one adds nothing.
        const std::int64_t found = query->column_int64(2);
        unread_by_day[day] += found < 0 ? 0 : static_cast<std::uint64_t>(found);
        continue;
      }
      auto& files = files_by_day[day];
      for (const StoredThreat& threat : *stored) {
        // The raw bytes identify a file better than its text, since names that are not valid UTF-8
        // can look alike once converted. The set drops repeats within the day.
        files.insert(threat.path_bytes.empty() ? threat.path : threat.path_bytes);
      }
    }
    for (auto& [day, files] : files_by_day) by_day[day].threats = day_count(saturated(files.size()));
    // Runs after the loop above because it adds to the figure that loop assigns. Two readable
    // lists that both name one file and an unreadable one with a stored figure of 3 give 1 + 3 =
    // 4.
    for (auto& [day, unread] : unread_by_day) {
      by_day[day].threats = day_count(saturated(by_day[day].threats + unread));
    }
  }

  const auto today = static_cast<std::int64_t>(clock_.unix_secs());
  std::vector<TimelineDay> list;
  list.reserve(static_cast<std::size_t>(n));
  // Counts down so that the oldest day comes first and today last, giving exactly n entries.
  for (std::int64_t k = n - 1; k >= 0; --k) {
    const std::int64_t t = today - k * kSecondsPerDay;
    TimelineDay day;
    // Floor division puts times before 1970 on the right day: -1 second belongs to day -1,
    // 1969-12-31, where plain division would give day 0.
    day.date = utc_date_text(floor_div(t, kSecondsPerDay));
    if (const auto found = by_day.find(day.date); found != by_day.end()) {
      day.scan_count = found->second.scans;
      day.threats_found = found->second.threats;
      day.files_scanned = found->second.files;
    }
    list.push_back(std::move(day));
  }
  return list;
}

std::vector<RecentThreat> HistoryStore::recent_threats(std::uint32_t days, std::uint32_t limit) {
  // Both arguments are brought into range instead of refused: zero becomes one, and anything above
  // the maximum becomes the maximum.
  const std::int64_t span = days == 0 ? 1 : std::min(days, RECENT_THREATS_MAX_DAYS);
  const std::size_t count = limit == 0 ? 1 : std::min(limit, RECENT_THREATS_MAX);

  std::vector<RecentThreat> threats;
  auto conn = db_.lock();
  const auto now = static_cast<std::int64_t>(clock_.unix_secs());
  const std::int64_t cutoff = (now - span * kSecondsPerDay) * 1000;
  {
    auto query = conn->prepare_cached(kRecent);
    query->bind(1, cutoff);
    while (query->step()) {
      const std::int64_t id = query->column_int64(0);
      const std::int64_t finished_at = query->column_int64(1);
      auto stored = read_stored_threats(query->column_text(2));
      // A row whose list does not read is passed over, and the rest are still returned.
      if (!stored) continue;
      for (StoredThreat& threat : *stored) {
        threats.push_back({std::move(threat), finished_at, id});
      }
    }
  }
  // Highest severity first, then the latest. Threats equal in both keep the order they were read
  // in, which for one scan is the order of its stored list; an unstable sort could shuffle them
  // between calls.
  std::stable_sort(threats.begin(), threats.end(),
                   [](const RecentThreat& a, const RecentThreat& b) {
                     const int rank_a = api::severity_rank_value(a.threat.severity);
                     const int rank_b = api::severity_rank_value(b.threat.severity);
                     if (rank_a != rank_b) return rank_a > rank_b;
                     return a.seen_at > b.seen_at;
                   });
  // Cut only after sorting: stopping at the limit while reading would keep the newest threats and
  // lose a more severe one from an older scan.
  if (threats.size() > count) threats.resize(count);
  return threats;
}

// Returns threats in row order, newest scan first, with no merging: a file found by three scans
// appears three times, each with its own scan id.
std::vector<RecentThreat> HistoryStore::threat_rows(std::uint32_t max_rows, std::uint32_t* unread) {
  std::vector<RecentThreat> threats;
  std::uint32_t passed_over = 0;
  auto conn = db_.lock();
  auto query = conn->prepare_cached(kThreatRows);
  // Limits rows, not threats, and a row that does not read still uses up one of them.
  query->bind(1, std::int64_t{max_rows});
  while (query->step()) {
    const std::int64_t id = query->column_int64(0);
    const std::int64_t finished_at = query->column_int64(1);
    auto stored = read_stored_threats(query->column_text(2));
    if (!stored) {
      ++passed_over;
      continue;
    }
    for (StoredThreat& threat : *stored) threats.push_back({std::move(threat), finished_at, id});
  }
  // Counts rows rather than threats, which lets a caller say the list is incomplete. Passing a
  // null pointer means the caller does not need it.
  if (unread != nullptr) *unread = passed_over;
  return threats;
}

void init_db(const AppHandle& app) {
  db::init_store(db::HISTORY_DB, app, "history.db", HISTORY_MIGRATIONS);
}

// The count and the JSON text are taken from the same threat list of the result.
std::int64_t record_scan(const scanner::ScanResult& result, Origin origin) {
  db::Database& store = db::HISTORY_DB.get();
  return HistoryStore(store).record(result.path, scanner::threats_json_text(result.threats),
                                    result.threats.size(), result.files_scanned, result.duration_ms,
                                    result.cancelled, result.files_unreadable,
                                    result.files_too_large, result.folders_unreadable, origin,
                                    result.files_not_fully_scanned, result.files_left_out);
}

Json get_scan_history(std::uint32_t limit, std::optional<Origin> only) {
  Json out = Json::array();
  // The records come back by value, so the database lock is already released when they are turned
  // into JSON.
  for (const ScanRecord& record : HistoryStore(db::HISTORY_DB.get()).scan_history(limit, only)) {
    out.push_back(record.to_json());
  }
  return out;
}

Json get_scan_timeline(std::uint32_t days) {
  Json out = Json::array();
  // Keeps the store's order, oldest day first.
  for (const TimelineDay& day : HistoryStore(db::HISTORY_DB.get()).timeline(days)) {
    out.push_back(day.to_json());
  }
  return out;
}

// Output order is the store's: most severe first, and the newest first within one severity.
Json get_recent_threats(std::uint32_t days, std::uint32_t limit) {
  Json out = Json::array();
  for (const RecentThreat& threat :
       HistoryStore(db::HISTORY_DB.get()).recent_threats(days, limit)) {
    out.push_back(threat.to_json());
  }
  return out;
}

}  // namespace korvanel::history
