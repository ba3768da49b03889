/*
 * Wraps SQLite handles in owning types and turns failing result codes into exceptions. A
 * Connection compiles SQL into a Statement, which is bound, stepped and read column by column.
 * Cached statements are lent out of the connection's list and come back through their destructor,
 * reset and ready for the next borrower. A lent statement keeps its connection's address, so it
 * must be gone before that connection is moved or destroyed. Transaction runs its SQL on a
 * borrowed connection and rolls back on scope exit unless it was ended before.
 */
#include "util/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace korvanel::sqlite {
namespace {

Error connection_error(sqlite3* db, int rc) {
  // Without a handle, as when SQLite could not allocate one, there is no connection message to ask
  // for, so the generic text of the code is used.
  if (db == nullptr) return Error(sqlite3_errstr(rc), rc);
  return Error(sqlite3_errmsg(db), rc, sqlite3_system_errno(db));
}

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Float:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
    case ColumnType::Null:
      break;
  }
  return "Null";
}

// SQLite takes lengths as int, and a negative length means "read up to the NUL". A size of
// 2147483648 would wrap to such a negative number, so it is refused as too big.
int size_as_int(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw Error(sqlite3_errstr(SQLITE_TOOBIG), SQLITE_TOOBIG);
  }
  return static_cast<int>(size);
}

}  // namespace

bool Error::disk_full() const noexcept {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR. The errno counts only beside an I/O or open failure.
  const int primary = code_ & 0xff;
  if (primary == SQLITE_FULL) return true;
  return (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) &&
         (system_errno_ == ENOSPC || system_errno_ == EDQUOT);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  other.db_ = nullptr;
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Self-assignment would otherwise finalize the very statement being kept.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.db_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::fail(int rc) const { throw connection_error(db_, rc); }

// Parameter indexes start at 1, while column indexes start at 0. SQLite refuses to bind on a
// statement that has been stepped and not yet reset.
void Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text(stmt_, index, text.data(), size_as_int(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(rc);
}

void Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) {
    bind(index, std::string_view(*text));
  } else {
    bind_null(index);
  }
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(rc);
}

void Statement::run() {
  // Rows are discarded, but stepping to the end matters: a statement that returns rows finishes
  // its work only then.
  while (step()) {
  }
}

void Statement::reset() noexcept {
  // The result is ignored because it repeats the error of the last step, which step() has already
  // thrown.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

// SQLite would silently convert a value to the type asked for, and an index out of range is
// undefined there. Both throw here instead: the text '12' read through column_int64 gives "Invalid
// column type Text at index: 0, name: n" for a first column n.
void Statement::check_type(int column, ColumnType wanted) const {
  if (column < 0 || column >= column_count()) {
    throw Error("Invalid column index: " + std::to_string(column), SQLITE_RANGE);
  }
  const ColumnType found = column_type(column);
  if (found == wanted) return;
  std::string text = "Invalid column type ";
  text += type_name(found);
  text += " at index: " + std::to_string(column) + ", name: " + column_name(column);
  throw Error(text, SQLITE_MISMATCH);
}

std::int64_t Statement::column_int64(int column) const {
  check_type(column, ColumnType::Integer);
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::column_text(int column) const {
  check_type(column, ColumnType::Text);
  const auto* bytes = sqlite3_column_text(stmt_, column);
  // Asked for after the text, so that it counts the bytes of the UTF-8 form. Using this size keeps
  // any NUL bytes inside the value.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr) {
    // Only an out-of-memory while converting leaves no text behind.
    throw Error(sqlite3_errstr(SQLITE_NOMEM), SQLITE_NOMEM);
  }
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::column_optional_int64(int column) const {
  // A bad index skips this branch on purpose, so that column_int64 below throws the index error.
  if (column >= 0 && column < column_count() && column_type(column) == ColumnType::Null) {
    return std::nullopt;
  }
  return column_int64(column);
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (column >= 0 && column < column_count() && column_type(column) == ColumnType::Null) {
    return std::nullopt;
  }
  return column_text(column);
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owner_(other.owner_), sql_(std::move(other.sql_)), statement_(std::move(other.statement_)) {
  // The moved-from object must not hand anything back when it is destroyed.
  other.owner_ = nullptr;
}

CachedStatement::~CachedStatement() {
  if (owner_ != nullptr && statement_.valid()) {
    owner_->give_back(std::move(sql_), std::move(statement_));
  }
}

// ---- Connection ----

namespace {

// A handle with extended result codes on; a failed open throws with SQLite's text for it.
sqlite3* open_handle(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Built before the close, because the message and errno belong to the handle. SQLite usually
    // supplies a handle even when opening fails, and it must still be closed.
    Error error = connection_error(db, rc);
    sqlite3_close_v2(db);
    throw error;
  }
  // Callers of open() choose their own flags, so extended codes are switched on here whatever they
  // passed.
  sqlite3_extended_result_codes(db, 1);
  return db;
}

}  // namespace

int Connection::default_flags() {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
         SQLITE_OPEN_EXRESCODE;
}

// Opens read-only with immutable=1, under which SQLite takes no locks and does not look for
// changes, so the file must not change while it is open.
Connection Connection::open_immutable(const std::filesystem::path& file) {
  const std::string& name = file.native();
  if (name.find('\0') != std::string::npos) {
    throw Error("path contains a NUL byte and cannot be opened", SQLITE_CANTOPEN);
  }
  std::string uri = "file:";
  for (const char c : name) {
    // These characters have a meaning in a URI: "/d/a?b%.db" becomes
    // "file:/d/a%3Fb%25.db?immutable=1". Unescaped, the name would end at the question mark.
    if (c == '?' || c == '#' || c == '%') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  uri += "?immutable=1";
  return Connection(open_handle(
      uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE));
}

bool Error::read_only() const noexcept {
  return system_errno_ == EROFS || (code_ & 0xff) == SQLITE_READONLY;
}

Connection Connection::open(const std::filesystem::path& file, int flags) {
  std::string name = file.native();
  if (name.find('\0') != std::string::npos) {
    throw Error("path contains a NUL byte and cannot be opened", SQLITE_CANTOPEN);
  }
  // With URI names on, a relative name starting with "file:" would be read as a URI; keep plain
  // paths plain.
  if ((flags & SQLITE_OPEN_URI) != 0 && name.starts_with("file:")) name = "./" + name;

  return Connection(open_handle(name, flags));
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  cache_.clear();  // statements first: the connection closes only when none is left
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // No tail pointer is passed, so only the first statement in the text is compiled; execute_batch
  // is the way to run several.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), size_as_int(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw connection_error(db_, rc);
  }
  if (stmt == nullptr) {
    // Only white space or comments: SQLite compiles nothing, which is a misuse of this call.
    throw Error("empty SQL statement", SQLITE_MISUSE);
  }
  return Statement(db_, stmt);
}

CachedStatement Connection::prepare_cached(std::string_view sql) {
  const auto found = std::find_if(cache_.begin(), cache_.end(),
                                  [&](const CacheEntry& entry) { return entry.sql == sql; });
  if (found != cache_.end()) {
    // The entry leaves the cache while lent, so a nested request for the same SQL compiles a
    // second statement instead of disturbing the first one's rows and bindings.
    CachedStatement lent(this, std::move(found->sql), std::move(found->statement));
    cache_.erase(found);
    return lent;
  }
  return CachedStatement(this, std::string(sql), prepare(sql));
}

void Connection::give_back(std::string sql, Statement statement) noexcept {
  // Resetting ends the statement's hold on the database and clears its bindings, so an idle entry
  // blocks nothing and the next borrower starts with NULL parameters.
  statement.reset();
  if (db_ == nullptr) return;
  cache_.push_back({std::move(sql), std::move(statement)});
  // Returned statements go to the back, so the front one has gone unused longest and is dropped
  // first.
  if (cache_.size() > kCacheCapacity) cache_.erase(cache_.begin());
}

void Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    const std::string error_text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw Error(error_text, rc, sqlite3_system_errno(db_));
  }
}

std::int64_t Connection::execute(std::string_view sql) {
  auto statement = prepare_cached(sql);
  statement->run();
  // SQLite counts the latest INSERT, UPDATE or DELETE, so after another kind of statement, such as
  // CREATE TABLE, this is still the earlier number.
  return changes();
}

std::int64_t Connection::query_int64(std::string_view sql) {
  auto statement = prepare_cached(sql);
  if (!statement->step()) throw Error("Query returned no rows", SQLITE_DONE);
  // Only the first row's first column is read; further rows are abandoned when the statement is
  // given back.
  return statement->column_int64(0);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::string Connection::error_message() const { return sqlite3_errmsg(db_); }

// ---- Transaction ----

Transaction::Transaction(Connection& connection, std::string_view begin) : connection_(connection) {
  // If this throws, the object was never constructed, so its destructor issues no ROLLBACK.
  connection_.execute_batch(begin);
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    connection_.execute_batch("ROLLBACK");
  } catch (const Error&) {
    // SQLite may already have rolled back by itself (after an I/O or full-disk error); nothing is
    // left to undo then.
  }
}

void Transaction::commit() {
  connection_.execute_batch("COMMIT");
  // Cleared only after COMMIT succeeds: if it throws, for instance because the database is busy,
  // the destructor still rolls back.
  open_ = false;
}

void Transaction::rollback() {
  // Cleared first, so that a ROLLBACK that throws is not tried again by the destructor.
  open_ = false;
  connection_.execute_batch("ROLLBACK");
}

}  // namespace korvanel::sqlite
