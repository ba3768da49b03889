#include "records/db.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <string>

#include "paths.h"
#include "platform/private_files.h"

namespace korvanel::db {

constinit DatabaseSlot HISTORY_DB("history DB not initialised", "history DB already initialised");
constinit DatabaseSlot SCAN_CACHE_DB("scan_cache DB not initialised",
                                     "scan_cache DB already initialised");
constinit DatabaseSlot ALERTS_DB("alerts DB not initialised", "alerts DB already initialised");

void log_line(std::string_view line) noexcept {
  try {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  } catch (...) {
    // Out of memory while logging: nothing better to do than drop the line.
  }
}

std::int64_t stamp_ms(const Clock& clock) {
  const std::int64_t ms = clock.unix_ms();
  return ms < 0 ? 0 : ms;
}

void apply_db_pragmas(sqlite::Connection& connection) {
  struct Pragma {
    std::string_view sql;
    std::string_view failure;
  };
  static constexpr Pragma kPragmas[] = {
      {"PRAGMA journal_mode = WAL", "apply_db_pragmas: WAL journal_mode failed: "},
      {"PRAGMA synchronous = NORMAL", "apply_db_pragmas: synchronous=NORMAL failed: "},
      {"PRAGMA busy_timeout = 5000", "apply_db_pragmas: busy_timeout failed: "},
      {"PRAGMA foreign_keys = ON", "apply_db_pragmas: foreign_keys=ON failed: "},
  };
  for (const auto& pragma : kPragmas) {
    try {
      connection.execute_batch(pragma.sql);
    } catch (const sqlite::Error& e) {
      log_line(std::string(pragma.failure) + e.what());
    }
  }
}

void run_migrations(sqlite::Connection& connection, std::span<const Migration> steps) {
  const std::int64_t stored = connection.query_int64("PRAGMA user_version");
  if (stored < 0 || stored > std::numeric_limits<std::uint32_t>::max()) {
    throw Error("Integer " + std::to_string(stored) + " out of range at index 0");
  }
  const auto current = static_cast<std::uint32_t>(stored);

  for (const Migration& step : steps) {
    if (step.version <= current) continue;
    sqlite::Transaction transaction(connection);
    connection.execute_batch(step.sql);
    connection.execute_batch("PRAGMA user_version = " + std::to_string(step.version));
    transaction.commit();  // a failure leaves the transaction to roll back on unwinding
  }
}

std::unique_ptr<Database> open_store(const std::filesystem::path& file,
                                     std::span<const Migration> steps, std::size_t readers) {
  // Made 0600 before SQLite sees it, as every file of the data folder: SQLite gives its -wal and
  // -shm files the mode of the store's file.
  platform::touch_private_file(file);
  sqlite::Connection connection = sqlite::Connection::open(file);
  apply_db_pragmas(connection);
  run_migrations(connection, steps);
  if (readers == 0) return std::make_unique<Database>(std::move(connection));
  std::vector<sqlite::Connection> lookups;
  for (std::size_t i = 0; i < readers; ++i) {
    sqlite::Connection reader = sqlite::Connection::open(file);
    reader.execute_batch("PRAGMA busy_timeout = 5000; PRAGMA query_only = ON; "
                         "PRAGMA cache_size = -512;");
    lookups.push_back(std::move(reader));
  }
  return std::make_unique<Database>(std::move(connection), std::move(lookups));
}

Database::Database(sqlite::Connection connection, std::vector<sqlite::Connection> readers)
    : connection_(std::move(connection)) {
  for (sqlite::Connection& reader : readers) {
    readers_.push_back(std::make_unique<Reader>(std::move(reader)));
  }
}

Database::Lock Database::read_lock() {
  if (readers_.empty()) return lock();
  // Threads are numbered as they first read, so the scan workers spread over the readers.
  static std::atomic<std::size_t> next_thread{0};
  thread_local const std::size_t thread_number = next_thread.fetch_add(1);
  Reader& reader = *readers_[thread_number % readers_.size()];
  return Lock(reader.mutex, reader.connection);
}

void Database::close_for_exit() noexcept {
  // Never unlocked: the store stays closed until the process ends. The writing connection closes
  // last, so it is the one that checkpoints the log into the file.
  for (const auto& reader : readers_) {
    reader->mutex.lock();
    reader->connection.close();
  }
  mutex_.lock();
  connection_.close();
}

Database& DatabaseSlot::get() const {
  Database* db = find();
  if (db == nullptr) throw Error(std::string(not_initialised_));
  return *db;
}

void DatabaseSlot::set(std::unique_ptr<Database> database) {
  Database* expected = nullptr;
  if (!db_.compare_exchange_strong(expected, database.get(), std::memory_order_acq_rel)) {
    throw Error(std::string(already_initialised_));  // `database` closes on the way out
  }
  // Owned by the slot from here on, for the life of the process.
  static_cast<void>(database.release());
}

void init_store(DatabaseSlot& slot, const AppHandle& app, std::string_view file_name,
                std::span<const Migration> steps, std::size_t readers) {
  const std::filesystem::path folder = app_data_dir(app);
  slot.set(open_store(folder / file_name, steps, readers));
}

}  // namespace korvanel::db
