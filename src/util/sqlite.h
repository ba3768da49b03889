// A thin RAII layer over SQLite's C API: a connection, prepared statements with parameters bound
// by number, strict column reads, a small per-connection statement cache and transactions.
//
// Every failure throws sqlite::Error whose text is SQLite's own message for the connection
// (sqlite3_errmsg), so the stores can hand it to the front end unchanged. A column read of the
// wrong type throws with a conversion text naming the column instead.
//
// Threading: a Connection and everything prepared on it belong to one thread at a time. It is
// opened without SQLite's own mutex (the stores serialise use with a mutex of their own), so the
// caller must never use one connection from two threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvanel::sqlite {

// An SQLite failure: the message text, SQLite's (extended) result code and, for an I/O failure,
// the system's error number behind it (0 when there is none).
class Error : public korvanel::Error {
 public:
  Error(const std::string& text, int code, int system_errno = 0,
        std::source_location where = std::source_location::current())
      : korvanel::Error(text, where), code_(code), system_errno_(system_errno) {}
  int code() const noexcept { return code_; }
  int system_errno() const noexcept { return system_errno_; }

  // Whether the failure was the disk (or the user's quota) running out of room: SQLite's own
  // "database or disk is full", or an I/O error whose cause the system named so (the shared
  // index of a write-ahead journal cannot be made on a full disk either).
  bool disk_full() const noexcept;
  // Whether the failure was the file system refusing to be written (mounted read-only).
  bool read_only() const noexcept;

 private:
  int code_;
  int system_errno_;
};

// SQLite's storage classes, as sqlite3_column_type reports them.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Connection;

// One prepared statement. Parameters are numbered from 1 (?1, ?2, ...); columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  void bind(int index, std::int64_t value);
  void bind(int index, std::string_view text);  // copied by SQLite
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  void bind(int index, const char* text) { bind(index, std::string_view(text)); }
  void bind_null(int index);
  void bind(int index, const std::optional<std::string>& text);  // NULL when empty

  // Advances to the next row: true when one is available, false when the statement is done.
  bool step();

  // Runs a statement that returns no rows (or whose rows are not wanted) to completion.
  void run();

  // Ready to run again with new parameters; the bindings are cleared.
  void reset() noexcept;

  int column_count() const;
  std::string column_name(int column) const;
  ColumnType column_type(int column) const;

  // Strict reads: the column must hold exactly that storage class, or an Error is thrown
  // ("Invalid column type Null at index: 7, name: threats_json").
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  // NULL reads as nothing; any other class but the named one throws as above.
  std::optional<std::int64_t> column_optional_int64(int column) const;
  std::optional<std::string> column_optional_text(int column) const;

  bool valid() const { return stmt_ != nullptr; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[noreturn]] void fail(int rc) const;
  void check_type(int column, ColumnType wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement lent by the connection's cache: it goes back to the cache (reset, bindings cleared)
// when this goes out of scope. Must not outlive its connection.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return statement_; }
  Statement* operator->() { return &statement_; }

 private:
  friend class Connection;
  CachedStatement(Connection* owner, std::string sql, Statement statement)
      : owner_(owner), sql_(std::move(sql)), statement_(std::move(statement)) {}

  Connection* owner_;
  std::string sql_;
  Statement statement_;
};

class Connection {
 public:
  // Default open flags: read-write, create, URI file names, no SQLite mutex, extended result
  // codes.
  static int default_flags();
  // Opens an existing file that nothing can write while it is open (one on a read-only file
  // system) for reading only, without the journal's files, which such a folder cannot hold.
  static Connection open_immutable(const std::filesystem::path& file);

  // Opens (or creates) the database file. Throws Error with SQLite's text when the file cannot be
  // opened, or when the path holds a NUL byte and so cannot be handed to SQLite at all.
  static Connection open(const std::filesystem::path& file, int flags = default_flags());

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Compiles one statement (only the first statement of `sql` is used).
  Statement prepare(std::string_view sql);

  // The same through the statement cache: a statement compiled earlier on this connection is
  // reused. The cache keeps the kCacheCapacity most recently used statements.
  CachedStatement prepare_cached(std::string_view sql);
  static constexpr std::size_t kCacheCapacity = 16;

  // Runs all statements of `sql` in order (a migration step, BEGIN/COMMIT, a PRAGMA). Rows that
  // the statements return are ignored.
  void execute_batch(std::string_view sql);

  // Runs one cached statement with no parameters and no rows wanted; returns changes().
  std::int64_t execute(std::string_view sql);

  // The first column of the first row of a query without parameters, as an integer.
  std::int64_t query_int64(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;

  // The connection's current error text (sqlite3_errmsg).
  std::string error_message() const;

  sqlite3* handle() const { return db_; }

  // Statements currently held by the cache (for tests and diagnostics).
  std::size_t cached_statements() const { return cache_.size(); }

  // Finalises the cached statements and closes the file now (the last connection to a WAL file
  // checkpoints it and removes it). Nothing may use the connection afterwards.
  void close() noexcept;

 private:
  friend class CachedStatement;
  explicit Connection(sqlite3* db) : db_(db) {}
  void give_back(std::string sql, Statement statement) noexcept;

  struct CacheEntry {
    std::string sql;
    Statement statement;
  };
  sqlite3* db_ = nullptr;
  std::vector<CacheEntry> cache_;  // most recently used last
};

// A transaction that rolls back unless committed. `begin` is the statement that opens it.
class Transaction {
 public:
  explicit Transaction(Connection& connection, std::string_view begin = "BEGIN DEFERRED");
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  // Rolls back now; an error of the rollback itself is thrown.
  void rollback();

 private:
  Connection& connection_;
  bool open_ = true;
};

}  // namespace korvanel::sqlite
