/*
 * Keeps user alerts in one SQLite table and hands them out as JSON. A new alert goes from
 * record_alert through AlertStore::record to insert, and is announced only once its row exists.
 * Reading runs the other way: list turns rows into Alert values with read_alert_row, and
 * get_alerts serializes them. An AlertStore holds just references, so the free functions build one
 * per call; the shared state is the connection behind the slot. init_db has to run first, since
 * until then the slot has nothing to open.
 */
#include "records/alerts.h"

#include <algorithm>

namespace korvanel::alerts {
namespace {

// run_migrations skips steps at or below the file's user_version, so a schema change needs a new
// entry with a higher version; an edit to step 1 would not reach existing files. The second index
// holds only unread rows, matching the IS NULL filters below.
constexpr db::Migration kMigrations[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS alerts (\n"
     "  id INTEGER PRIMARY KEY,\n"
     "  occurred_at INTEGER NOT NULL,\n"
     "  kind TEXT NOT NULL,\n"
     "  severity TEXT NOT NULL,\n"
     "  title TEXT NOT NULL,\n"
     "  message TEXT NOT NULL,\n"
     "  metadata_json TEXT,\n"
     "  acknowledged_at INTEGER,\n"
     "  auto_action_taken TEXT\n"
     ");\n"
     "CREATE INDEX IF NOT EXISTS idx_alerts_occurred ON alerts(occurred_at DESC);\n"
     "CREATE INDEX IF NOT EXISTS idx_alerts_unack ON alerts(acknowledged_at) "
     "WHERE acknowledged_at IS NULL;"},
};

// acknowledged_at is a literal NULL, so a new row starts unread and the numbers shift: ?7 fills
// the eighth column.
constexpr std::string_view kInsert =
    "INSERT INTO alerts (occurred_at, kind, severity, title, message, metadata_json, "
    "acknowledged_at, auto_action_taken) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7)";

// The column order here and in kListUnread must match the indexes in read_alert_row.
constexpr std::string_view kList =
    "SELECT id, occurred_at, kind, severity, title, message, metadata_json, acknowledged_at, "
    "auto_action_taken\n         FROM alerts ORDER BY occurred_at DESC LIMIT ?1 OFFSET ?2";

constexpr std::string_view kListUnread =
    "SELECT id, occurred_at, kind, severity, title, message, metadata_json, acknowledged_at, "
    "auto_action_taken\n         FROM alerts WHERE acknowledged_at IS NULL ORDER BY occurred_at "
    "DESC LIMIT ?1 OFFSET ?2";

// Tests presence, not content: an empty string that is set does not become null.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// A view of kMigrations, whose static storage matters: after a failed open the slot keeps this
// span for later tries.
const std::span<const db::Migration> ALERTS_MIGRATIONS = kMigrations;

Json Alert::serialize() const {
  Json out = Json::object();
  out["id"] = id;
  out["occurred_at"] = occurred_at;
  out["kind"] = kind;
  out["severity"] = severity;
  out["title"] = title;
  out["message"] = message;
  // Goes out as a string holding JSON text, not as a nested object.
  out["metadata_json"] = or_null(metadata_json);
  out["acknowledged_at"] = or_null(acknowledged_at);
  out["auto_action_taken"] = or_null(auto_action_taken);
  return out;
}

// Columns count from 0 here, while bind parameters count from 1.
Alert read_alert_row(const sqlite::Statement& row) {
  Alert alert;
  alert.id = row.column_int64(0);
  alert.occurred_at = row.column_int64(1);
  alert.kind = row.column_text(2);
  alert.severity = row.column_text(3);
  alert.title = row.column_text(4);
  alert.message = row.column_text(5);
  alert.metadata_json = row.column_optional_text(6);
  alert.acknowledged_at = row.column_optional_int64(7);
  alert.auto_action_taken = row.column_optional_text(8);
  return alert;
}

// The JSON text and the time stamp are made before the lock is taken, which keeps the locked part
// short.
Alert AlertStore::insert(std::string_view kind, std::string_view severity, std::string_view title,
                         std::string_view message, const std::optional<Json>& metadata,
                         const std::optional<std::string>& auto_action_taken) {
  Alert alert;
  alert.kind = kind;
  alert.severity = severity;
  alert.title = title;
  alert.message = message;
  if (metadata && !metadata->is_null()) alert.metadata_json = json::dump_compact(*metadata);
  alert.auto_action_taken = auto_action_taken;
  alert.occurred_at = db::stamp_ms(clock_);

  auto conn = db_.lock();
  auto insert = conn->prepare_cached(kInsert);
  insert->bind(1, alert.occurred_at);
  insert->bind(2, kind);
  insert->bind(3, severity);
  insert->bind(4, title);
  insert->bind(5, message);
  insert->bind(6, alert.metadata_json);
  insert->bind(7, alert.auto_action_taken);
  insert->run();
  // The row id belongs to the connection, so it is read under the same lock as the insert;
  // otherwise another thread's insert could replace it.
  alert.id = conn->last_insert_rowid();
  return alert;
}

std::optional<std::string> AlertStore::record(
    AppHandle& app, std::string_view kind, std::string_view severity, std::string_view title,
    std::string_view message, const std::optional<Json>& metadata,
    const std::optional<std::string>& auto_action_taken) noexcept {
  // Declared outside the try so it outlives it; both failure paths return, so it is set when the
  // emit reads it.
  std::optional<Alert> stored;
  try {
    stored = insert(kind, severity, title, message, metadata, auto_action_taken);
  } catch (const std::exception& e) {
    try {
      std::string line = std::string("alerts: insert failed: ") + e.what();
      db::log_line(line);
      // The caller gets the raw text, whereas log_line writes control characters out in its own
      // copy.
      return line;
    } catch (...) {
      return "alerts: insert failed";
    }
  } catch (...) {
    db::log_line("alerts: insert failed: unknown error");
    return "alerts: insert failed: unknown error";
  }
  try {
    // insert has released the store's lock by now, so a slow emit does not hold up other users of
    // the store.
    app.emit("new-alert", stored->serialize());
  } catch (...) {
    // The alert is stored; a front end that cannot be told finds it in the list.
  }
  return std::nullopt;
}

std::vector<Alert> AlertStore::list(std::uint32_t limit, std::uint32_t offset, bool unread_only) {
  // For example, 0 gives 1, 50 stays 50 and 9000 gives 500.
  const std::uint32_t page = limit == 0 ? 1 : std::min(limit, ALERTS_PAGE_MAX);
  std::vector<Alert> alerts;
  auto conn = db_.lock();
  auto query = conn->prepare_cached(unread_only ? kListUnread : kList);
  query->bind(1, std::int64_t{page});
  // Widened to 64 bits, so even the largest offset, 4294967295, stays positive.
  query->bind(2, std::int64_t{offset});
  while (query->step()) alerts.push_back(read_alert_row(*query));
  return alerts;
}

// The IS NULL condition keeps the first reading time when the same id is acknowledged again.
void AlertStore::acknowledge(std::int64_t id) {
  const std::int64_t now = db::stamp_ms(clock_);
  auto conn = db_.lock();
  auto update = conn->prepare_cached(
      "UPDATE alerts SET acknowledged_at = ?1 WHERE id = ?2 AND acknowledged_at IS NULL");
  update->bind(1, now);
  update->bind(2, id);
  update->run();
}

std::uint32_t AlertStore::acknowledge_all() {
  const std::int64_t now = db::stamp_ms(clock_);
  auto conn = db_.lock();
  auto update =
      conn->prepare_cached("UPDATE alerts SET acknowledged_at = ?1 WHERE acknowledged_at IS NULL");
  update->bind(1, now);
  update->run();
  // changes() reports the connection's latest statement, so it must be read before the lock is
  // released.
  return static_cast<std::uint32_t>(conn->changes());
}

std::uint32_t AlertStore::unread_count() {
  auto conn = db_.lock();
  const std::int64_t count =
      conn->query_int64("SELECT COUNT(*) FROM alerts WHERE acknowledged_at IS NULL");
  return count < 0 ? 0 : static_cast<std::uint32_t>(count);
}

// Removes read and unread alerts alike; the table and its schema version stay, so inserting can go
// on at once.
std::uint32_t AlertStore::clear() {
  auto conn = db_.lock();
  return static_cast<std::uint32_t>(conn->execute("DELETE FROM alerts"));
}

void init_db(const AppHandle& app) {
  db::init_store(db::ALERTS_DB, app, "alerts.db", ALERTS_MIGRATIONS);
}

std::optional<std::string> record_alert(
    AppHandle& app, std::string_view kind, std::string_view severity, std::string_view title,
    std::string_view message, const std::optional<Json>& metadata,
    const std::optional<std::string>& auto_action_taken) noexcept {
  // find() suits a noexcept caller: unlike get(), it answers nullptr instead of throwing and does
  // not wait while another thread is reopening the store.
  db::Database* store = db::ALERTS_DB.find();
  if (store == nullptr) {
    db::log_line("alerts: DB not initialised, skipping record");
    return "alerts: DB not initialised, skipping record";
  }
  return AlertStore(*store).record(app, kind, severity, title, message, metadata,
                                   auto_action_taken);
}

Json get_alerts(std::uint32_t limit, std::uint32_t offset, bool unack_only) {
  Json out = Json::array();
  // list returns its own vector, so the lock is already released while the alerts are serialized.
  for (const Alert& alert : AlertStore(db::ALERTS_DB.get()).list(limit, offset, unack_only)) {
    out.push_back(alert.serialize());
  }
  return out;
}

// Like the other commands, goes through get(), which may first retry a failed open, waiting for a
// try in progress.
void ack_alert(std::int64_t id) { AlertStore(db::ALERTS_DB.get()).acknowledge(id); }

std::uint32_t ack_all_alerts() { return AlertStore(db::ALERTS_DB.get()).acknowledge_all(); }

std::uint32_t unread_alerts_count() { return AlertStore(db::ALERTS_DB.get()).unread_count(); }

std::uint32_t clear_alert_history() { return AlertStore(db::ALERTS_DB.get()).clear(); }

}  // namespace korvanel::alerts
