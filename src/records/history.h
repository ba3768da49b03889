// The scan history: one row of the table `scans` in history.db per completed scan (when it ran,
// what it covered, how many files and threats, how long it took, and the threat list as JSON
// text), with the readers the front end uses: the history list, the per-day timeline and the list
// of recent threats, and the single-row read of the HTML report.
//
// HistoryStore holds the logic over one Database and takes a Clock so tests fix the time; the free
// functions are the wiring over HISTORY_DB and the command bodies. Thread-safe: scan jobs, the
// real-time watcher and the commands each hold the store mutex for one statement and its rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "records/db.h"
#include "scanner/threat_hit.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace korvanel::history {

// The schema of history.db.
extern const std::span<const db::Migration> HISTORY_MIGRATIONS;

// Where a row came from: a scan someone started (from the window or the schedule), or one file
// that real-time protection found in a watched folder.
enum class Origin { Scan, Realtime };

// "scan", "realtime"; origin_of reads them back, and answers nothing for any other text.
std::string_view origin_text(Origin origin);
std::optional<Origin> origin_of(std::string_view text);

// One stored scan as the front end receives it. `threats_json` is the stored text itself.
struct ScanRecord {
  std::int64_t id = 0;
  std::int64_t started_at = 0;   // Unix ms
  std::int64_t finished_at = 0;  // Unix ms
  std::string root_path;
  std::int64_t files_scanned = 0;
  std::int64_t threats_found = 0;
  std::int64_t duration_ms = 0;
  std::string threats_json;
  // The scan was stopped before it covered its whole scope.
  bool cancelled = false;
  std::int64_t files_unreadable = 0;
  // Left out for their size: the scan covered the rest of its scope only.
  std::int64_t files_too_large = 0;
  // Folders it could not list: it covered the rest of its scope only. 0 for rows stored before
  // they were counted apart (files_unreadable then counted them).
  std::int64_t folders_unreadable = 0;
  Origin origin = Origin::Scan;
  // Of files_unreadable, those read but not fully scanned.
  std::int64_t files_not_fully_scanned = 0;
  // The first files the scan left out, with size and reason; empty for rows stored before they
  // were kept.
  std::vector<scanner::LeftOutFile> files_left_out;

  Json to_json() const;  // the keys in field order
};

// Reads the fifteen columns of `scans` in table order from the current row (a files_left_out text
// that does not read gives an empty list). Throws sqlite::Error
// for a column of another type (NULL included).
ScanRecord read_scan_row(const sqlite::Statement& row);

// One UTC calendar day of the timeline.
// Scans and files scanned are those of scans someone started; threats_found counts the files found
// that day, each once, by scans and by real-time protection alike.
struct TimelineDay {
  std::string date;  // YYYY-MM-DD
  std::uint32_t scan_count = 0;
  std::uint32_t threats_found = 0;
  std::uint32_t files_scanned = 0;

  Json to_json() const;
};

// The proleptic Gregorian date of a day number (days since 1970-01-01, negative before it) as the
// year with at least four digits, "-", the month and the day with two digits each.
std::string utc_date_text(std::int64_t day_number);

// One threat as read back from a row's threats_json.
struct StoredThreat {
  std::string path;
  std::string signature_name;
  std::string severity;
  std::string hash;
  std::optional<std::string> match_type;
  std::optional<std::string> description;
  // The path's own bytes when they are not UTF-8 (`path` is then their lossy text); else empty.
  std::string path_bytes = {};
};

// Reads a threats_json text as a list of StoredThreat: path, signature_name, severity and hash
// required texts, match_type and description optional (null or absent), path_bytes optional (a
// list of bytes), other keys ignored.
// Anything else (bad JSON, a missing or duplicated member, a wrong type) answers nothing.
std::optional<std::vector<StoredThreat>> read_stored_threats(std::string_view text) noexcept;

// One entry of get_recent_threats.
struct RecentThreat {
  StoredThreat threat;
  std::int64_t seen_at = 0;  // the scan's finished_at
  std::int64_t scan_id = 0;

  // path, signature_name, severity, hash, match_type, description, seen_at, scan_id, and
  // path_bytes when the threat has them.
  Json to_json() const;
};

inline constexpr std::uint32_t RECENT_THREATS_MAX_DAYS = 365;
inline constexpr std::uint32_t RECENT_THREATS_MAX = 100;
inline constexpr std::uint32_t RECENT_THREATS_SCAN_ROWS = 200;
inline constexpr std::uint32_t TIMELINE_MAX_DAYS = 90;

class HistoryStore {
 public:
  explicit HistoryStore(db::Database& db, const Clock& clock = system_clock()) noexcept
      : db_(db), clock_(clock) {}

  // Adds one row finished now (0 before 1970) and started `duration_ms` before it; answers the new
  // row's id. Counts above the signed 64-bit range are stored as its maximum. Throws SQLite's
  // error.
  std::int64_t record(std::string_view root_path, std::string_view threats_json,
                      std::uint64_t threats_found, std::uint64_t files_scanned,
                      std::uint64_t duration_ms, bool cancelled = false,
                      std::uint64_t files_unreadable = 0, std::uint64_t files_too_large = 0,
                      std::uint64_t folders_unreadable = 0, Origin origin = Origin::Scan,
                      std::uint64_t files_not_fully_scanned = 0,
                      std::span<const scanner::LeftOutFile> files_left_out = {});

  // Newest finished_at first; `limit` used unchanged (0 answers nothing); only rows of `origin`
  // when one is given. Throws for the first row that cannot be read (no partial list).
  std::vector<ScanRecord> scan_history(std::uint32_t limit,
                                       std::optional<Origin> origin = std::nullopt);

  // The row with this id, or nothing.
  std::optional<ScanRecord> find(std::int64_t id);

  // Exactly `days` UTC days (0 taken as 1, at most TIMELINE_MAX_DAYS), oldest first, ending today;
  // days without scans hold zeros.
  std::vector<TimelineDay> timeline(std::uint32_t days);

  // The threats of the newest RECENT_THREATS_SCAN_ROWS scans with threats that finished within
  // `days` days (0 taken as 1, at most 365), highest severity first, then newest first, cut to
  // `limit` (0 taken as 1, at most 100). Rows whose threats_json does not read are passed over.
  std::vector<RecentThreat> recent_threats(std::uint32_t days, std::uint32_t limit);

  // Every threat of the newest `max_rows` scans with threats, whenever they ran, newest scan
  // first and each scan's threats in their stored order. Rows whose threats_json does not read
  // are passed over; `*unread` (when given) counts them.
  std::vector<RecentThreat> threat_rows(std::uint32_t max_rows, std::uint32_t* unread = nullptr);

 private:
  db::Database& db_;
  const Clock& clock_;
};

// Opens history.db in the application-data folder and sets HISTORY_DB. Throws the first error,
// or "history DB already initialised".
void init_db(const AppHandle& app);

// Records a completed scan in HISTORY_DB; answers the new row's id. Throws "history DB not
// initialised" or SQLite's error; callers log it and go on.
std::int64_t record_scan(const scanner::ScanResult& result, Origin origin = Origin::Scan);

// Command bodies over HISTORY_DB; each throws "history DB not initialised" when the store is unset
// and SQLite's text when a statement fails.
// The rows of `origin` only, when one is given.
Json get_scan_history(std::uint32_t limit, std::optional<Origin> origin = std::nullopt);
Json get_scan_timeline(std::uint32_t days);                        // array of TimelineDay
Json get_recent_threats(std::uint32_t days, std::uint32_t limit);  // array of RecentThreat

}  // namespace korvanel::history
