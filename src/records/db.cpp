#include "records/db.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <string>

#include "paths.h"
#include "platform/private_files.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel::db {

constinit DatabaseSlot HISTORY_DB("history DB not initialised", "history DB already initialised");
constinit DatabaseSlot SCAN_CACHE_DB("scan_cache DB not initialised",
                                     "scan_cache DB already initialised");
constinit DatabaseSlot ALERTS_DB("alerts DB not initialised", "alerts DB already initialised");

void log_line(std::string_view line) noexcept {
  try {
    // Lines carry file names: their line breaks and other control or direction characters are
    // written out, so nobody's name can add a line of its own.
    std::string text = text::visible_text(line);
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
  if (Database* db = db_.load(std::memory_order_acquire)) return *db;
  Retry* retry = retry_.load(std::memory_order_acquire);
  if (retry == nullptr) throw Error(std::string(not_initialised_));
  if (try_again(*retry, true)) return *db_.load(std::memory_order_acquire);
  std::lock_guard lock(retry->mutex);
  throw Error(retry->failure);
}

Database* DatabaseSlot::find() const noexcept {
  if (Database* db = db_.load(std::memory_order_acquire)) return db;
  Retry* retry = retry_.load(std::memory_order_acquire);
  if (retry == nullptr || !try_again(*retry, false)) return nullptr;
  return db_.load(std::memory_order_acquire);
}

std::optional<std::string> DatabaseSlot::unavailable() const {
  // Asking is a use: a store whose disk has room again opens now rather than be reported closed.
  if (find() != nullptr) return std::nullopt;
  Retry* retry = retry_.load(std::memory_order_acquire);
  if (retry == nullptr) return std::nullopt;
  std::lock_guard lock(retry->mutex);
  return retry->failure;
}

void DatabaseSlot::set(std::unique_ptr<Database> database) {
  Database* expected = nullptr;
  if (!db_.compare_exchange_strong(expected, database.get(), std::memory_order_acq_rel)) {
    throw Error(std::string(already_initialised_));  // `database` closes on the way out
  }
  // Owned by the slot from here on, for the life of the process.
  static_cast<void>(database.release());
}

std::string DatabaseSlot::failure_text(const std::exception& error,
                                       const std::filesystem::path& folder) const {
  if (is_out_of_room(error, folder)) return disk_full_text(folder.string());
  return std::string(not_initialised_);
}

void DatabaseSlot::open_or_retry_later(std::function<std::unique_ptr<Database>()> open,
                                       const std::filesystem::path& folder) {
  try {
    set(open());
  } catch (const std::exception& e) {
    if (db_.load(std::memory_order_acquire) != nullptr) throw;  // already set: nothing to retry
    auto retry = std::make_unique<Retry>();
    retry->open = std::move(open);
    retry->folder = folder;
    retry->failure = failure_text(e, folder);
    retry->next_try = std::chrono::steady_clock::now() + retry_spacing_;
    Retry* expected = nullptr;
    // Lives as long as the process, as the store would have.
    if (retry_.compare_exchange_strong(expected, retry.get())) static_cast<void>(retry.release());
    throw;
  }
}

bool DatabaseSlot::try_again(Retry& retry, bool wait) const noexcept {
  std::unique_lock lock(retry.mutex, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return false;
  }
  if (db_.load(std::memory_order_acquire) != nullptr) return true;  // another thread opened it
  const auto now = std::chrono::steady_clock::now();
  if (now < retry.next_try) return false;
  retry.next_try = now + retry_spacing_;
  try {
    std::unique_ptr<Database> database = retry.open();
    Database* expected = nullptr;
    if (db_.compare_exchange_strong(expected, database.get(), std::memory_order_acq_rel)) {
      static_cast<void>(database.release());
    }
    log_line(fmt::format("db::init_store: {} opened on a later try",
                         not_initialised_.substr(0, not_initialised_.rfind(" not initialised"))));
    return true;
  } catch (const std::exception& e) {
    try {
      retry.failure = failure_text(e, retry.folder);
    } catch (const std::exception&) {
    }
    return false;
  }
}

void init_store(DatabaseSlot& slot, const AppHandle& app, std::string_view file_name,
                std::span<const Migration> steps, std::size_t readers) {
  std::filesystem::path folder;
  try {
    folder = app.app_data_path();
  } catch (const std::exception&) {
    app_data_dir(app);  // throws the folder's own text
    throw;
  }
  slot.open_or_retry_later(
      [folder, file = folder / file_name, steps, readers] {
        platform::open_own_folder(folder);
        return open_store(file, steps, readers);
      },
      folder);
}

bool is_out_of_room(const std::exception& error, const std::filesystem::path& folder) noexcept {
  if (is_disk_full(error)) return true;
  const auto* store_error = dynamic_cast<const sqlite::Error*>(&error);
  if (store_error == nullptr) return false;
  if (store_error->disk_full()) return true;
  return (store_error->code() & 0xff) == SQLITE_CANTOPEN && platform::out_of_files(folder);
}

}  // namespace korvanel::db
