/*
 * Remembers the verdict of earlier file scans in an SQLite table, one row per path, so that a file
 * whose size and write time still match can be answered from its row. A lookup turns the path into
 * its key and takes a read lock, while writes, clearing and counting take the main lock of the
 * same database. Single and batch writes share one statement and differ in that the batch wraps
 * its rows in a transaction. The free functions at the end build a short-lived store over the
 * process-wide database, which init_db must have set before they can reach any rows.
 */
#include "records/scan_cache.h"

#include <algorithm>
#include <thread>

#include "util/text.h"

namespace korvanel::scan_cache {
namespace {

// SQLite adds a NOT NULL column only with a non-null default, hence the empty strings in step 2.
// The hits column stays nullable, so older rows read back as nothing rather than as an empty list.
constexpr db::Migration kMigrations[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS scan_cache (\n"
     "  path TEXT PRIMARY KEY,\n"
     "  mtime_ns INTEGER NOT NULL,\n"
     "  size INTEGER NOT NULL,\n"
     "  hash TEXT NOT NULL,\n"
     "  last_scanned INTEGER NOT NULL,\n"
     "  was_threat INTEGER NOT NULL\n"
     ");\n"
     "CREATE INDEX IF NOT EXISTS scan_cache_lookup ON scan_cache(path, mtime_ns, size);"},
    // Which signature database and rule set each verdict was made with; rows written before
    // hold neither, so no engine trusts them.
    {2,
     "ALTER TABLE scan_cache ADD COLUMN signatures_id TEXT NOT NULL DEFAULT '';\n"
     "ALTER TABLE scan_cache ADD COLUMN rules_id TEXT NOT NULL DEFAULT '';"},
    // The hits a threat's scan reported, so that an unchanged file flagged by the same engine is
    // reported again without being read; rows written before hold none, so they are not trusted.
    {3, "ALTER TABLE scan_cache ADD COLUMN hits TEXT;"},
};

// The path alone picks at most one row. The other two conditions make a changed file a miss even
// though its old row is still there. lookup reads these columns by position, so their order must
// match its indexes 0 to 4.
constexpr std::string_view kLookup =
    "SELECT hash, was_threat, signatures_id, rules_id, hits FROM scan_cache "
    "WHERE path = ?1 AND mtime_ns = ?2 AND size = ?3";

// A second write for a path overwrites each column but the key, hits included: a file that was a
// threat and is now clean gets NULL there, not its old hits.
constexpr std::string_view kUpsert =
    "INSERT INTO scan_cache "
    "(path, mtime_ns, size, hash, last_scanned, was_threat, signatures_id, rules_id, hits) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(path) DO UPDATE SET mtime_ns = excluded.mtime_ns, size = excluded.size, "
    "hash = excluded.hash, last_scanned = excluded.last_scanned, "
    "was_threat = excluded.was_threat, signatures_id = excluded.signatures_id, "
    "rules_id = excluded.rules_id, hits = excluded.hits";

// The caller holds the database lock and decides whether a transaction surrounds the call. Bind
// numbers start at 1 and follow the column list of kUpsert.
void write_row(sqlite::Connection& conn, const CacheWrite& row, std::int64_t now) {
  auto statement = conn.prepare_cached(kUpsert);
  statement->bind(1, row.key);
  statement->bind(2, row.mtime_ns);
  statement->bind(3, row.size);
  statement->bind(4, row.hash);
  statement->bind(5, now);
  // Stored as exactly 1 or 0, because lookup and the threat count both compare with 1.
  statement->bind(6, std::int64_t{row.was_threat ? 1 : 0});
  statement->bind(7, row.signatures_id);
  statement->bind(8, row.rules_id);
  statement->bind(9, row.hits);
  statement->run();
}

}  // namespace

const std::span<const db::Migration> SCAN_CACHE_MIGRATIONS = kMigrations;

std::string scan_cache_key(const std::filesystem::path& path) { return text::path_text(path); }

Json ScanCacheStats::to_json() const {
  Json out = Json::object();
  out["entries"] = entries;
  out["threats"] = threats;
  return out;
}

std::optional<std::string> ScanCacheStore::lookup_hash(const std::filesystem::path& path,
                                                       std::int64_t mtime_ns,
                                                       std::int64_t size) noexcept {
  auto row = lookup(path, mtime_ns, size);
  if (!row) return std::nullopt;
  return std::move(row->hash);
}

std::optional<CacheRow> ScanCacheStore::lookup(const std::filesystem::path& path,
                                               std::int64_t mtime_ns, std::int64_t size) noexcept {
  // The function is noexcept, so an exception that got past this block would end the program;
  // building the key is inside it for that reason too.
  try {
    const std::string key = scan_cache_key(path);
    auto conn = db_.read_lock();
    auto query = conn->prepare_cached(kLookup);
    query->bind(1, key);
    query->bind(2, mtime_ns);
    query->bind(3, size);
    if (!query->step()) return std::nullopt;
    return CacheRow{query->column_text(0), query->column_int64(1) == 1, query->column_text(2),
                    query->column_text(3), query->column_optional_text(4)};
  } catch (...) {
    return std::nullopt;
  }
}

void ScanCacheStore::upsert(const std::filesystem::path& path, std::int64_t mtime_ns,
                            std::int64_t size, std::string_view hash, bool was_threat,
                            std::string_view signatures_id, std::string_view rules_id,
                            const std::optional<std::string>& hits) {
  // The row and its time stamp are made before the lock is taken, which keeps the copying out of
  // the locked stretch.
  const CacheWrite row{scan_cache_key(path),  mtime_ns,   size,
                       std::string(hash),     was_threat, std::string(signatures_id),
                       std::string(rules_id), hits};
  const std::int64_t now = db::stamp_ms(clock_);
  auto conn = db_.lock();
  write_row(*conn, row, now);
}

void ScanCacheStore::upsert_all(std::span<const CacheWrite> rows) {
  if (rows.empty()) return;
  // One stamp serves the whole batch. If a key occurs twice in it, the later row wins through the
  // conflict clause.
  const std::int64_t now = db::stamp_ms(clock_);
  auto conn = db_.lock();
  // Declared after the lock, so it is destroyed first and the transaction ends while the lock is
  // still held.
  sqlite::Transaction transaction(*conn);
  for (const CacheWrite& row : rows) {
    write_row(*conn, row, now);
  }
  transaction.commit();
}

void ScanCacheStore::clear() {
  auto conn = db_.lock();
  conn->execute("DELETE FROM scan_cache");
}

// Both counts are taken under one lock, so no write through this store can fall between them.
ScanCacheStats ScanCacheStore::stats() {
  auto conn = db_.lock();
  ScanCacheStats stats;
  stats.entries = conn->query_int64("SELECT COUNT(*) FROM scan_cache");
  stats.threats = conn->query_int64("SELECT COUNT(*) FROM scan_cache WHERE was_threat = 1");
  return stats;
}

void init_db(const AppHandle& app) {
  // Every scan thread looks rows up, also while a path scan's rows are being written.
  const std::size_t readers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  // The reader count copes with hardware_concurrency answering 0 when it cannot tell: 0 gives 1, 6
  // stays 6 and 16 gives 8.
  db::init_store(db::SCAN_CACHE_DB, app, "scan_cache.db", SCAN_CACHE_MIGRATIONS, readers);
}

std::optional<std::string> scan_cache_lookup_hash(const std::filesystem::path& path,
                                                  std::int64_t mtime_ns,
                                                  std::int64_t size) noexcept {
  db::Database* store = db::SCAN_CACHE_DB.find();
  if (store == nullptr) return std::nullopt;
  return ScanCacheStore(*store).lookup_hash(path, mtime_ns, size);
}

std::optional<CacheRow> scan_cache_lookup(const std::filesystem::path& path, std::int64_t mtime_ns,
                                          std::int64_t size) noexcept {
  db::Database* store = db::SCAN_CACHE_DB.find();
  if (store == nullptr) return std::nullopt;
  return ScanCacheStore(*store).lookup(path, mtime_ns, size);
}

void scan_cache_upsert(const std::filesystem::path& path, std::int64_t mtime_ns, std::int64_t size,
                       std::string_view hash, bool was_threat, std::string_view signatures_id,
                       std::string_view rules_id, const std::optional<std::string>& hits) {
  // The store object holds just two references, so making one for each call costs next to nothing.
  ScanCacheStore(db::SCAN_CACHE_DB.get())
      .upsert(path, mtime_ns, size, hash, was_threat, signatures_id, rules_id, hits);
}

void scan_cache_upsert_all(std::span<const CacheWrite> rows) {
  ScanCacheStore(db::SCAN_CACHE_DB.get()).upsert_all(rows);
}

void clear_scan_cache() { ScanCacheStore(db::SCAN_CACHE_DB.get()).clear(); }

Json get_scan_cache_stats() { return ScanCacheStore(db::SCAN_CACHE_DB.get()).stats().to_json(); }

}  // namespace korvanel::scan_cache
