/*
 * Answers reputation questions about a SHA-256 from a local SQLite table first and from the cloud
 * second. check() lower-cases and validates the hash, tries cached(), then makes one GET, parses
 * the body, compares the answer's hash with the one asked for and only then calls store(). Each
 * failure on that path ends in the unknown record, which is not stored, so the next lookup tries
 * again. The lookup object holds only references and a base URL; the state shared between lookups
 * is the database in REPUTATION_DB, which init_db() sets.
 */
#include "api/reputation.h"

#include <limits>

#include "util/json_reader.h"
#include "util/text.h"

namespace korvanel::api::reputation {
namespace {

constexpr std::chrono::milliseconds kLookupTimeout{8000};
// A reputation answer is a few hundred bytes.
constexpr std::size_t kAnswerMaxBody = std::size_t{1} << 20;

// The primary key on hash is what the upsert's ON CONFLICT(hash) relies on. There is no column for
// first_seen or sources, so a cached answer cannot give them back.
constexpr db::Migration kMigrations[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS reputation_cache (\n"
     "    hash TEXT PRIMARY KEY,\n"
     "    verdict TEXT NOT NULL,\n"
     "    detection_count INTEGER,\n"
     "    engines_total INTEGER,\n"
     "    family TEXT,\n"
     "    cached_at INTEGER NOT NULL\n"
     ");"},
};

// cached() reads these columns by position, from 0 for verdict to 4 for cached_at, so a change of
// order must be made in both places.
constexpr std::string_view kSelect =
    "SELECT verdict, detection_count, engines_total, family, cached_at\n"
    "             FROM reputation_cache WHERE hash = ?1";

// A repeated hash overwrites the whole row, cached_at included, which restarts its age. Expired
// rows are not deleted by lookups; they stay until overwritten or cleared.
constexpr std::string_view kUpsert =
    "INSERT INTO reputation_cache (hash, verdict, detection_count, engines_total, family, "
    "cached_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "         ON CONFLICT(hash) DO UPDATE SET\n"
    "            verdict = excluded.verdict,\n"
    "            detection_count = excluded.detection_count,\n"
    "            engines_total = excluded.engines_total,\n"
    "            family = excluded.family,\n"
    "            cached_at = excluded.cached_at";

// Accepts lower-case digits only, so the text must be lower-cased first. 64 hex digits of 4 bits
// each make the 256 bits.
bool is_sha256_text(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A count column: NULL, a value of another type and a negative value read 0.
std::uint32_t count_column(const sqlite::Statement& row, int column) {
  // The type is tested before the value is read, because SQLite would otherwise convert text to a
  // number. Of the integers, -3 reads 0 and 5000000000 is capped at 4294967295.
  if (row.column_type(column) != sqlite::ColumnType::Integer) return 0;
  const std::int64_t value = row.column_int64(column);
  if (value < 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value > kMax ? kMax : value);
}

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

const std::span<const db::Migration> REPUTATION_MIGRATIONS = kMigrations;

db::DatabaseSlot REPUTATION_DB{"reputation DB not initialised",
                               "reputation DB already initialised"};

Json Reputation::to_json() const {
  Json json = Json::object();
  json["hash"] = hash;
  json["verdict"] = verdict;
  json["detection_count"] = detection_count;
  json["engines_total"] = engines_total;
  json["first_seen"] = optional_text(first_seen);
  json["family"] = optional_text(family);
  json["sources"] = sources;
  return json;
}

Reputation unknown_reputation(std::string_view hash) {
  Reputation r;
  r.hash = text::unicode_lower(hash);
  r.verdict = "unknown";
  return r;
}

Reputation parse_reputation(std::string_view body) {
  static constexpr std::string_view kFields[] = {
      "hash", "verdict", "detection_count", "engines_total", "first_seen", "family", "sources"};
  // Positions in kFields; 4 (first_seen) and 5 (family) are missing because they are optional.
  // Reordering kFields means changing this list and the switch below.
  static constexpr std::size_t kRequired[] = {0, 1, 2, 3, 6};
  const json::Value value = json::parse(body);
  json::RecordReader record(value, "struct Reputation", kFields, false);
  Reputation r;
  record.read([&](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0:
        r.hash = json::read_string(v);
        break;
      case 1:
        r.verdict = json::read_string(v);
        break;
      case 2:
        r.detection_count = json::read_u32(v);
        break;
      case 3:
        r.engines_total = json::read_u32(v);
        break;
      case 4:
        if (!v.is_null()) r.first_seen = json::read_string(v);
        break;
      case 5:
        if (!v.is_null()) r.family = json::read_string(v);
        break;
      // Field 6, sources. A name added to kFields without its own case would land here and
      // overwrite the list.
      default:
        r.sources = json::read_string_list(v);
        break;
    }
  });
  record.require(kRequired);
  return r;
}

std::string base_url() { return cloud::cloud_base_url(); }

Reputation ReputationLookup::check(std::string_view hash) const {
  const std::string h = text::unicode_lower(hash);
  // Past this check h is exactly 64 hex digits, so it can be appended to the URL path without
  // escaping.
  if (!is_sha256_text(h)) return unknown_reputation(h);

  if (std::optional<Reputation> hit = cached(h)) return *hit;

  Reputation answer;
  try {
    const cloud::HttpResponse response =
        client_.get(base_url_ + "/api/reputation/" + h, kLookupTimeout, kAnswerMaxBody);
    // Any status outside 2xx, such as 404, counts as no answer, and its body is not parsed.
    if (response.status < 200 || response.status > 299) return unknown_reputation(h);
    answer = parse_reputation(response.body);
  } catch (const Error&) {
    return unknown_reputation(h);
  }
  // An answer about another file is no answer to this question; caching it would also plant a
  // row under a hash nobody asked about.
  if (text::unicode_lower(answer.hash) != h) return unknown_reputation(h);
  // Stored under h, since answer.hash may differ in letter case. A valid answer whose verdict is
  // itself "unknown" is cached like any other.
  store(answer, h);
  return answer;
}

std::optional<Reputation> ReputationLookup::cached(const std::string& hash) const {
  if (cache_ == nullptr) return std::nullopt;
  std::string verdict;
  std::uint32_t detections = 0;
  std::uint32_t engines = 0;
  std::optional<std::string> family;
  std::int64_t cached_at = 0;
  try {
    // The row's values are copied into the locals above, so the statement and the lock are
    // released when this block ends.
    auto connection = cache_->lock();
    auto row = connection->prepare_cached(kSelect);
    row->bind(1, hash);
    if (!row->step()) return std::nullopt;
    verdict = row->column_text(0);
    detections = count_column(*row, 1);
    engines = count_column(*row, 2);
    family = row->column_optional_text(3);
    cached_at = row->column_int64(4);
  } catch (const Error&) {
    return std::nullopt;
  }
  // With cached_at 1000, a lookup at 87400 is exactly 86400 seconds later and still fresh; at
  // 87401 the row is stale.
  const auto now = static_cast<std::int64_t>(clock_.unix_secs());
  // A signed difference: a row stamped in the future still counts as fresh.
  if (now - cached_at > kCacheMaxAge) return std::nullopt;
  Reputation r;
  r.hash = hash;
  r.verdict = std::move(verdict);
  r.detection_count = detections;
  r.engines_total = engines;
  r.family = std::move(family);
  // Replaces the cloud's own source list, which the table does not keep, and first_seen stays
  // empty.
  r.sources = {"cache"};
  return r;
}

// Being noexcept, it would end the program if an exception escaped, so it catches std::exception
// rather than only Error.
void ReputationLookup::store(const Reputation& answer, const std::string& hash) const noexcept {
  if (cache_ == nullptr) return;
  try {
    auto connection = cache_->lock();
    auto statement = connection->prepare_cached(kUpsert);
    statement->bind(1, hash);
    statement->bind(2, answer.verdict);
    statement->bind(3, static_cast<std::int64_t>(answer.detection_count));
    statement->bind(4, static_cast<std::int64_t>(answer.engines_total));
    statement->bind(5, answer.family);
    statement->bind(6, static_cast<std::int64_t>(clock_.unix_secs()));
    statement->run();
  } catch (const std::exception&) {
    // A failed write costs only a cloud request next time.
  }
}

Reputation check_file_reputation(std::string_view hash) {
  // find() may give null before init_db() has run, and the lookup then works without a cache;
  // clear_reputation_cache() uses get(), which throws instead.
  return ReputationLookup(REPUTATION_DB.find(), cloud::http_client(), base_url(), system_clock())
      .check(hash);
}

void clear_reputation_cache() {
  auto connection = REPUTATION_DB.get().lock();
  connection->prepare_cached("DELETE FROM reputation_cache")->run();
}

void init_db(const AppHandle& app) {
  db::init_store(REPUTATION_DB, app, "reputation_cache.db", REPUTATION_MIGRATIONS);
}

}  // namespace korvanel::api::reputation
