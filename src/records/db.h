// The common way into the SQLite stores: connection set-up (pragmas), numbered schema migrations
// above PRAGMA user_version, one writing connection per store behind a mutex (and, for the scan
// cache, reading connections beside it), and the process-wide once-set slots HISTORY_DB,
// SCAN_CACHE_DB and ALERTS_DB.
//
// The store classes (history, alerts, scan cache) take a Database& so tests open their own on a
// temporary file; only the program's wiring (the init_db functions and the command bodies) goes
// through the slots. A Database's mutex is held for one statement, including reading its rows, or
// one transaction; nobody holds two store mutexes at once. A slot is set at most once, before any background thread
// starts, and then only read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "util/clock.h"
#include "util/sqlite.h"

namespace korvanel::db {

// One step of a schema: the version it brings the file to and its SQL (may be several
// statements). A store's list is ordered with strictly increasing versions starting at 1.
struct Migration {
  std::uint32_t version;
  std::string_view sql;
};

// Sets journal_mode WAL, synchronous NORMAL, busy_timeout 5000 ms and foreign_keys ON, in this
// order. A failing pragma writes one line to standard error and the next one is still set.
void apply_db_pragmas(sqlite::Connection& connection);

// Applies every step above the file's user_version, each in its own transaction that also sets
// user_version to the step's version. Throws the first error: a negative user_version, or the
// failing step's SQLite error after rolling that step back (earlier steps stay committed, later
// ones are not tried).
void run_migrations(sqlite::Connection& connection, std::span<const Migration> steps);

// One store's connection and the mutex that serialises every use of it; optionally more
// connections to the same file for lookups, each with its own mutex. In WAL mode their reads go on
// while the first connection writes, so many scan threads looking rows up neither wait for a
// transaction of many rows nor queue on one lock.
class Database {
 public:
  explicit Database(sqlite::Connection connection) : connection_(std::move(connection)) {}
  Database(sqlite::Connection connection, std::vector<sqlite::Connection> readers);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Exclusive use of the connection while the Lock lives.
  class Lock {
   public:
    sqlite::Connection& operator*() const { return *connection_; }
    sqlite::Connection* operator->() const { return connection_; }

   private:
    friend class Database;
    Lock(std::mutex& mutex, sqlite::Connection& connection)
        : lock_(mutex), connection_(&connection) {}
    std::unique_lock<std::mutex> lock_;
    sqlite::Connection* connection_;
  };

  Lock lock() { return Lock(mutex_, connection_); }
  // A reading connection when the store has them (each thread keeps to one), else the same as
  // lock(). Only for statements that write nothing.
  Lock read_lock();

  // The program's end: waits for the statements in progress, closes the file and keeps the
  // mutexes for good, so a thread still running blocks instead of using a closed connection until
  // the process exits.
  void close_for_exit() noexcept;

 private:
  struct Reader {
    explicit Reader(sqlite::Connection c) : connection(std::move(c)) {}
    std::mutex mutex;
    sqlite::Connection connection;  // guarded by mutex
  };

  std::mutex mutex_;
  sqlite::Connection connection_;  // guarded by mutex_
  std::vector<std::unique_ptr<Reader>> readers_;
};

// Opens a store file for reading and writing (created when missing), applies the pragmas and the
// migrations, and opens `readers` more connections for lookups (query_only, a small page cache).
// Throws the open or migration error; the connections are closed then.
std::unique_ptr<Database> open_store(const std::filesystem::path& file,
                                     std::span<const Migration> steps, std::size_t readers = 0);

// A process-wide store connection: unset until it opens, then set for good. A store whose
// init_db failed is opened again when it is next needed (at most once per `retry_spacing`), so a
// disk that was full at start-up and has room again brings it back without a restart.
class DatabaseSlot {
 public:
  constexpr DatabaseSlot(std::string_view not_initialised, std::string_view already_initialised,
                         std::chrono::milliseconds retry_spacing = std::chrono::seconds(2))
      : not_initialised_(not_initialised),
        already_initialised_(already_initialised),
        retry_spacing_(retry_spacing) {}
  DatabaseSlot(const DatabaseSlot&) = delete;
  DatabaseSlot& operator=(const DatabaseSlot&) = delete;

  // The store (opened now when it failed before and a try is due), or Error with what keeps it
  // closed: "the disk holding <folder> is full" while that is the reason, else the store's "not
  // initialised" text.
  Database& get() const;
  // The store, or nullptr; a store that failed to open is tried again as get() does, but never
  // waited for (a caller on a hot path goes on without it while another thread tries).
  Database* find() const noexcept;

  // Nothing while the store is open or no open was ever tried; otherwise the text get() answers
  // now ("the disk holding <folder> is full", or the "not initialised" text), after a try to open
  // it when one is due, as find() makes. For the window's report of stores that could not be
  // opened.
  std::optional<std::string> unavailable() const;

  // Takes `database` for the rest of the process. When the slot is already set, `database` is
  // closed and Error with the store's "already initialised" text is thrown.
  void set(std::unique_ptr<Database> database);

  // Opens the store with `open` and takes it; when that fails, keeps `open` to try again later
  // (see get) and rethrows. `folder` is the store's folder, named when its disk is full.
  void open_or_retry_later(std::function<std::unique_ptr<Database>()> open,
                           const std::filesystem::path& folder);

  // Database::close_for_exit on the store when it was set; nothing otherwise.
  void close_for_exit() noexcept {
    if (Database* database = db_.load(std::memory_order_acquire)) database->close_for_exit();
  }

 private:
  struct Retry {
    std::mutex mutex;
    std::function<std::unique_ptr<Database>()> open;  // guarded by mutex
    std::filesystem::path folder;
    std::string failure;                                // guarded by mutex
    std::chrono::steady_clock::time_point next_try;     // guarded by mutex
  };
  // Tries `retry` once when a try is due; true when the store is set afterwards.
  bool try_again(Retry& retry, bool wait) const noexcept;
  std::string failure_text(const std::exception& error, const std::filesystem::path& folder) const;

  std::string_view not_initialised_;
  std::string_view already_initialised_;
  std::chrono::milliseconds retry_spacing_;
  // Never cleared: the Database lives until the process ends (closed at its end, see
  // close_for_exit), so readers need no lock to reach it. Set by a later try from get() and
  // find() too, which are const to their callers.
  mutable std::atomic<Database*> db_{nullptr};
  // Set when an open failed; lives as long as the process.
  std::atomic<Retry*> retry_{nullptr};
};

// init_db's steps for one store: the application-data folder (created when missing), the store's
// file in it opened with open_store, and the slot set. Throws the first error; the slot then tries
// these steps again when the store is next needed.
void init_store(DatabaseSlot& slot, const AppHandle& app, std::string_view file_name,
                std::span<const Migration> steps, std::size_t readers = 0);

// The program's store connections (set by history::init_db, scan_cache::init_db, alerts::init_db).
extern DatabaseSlot HISTORY_DB;
extern DatabaseSlot SCAN_CACHE_DB;
extern DatabaseSlot ALERTS_DB;

// Whether `error`, met while using a store in `folder`, was that folder's disk running out of
// room: out of bytes or quota (the system's or SQLite's report of it), or out of files, which
// SQLite reports only as "unable to open database file" when it cannot create its journal.
bool is_out_of_room(const std::exception& error, const std::filesystem::path& folder) noexcept;

// Writes `line` and a line break to standard error in one write, so lines from several threads
// do not mix; control and direction characters of `line` are written out ("[U+000A]").
void log_line(std::string_view line) noexcept;

// A Unix-milliseconds stamp from `clock`, 0 before 1970.
std::int64_t stamp_ms(const Clock& clock);

}  // namespace korvanel::db
