// The alerts store: notices for the user (a scan that found threats, a real-time detection, a
// suspected ransomware burst, a failed self-test, a blocked web page) kept in the table `alerts`
// of alerts.db and announced to the front end with the event "new-alert" once stored.
//
// AlertStore holds the logic over one Database; the free functions are the program's wiring over
// ALERTS_DB and the command bodies the dispatcher calls. Recording never fails for its caller:
// problems go to standard error. All functions are thread-safe; the store mutex is held for one
// statement and never while the event is emitted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "records/db.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace korvanel::alerts {

// One stored alert. Its JSON form (serialize) is the "new-alert" payload and the element of the
// alert list.
struct Alert {
  std::int64_t id = 0;
  std::int64_t occurred_at = 0;  // Unix ms
  std::string kind;
  std::string severity;
  std::string title;
  std::string message;
  std::optional<std::string> metadata_json;
  std::optional<std::int64_t> acknowledged_at;  // Unix ms; unset while unread
  std::optional<std::string> auto_action_taken;

  // The keys id, occurred_at, kind, severity, title, message, metadata_json, acknowledged_at,
  // auto_action_taken in this order; absent values as null.
  Json serialize() const;
};

// The largest page get_alerts answers.
inline constexpr std::uint32_t ALERTS_PAGE_MAX = 500;

// The schema of alerts.db.
extern const std::span<const db::Migration> ALERTS_MIGRATIONS;

// Reads the nine columns id, occurred_at, kind, severity, title, message, metadata_json,
// acknowledged_at, auto_action_taken of the current row. Throws sqlite::Error for a column of
// another type (integers for the ids and times, texts for the rest, NULL only where optional).
Alert read_alert_row(const sqlite::Statement& row);

class AlertStore {
 public:
  explicit AlertStore(db::Database& db, const Clock& clock = system_clock()) noexcept
      : db_(db), clock_(clock) {}

  // Stores one unread alert stamped with the clock and answers it with its new id. `metadata` is
  // stored as compact JSON text; nothing or a JSON null stores NULL. Throws SQLite's error.
  Alert insert(std::string_view kind, std::string_view severity, std::string_view title,
               std::string_view message, const std::optional<Json>& metadata,
               const std::optional<std::string>& auto_action_taken);

  // insert, then "new-alert" through `app` after the store is unlocked. A failed insert writes
  // "alerts: insert failed: " and SQLite's text to standard error, emits nothing and answers that
  // text; a failing emit is ignored. Nothing when the alert was stored.
  std::optional<std::string> record(AppHandle& app, std::string_view kind,
                                    std::string_view severity, std::string_view title,
                                    std::string_view message, const std::optional<Json>& metadata,
                                    const std::optional<std::string>& auto_action_taken) noexcept;

  // Newest occurred_at first. `limit` 0 is taken as 1 and anything above ALERTS_PAGE_MAX as
  // ALERTS_PAGE_MAX; `offset` is used unchanged. With `unread_only`, only unacknowledged alerts.
  // Throws for the first row that cannot be read (no partial list).
  std::vector<Alert> list(std::uint32_t limit, std::uint32_t offset, bool unread_only);

  // Stamps one unread alert as read now; an unknown or already read id changes nothing.
  void acknowledge(std::int64_t id);
  // Stamps every unread alert as read now; answers how many changed (low 32 bits).
  std::uint32_t acknowledge_all();
  // Unread alerts (a negative count reads 0).
  std::uint32_t unread_count();
  // Deletes every alert; answers how many (low 32 bits). Numbering then starts again at 1.
  std::uint32_t clear();

 private:
  db::Database& db_;
  const Clock& clock_;
};

// Opens alerts.db in the application-data folder and sets ALERTS_DB. Throws the first error,
// or "alerts DB already initialised".
void init_db(const AppHandle& app);

// Records an alert in ALERTS_DB and announces it. Never fails: with the store unset it writes
// "alerts: DB not initialised, skipping record" to standard error and records nothing. Answers
// why nothing was stored (the line written), or nothing when the alert was.
std::optional<std::string> record_alert(
    AppHandle& app, std::string_view kind, std::string_view severity, std::string_view title,
    std::string_view message, const std::optional<Json>& metadata = std::nullopt,
    const std::optional<std::string>& auto_action_taken = std::nullopt) noexcept;

// Command bodies over ALERTS_DB. Each throws "alerts DB not initialised" when the store is unset
// and SQLite's text when a statement fails.
Json get_alerts(std::uint32_t limit, std::uint32_t offset, bool unack_only);  // array of Alert
void ack_alert(std::int64_t id);                                              // answers null
std::uint32_t ack_all_alerts();
std::uint32_t unread_alerts_count();
std::uint32_t clear_alert_history();

}  // namespace korvanel::alerts
