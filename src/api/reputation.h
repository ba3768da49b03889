// Cloud reputation of a file, by its SHA-256: the cloud's verdict, how many engines detect it,
// when it was first seen, its family and the sources, kept for a day in reputation_cache.db.
//
// A lookup never fails: a text that is not a SHA-256, an unreachable cloud and an unreadable or
// mismatched answer all give the unknown record, and nothing is cached then. The cache's mutex is
// held only for its one SELECT and its one INSERT, never while the cloud is asked, so lookups may
// run on any number of tasks at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "records/db.h"
#include "signatures/cloud_client.h"
#include "util/clock.h"
#include "util/json.h"

namespace korvanel::api::reputation {

struct Reputation {
  std::string hash;
  std::string verdict;
  std::uint32_t detection_count = 0;
  std::uint32_t engines_total = 0;
  std::optional<std::string> first_seen;
  std::optional<std::string> family;
  std::vector<std::string> sources;

  // hash, verdict, detection_count, engines_total, first_seen, family, sources; absent as null.
  Json to_json() const;
  bool operator==(const Reputation&) const = default;
};

// The answer for anything unknown: hash lower-cased, verdict "unknown", no counts, no sources.
Reputation unknown_reputation(std::string_view hash);

// Reads the cloud's answer strictly: hash, verdict, detection_count, engines_total (u32) and
// sources required; first_seen and family may be absent or null; other keys ignored. Throws
// json::Error.
Reputation parse_reputation(std::string_view body);

// How long a cached answer is used, in seconds.
inline constexpr std::int64_t kCacheMaxAge = 86400;

// The schema of reputation_cache.db.
extern const std::span<const db::Migration> REPUTATION_MIGRATIONS;

// The program's cache (set once by init_db).
extern db::DatabaseSlot REPUTATION_DB;

// The program's cloud origin (cloud::cloud_base_url: the environment's KORVANEL_CLOUD_BASE_URL
// when it is set, else the built-in one).
std::string base_url();

class ReputationLookup {
 public:
  // `cache` may be null: every lookup then asks the cloud.
  ReputationLookup(db::Database* cache, const cloud::HttpClient& client, std::string base_url,
                   const Clock& clock)
      : cache_(cache), client_(client), base_url_(std::move(base_url)), clock_(clock) {}

  // A fresh cached answer (sources ["cache"]), else the cloud's answer as it came (stored in the
  // cache), else the unknown record.
  Reputation check(std::string_view hash) const;

 private:
  std::optional<Reputation> cached(const std::string& hash) const;
  void store(const Reputation& answer, const std::string& hash) const noexcept;

  db::Database* cache_;
  const cloud::HttpClient& client_;
  std::string base_url_;
  const Clock& clock_;
};

// check_file_reputation: REPUTATION_DB (when set), CLOUD_HTTP_CLIENT, base_url(), the system
// clock.
Reputation check_file_reputation(std::string_view hash);

// clear_reputation_cache: empties the table. Throws "reputation DB not initialised" or SQLite's
// text.
void clear_reputation_cache();

// Opens reputation_cache.db in the application-data folder and sets REPUTATION_DB. Throws the
// folder, open or migration error, or "reputation DB already initialised".
void init_db(const AppHandle& app);

}  // namespace korvanel::api::reputation
