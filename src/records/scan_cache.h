// The scan cache: for each file the full per-file pipeline scanned, its size and last-write time
// at that scan, its SHA-256, whether the scan found anything (and what), and which signature
// database and rule set judged it, in the table `scan_cache` of
// scan_cache.db. Scanners ask it before reading a file, so an unchanged file is not hashed again.
//
// The key is the path's text exactly as it is: file names are case-sensitive here, so two files
// that differ only in letter case must never share a row (the rule platform::same_path_text
// applies). ScanCacheStore holds the logic over one Database; the free functions are the wiring
// over SCAN_CACHE_DB. Thread-safe: many scan threads look up and write at once, each holding the
// store mutex for its one statement or its one transaction of rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "records/db.h"
#include "util/clock.h"
#include "util/json.h"

namespace korvanel::scan_cache {

// The schema of scan_cache.db.
extern const std::span<const db::Migration> SCAN_CACHE_MIGRATIONS;

// The row key of a path: its text (invalid UTF-8 replaced by U+FFFD), not made absolute, not
// canonicalised and not case-folded.
std::string scan_cache_key(const std::filesystem::path& path);

// The answer of get_scan_cache_stats.
struct ScanCacheStats {
  std::int64_t entries = 0;
  std::int64_t threats = 0;  // rows whose scan found a threat

  Json to_json() const;  // {"entries": ..., "threats": ...}
};

// A matching row: the stored hash, whether that scan found a threat, the identities of the
// signature database and the rule set it judged with (empty for rows written before they were
// kept) and the hits it reported as a JSON list (nothing for rows written before they were kept,
// and for clean ones). A scanner trusts a row's verdict only for exactly that database and those
// rules.
struct CacheRow {
  std::string hash;
  bool was_threat = false;
  std::string signatures_id = {};
  std::string rules_id = {};
  std::optional<std::string> hits = {};
};

// One row to write: what upsert takes, the path already turned into its key.
struct CacheWrite {
  std::string key;  // scan_cache_key of the path
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::string hash;
  bool was_threat = false;
  std::string signatures_id = {};
  std::string rules_id = {};
  std::optional<std::string> hits = {};  // the JSON list of the hits; NULL when nothing is given
};

class ScanCacheStore {
 public:
  explicit ScanCacheStore(db::Database& db, const Clock& clock = system_clock()) noexcept
      : db_(db), clock_(clock) {}

  // The stored hash when the row for this path has exactly this mtime and size; nothing
  // otherwise. Never fails and logs nothing: any error answers nothing, so a broken cache only
  // makes scanners read files again.
  std::optional<std::string> lookup_hash(const std::filesystem::path& path, std::int64_t mtime_ns,
                                         std::int64_t size) noexcept;

  // The same lookup with the whole row. A known threat left in place must be reported on every
  // scan: a scanner skips a threat's file only when the row holds the hits to report again.
  std::optional<CacheRow> lookup(const std::filesystem::path& path, std::int64_t mtime_ns,
                                 std::int64_t size) noexcept;

  // Writes (or replaces) the row of this path, stamped with the clock. Throws SQLite's error.
  void upsert(const std::filesystem::path& path, std::int64_t mtime_ns, std::int64_t size,
              std::string_view hash, bool was_threat, std::string_view signatures_id = {},
              std::string_view rules_id = {}, const std::optional<std::string>& hits = {});

  // Writes every row as upsert does, in one transaction: all of them or, on an error, none.
  // Throws SQLite's error.
  void upsert_all(std::span<const CacheWrite> rows);

  // Deletes every row. Throws SQLite's error.
  void clear();

  ScanCacheStats stats();

 private:
  db::Database& db_;
  const Clock& clock_;
};

// Opens scan_cache.db in the application-data folder and sets SCAN_CACHE_DB. Throws the first
// error, or "scan_cache DB already initialised".
void init_db(const AppHandle& app);

// The wiring over SCAN_CACHE_DB. The lookup answers nothing while the store is unset; the others
// throw "scan_cache DB not initialised" then, and SQLite's text when a statement fails.
std::optional<std::string> scan_cache_lookup_hash(const std::filesystem::path& path,
                                                  std::int64_t mtime_ns,
                                                  std::int64_t size) noexcept;
std::optional<CacheRow> scan_cache_lookup(const std::filesystem::path& path, std::int64_t mtime_ns,
                                          std::int64_t size) noexcept;
void scan_cache_upsert(const std::filesystem::path& path, std::int64_t mtime_ns, std::int64_t size,
                       std::string_view hash, bool was_threat, std::string_view signatures_id = {},
                       std::string_view rules_id = {}, const std::optional<std::string>& hits = {});
void scan_cache_upsert_all(std::span<const CacheWrite> rows);

// Command bodies.
void clear_scan_cache();      // answers null
Json get_scan_cache_stats();  // ScanCacheStats as JSON

}  // namespace korvanel::scan_cache
