#include "quarantine/quarantine_store.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <span>

#include "platform/private_files.h"
#include "platform/running_executables.h"
#include "quarantine/quarantine_files.h"
#include "records/db.h"
#include "scanner/file_hash.h"
#include "util/clock.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel::quarantine {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPiece = 256 * 1024;

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS quarantine (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            original_path TEXT NOT NULL,\n"
    "            signature_name TEXT NOT NULL,\n"
    "            severity TEXT NOT NULL,\n"
    "            file_hash TEXT NOT NULL,\n"
    "            quarantined_at INTEGER NOT NULL,\n"
    "            encrypted_path TEXT NOT NULL,\n"
    "            original_size INTEGER NOT NULL,\n"
    "            status TEXT NOT NULL DEFAULT 'quarantined'\n"
    "         );\n"
    "         CREATE INDEX IF NOT EXISTS idx_quarantine_status\n"
    "             ON quarantine(status);";

constexpr std::string_view kInsert =
    "INSERT INTO quarantine\n"
    "                (original_path, signature_name, severity, file_hash, quarantined_at, "
    "encrypted_path, original_size, status, original_mode)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'quarantined', ?8)";
constexpr std::string_view kList =
    "SELECT id, original_path, signature_name, severity, file_hash,\n"
    "                    quarantined_at, encrypted_path, original_size, status, original_mode\n"
    "             FROM quarantine\n"
    "             WHERE status = 'quarantined'\n"
    "             ORDER BY quarantined_at DESC";
constexpr std::string_view kGet =
    "SELECT id, original_path, signature_name, severity, file_hash,\n"
    "                    quarantined_at, encrypted_path, original_size, status, original_mode\n"
    "             FROM quarantine WHERE id = ?1";
constexpr std::string_view kMarkDeleted = "UPDATE quarantine SET status = 'deleted' WHERE id = ?1";
constexpr std::string_view kMarkRestored =
    "UPDATE quarantine SET status = 'restored' WHERE id = ?1";
constexpr std::string_view kSetStatus = "UPDATE quarantine SET status = ?2 WHERE id = ?1";
// Only a row that still says "quarantined" needs its blob: one deleted or restored lets it go.
constexpr std::string_view kNamesBlob =
    "SELECT 1 FROM quarantine WHERE encrypted_path = ?1 AND status = 'quarantined' LIMIT 1";
constexpr std::string_view kBlobNames =
    "SELECT encrypted_path FROM quarantine WHERE status = 'quarantined'";

// Room kept in the blob folder for the journal of the writes that free space (marking rows
// deleted or restored), so that a full disk can still be emptied. Enough for the journal's shared
// index and a few pages of frames.
constexpr std::string_view kReserveName = ".reserve";
constexpr std::uint64_t kReserveBytes = 256 * 1024;

// Only for a row whose original could not be removed: the file never left its place.
constexpr std::string_view kRemoveRow = "DELETE FROM quarantine WHERE id = ?1";

// Stores written before the mode was kept lack its column; their rows read it as NULL.
void add_mode_column(sqlite::Connection& connection) {
  auto columns = connection.prepare("PRAGMA table_info(quarantine)");
  while (columns.step()) {
    if (columns.column_text(1) == "original_mode") return;
  }
  connection.execute_batch("ALTER TABLE quarantine ADD COLUMN original_mode INTEGER");
}

void prepare_connection(sqlite::Connection& connection) {
  db::apply_db_pragmas(connection);
  // A row is on the disk when its commit returns, so the original a quarantine removes next (and
  // the blob a delete removes) is never gone while a power cut could still take its row.
  connection.execute_batch("PRAGMA synchronous = FULL");
  connection.execute_batch(kSchema);
  add_mode_column(connection);
}

std::mutex& listeners_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<RestoreListener>& listeners() {
  static std::vector<RestoreListener> list;  // guarded by listeners_mutex()
  return list;
}

void notify_restored(const RestoredFile& file) {
  std::vector<RestoreListener> copy;
  {
    std::lock_guard lock(listeners_mutex());
    copy = listeners();
  }
  for (const auto& listener : copy) listener(file);
}

// The step alone, as callers show it; a full disk is said as such, naming `folder`, because that
// is the one cause the user can act on without knowing the system's error texts.
template <typename F>
auto with_context(const std::string& context, F&& body, const fs::path& folder = {}) {
  try {
    return body();
  } catch (const Error& e) {
    if (!folder.empty() && is_disk_full(e)) {
      throw Error(fmt::format("{}: {}", context, disk_full_text(folder.string())));
    }
    throw Error(context);
  }
}

// A write into the store's own folder: a full disk as with_context says it, any other failure
// (a read-only or unwritable folder) with the system's reason, which the user has to act on.
template <typename F>
auto writing_store(const std::string& context, F&& body, const fs::path& folder) {
  try {
    return body();
  } catch (const Error& e) {
    if (is_disk_full(e)) throw Error(fmt::format("{}: {}", context, disk_full_text(folder.string())));
    throw Error(fmt::format("{}: {}", context, e.what()));
  }
}

// The step, then the reason the system gave: a file that cannot be quarantined is the user's to
// fix (gone, unreadable, not a regular file), so the message says why.
template <typename F>
auto with_reason(const std::string& context, F&& body) {
  try {
    return body();
  } catch (const Error& e) {
    throw Error(fmt::format("{}: {}", context, e.what()));
  }
}

std::string read_fully(platform::SourceFile& source, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = source.read(buffer + got, size - got);
    if (n == 0) break;
    got += n;
  }
  return std::string(buffer, got);
}

// Refuses a file whose content would stay reachable after its name is removed.
void check_single_owner(const std::string& path, const platform::FileIdentity& identity) {
  if (identity.links > 1) {
    throw Error(fmt::format(
        "refusing to quarantine {}: it has {} hard links, so its content would stay reachable "
        "under its other names",
        path, identity.links));
  }
  const auto running = platform::processes_executing(identity.device, identity.inode);
  if (!running.empty()) {
    std::string names;
    for (const auto& process : running) {
      if (!names.empty()) names += ", ";
      names += process.name.empty() ? fmt::format("{}", process.pid)
                                    : fmt::format("{} ({})", process.pid, process.name);
    }
    throw Error(fmt::format("refusing to quarantine {}: it is the executable of running process {}",
                            path, names));
  }
}

bool has_dot_dot(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// Whether `path` is `folder` or lies below it, by whole components.
bool within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The destination guards: their reason, or nothing when the destination may be written.
std::optional<std::string> destination_refusal(const std::string& destination,
                                               const fs::path& app_data) {
  const std::string text = text::lossy_utf8(destination);
  if (text.starts_with("\\\\") || text.starts_with("//")) {
    return "UNC / raw-device paths not allowed";
  }
  const fs::path path(destination);
  if (has_dot_dot(path)) return "`..` traversal not allowed in restore target";
  std::string folded = text::ascii_lower(text);
  for (char& c : folded) {
    if (c == '/') c = '\\';
  }
  const auto in_protected = [&] {
    for (const auto prefix : PROTECTED_PREFIXES) {
      if (folded.starts_with(prefix)) return true;
    }
    return false;
  };
  const auto protected_text =
      fmt::format("destination {} is in a protected system location", destination);
  if (in_protected()) return protected_text;
  if (!path.is_absolute()) return "restore target must be an absolute path";
  // The folder it would really land in counts too, so a link to /etc is no way round the guard.
  std::vector<fs::path> places{path.lexically_normal()};
  std::error_code ec;
  const fs::path real_parent = fs::weakly_canonical(path.parent_path(), ec);
  if (!ec) places.push_back(real_parent / path.filename());
  const fs::path real_app_data = fs::weakly_canonical(app_data, ec);
  for (const auto& place : places) {
    for (const auto folder : SYSTEM_FOLDERS) {
      if (within(place, fs::path(folder))) return protected_text;
    }
    if (within(place, app_data.lexically_normal()) || (!ec && within(place, real_app_data))) {
      return fmt::format("destination {} is inside the application's own data folder", destination);
    }
  }
  return std::nullopt;
}

// Whether the opened folder is the data folder `app_data` or lies below it, judged on the handle.
bool in_data_folder(const platform::FolderHandle& folder, const fs::path& app_data) {
  std::error_code ec;
  const fs::path real = fs::canonical(app_data, ec);
  if (ec) return false;  // no data folder, nothing inside it
  const auto data = platform::identity_of(real);
  if (!data) return false;
  for (const auto& place : folder.ancestry()) {
    if (place.device == data->device && place.inode == data->inode) return true;
  }
  return false;
}

}  // namespace

Json entry_to_json(const QuarantineEntry& entry) {
  Json object = Json::object();
  object["id"] = entry.id;
  object["original_path"] = entry.original_path;
  object["signature_name"] = entry.signature_name;
  object["severity"] = entry.severity;
  object["file_hash"] = entry.file_hash;
  object["quarantined_at"] = entry.quarantined_at;
  object["encrypted_path"] = entry.encrypted_path;
  object["original_size"] = entry.original_size;
  object["status"] = entry.status;
  return object;
}

QuarantineEntry row_to_entry(const sqlite::Statement& row) {
  QuarantineEntry entry;
  entry.id = row.column_int64(0);
  entry.original_path = row.column_text(1);
  entry.signature_name = row.column_text(2);
  entry.severity = row.column_text(3);
  entry.file_hash = row.column_text(4);
  entry.quarantined_at = row.column_int64(5);
  entry.encrypted_path = row.column_text(6);
  entry.original_size = row.column_int64(7);
  entry.status = row.column_text(8);
  if (row.column_count() > 9) {
    if (const auto mode = row.column_optional_int64(9)) {
      entry.original_mode = static_cast<unsigned>(*mode & 07777);
    }
  }
  return entry;
}

void add_restore_listener(RestoreListener listener) {
  std::lock_guard lock(listeners_mutex());
  listeners().push_back(std::move(listener));
}

QuarantineStore QuarantineStore::open(const fs::path& base_dir) {
  const auto wrapper = key_wrap::system_key_wrapper(base_dir);
  return open(base_dir, *wrapper);
}

QuarantineStore QuarantineStore::open(const fs::path& base_dir, key_wrap::KeyWrapper& wrapper) {
  with_context("create app_data_dir", [&] { platform::make_private_dir(base_dir); });
  with_context("create quarantine_store",
               [&] { platform::make_private_dir(base_dir / kBlobFolderName); });
  const aes_gcm::SecretKey key = load_or_create_key(base_dir, wrapper);
  const fs::path db_file = base_dir / "quarantine.db";
  const auto open_db = [&] {
    return with_context("open quarantine.db", [&] {
      // SQLite gives its journal files the database's own mode, so 0600 here covers them too. A
      // file already there is opened as it is, so a read-only folder can still be listed.
      if (!platform::identity_of(db_file)) platform::touch_private_file(db_file);
      sqlite::Connection opened = sqlite::Connection::open(db_file);
      // The journal's files stay when the store closes: on a disk out of files, the one a store
      // got once (from the room kept for that) is its own for good, rather than free for the
      // next store of the data folder that tries to open and leaves a journal behind.
      int keep = 1;
      sqlite3_file_control(opened.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
      return opened;
    });
  };
  sqlite::Connection connection = open_db();
  try {
    prepare_connection(connection);
  } catch (const sqlite::Error& e) {
    if ((e.read_only() || platform::on_read_only_file_system(base_dir)) &&
        platform::identity_of(db_file)) {
      // A read-only file system is still read: the store lists, and its writes fail with the
      // database's text. Nothing can write the file meanwhile, so it is read as it stands.
      connection = with_context("open quarantine.db",
                                [&] { return sqlite::Connection::open_immutable(db_file); });
      prepare_connection(connection);
      QuarantineStore store(base_dir, std::move(connection), key);
      return store;
    }
    // A disk out of files (inodes) is as full as one out of bytes, though SQLite only says it
    // could not open its journal.
    if (!db::is_out_of_room(e, base_dir)) throw;
    // The journal's shared index cannot be made on a full disk. Kept in this connection's own
    // memory instead, the store still reads and can free space; it holds the file to itself
    // meanwhile, so other stores wait for it (busy timeout) rather than share it.
    const auto open_exclusive = [&] {
      connection = open_db();
      connection.execute_batch("PRAGMA locking_mode = EXCLUSIVE");
      prepare_connection(connection);
    };
    try {
      open_exclusive();
    } catch (const sqlite::Error& again) {
      if (!db::is_out_of_room(again, base_dir)) throw;
      // Out of files, the journal itself cannot be made: the room kept for freeing space is one
      // file, given up for it, so the store can still be listed, emptied and restored from.
      try {
        platform::remove_file(base_dir / kBlobFolderName / kReserveName);
        open_exclusive();
      } catch (const Error& last) {
        if (db::is_out_of_room(last, base_dir)) throw Error(disk_full_text(base_dir.string()));
        throw;
      }
    }
  }
  QuarantineStore store(base_dir, std::move(connection), key);
  store.sweep_once();
  // Best effort: on a full or read-only disk there is no room to keep, and nothing to free it for.
  platform::reserve_space(store.blob_dir() / kReserveName, kReserveBytes);
  return store;
}

void QuarantineStore::sweep_once() {
  // Once per folder and process: a store is opened for every operation, and what a killed writer
  // left does not come back while this process runs.
  static std::mutex mutex;
  static std::set<std::string> swept;  // guarded by mutex
  {
    std::lock_guard lock(mutex);
    if (!swept.insert(blob_dir().lexically_normal().native()).second) return;
  }
  try {
    remove_abandoned();
  } catch (const Error&) {
    // Leftovers only cost space; the store works without their removal.
  }
}

std::size_t QuarantineStore::remove_abandoned() {
  std::set<std::string> named;
  {
    std::lock_guard lock(*conn_mutex_);
    auto statement = conn_.prepare_cached(kBlobNames);
    while (statement->step()) named.insert(statement->column_text(0));
  }
  std::set<std::string> suspects;
  // A blob no row names is either a killed writer's or one whose row is being stored right now;
  // the writer holds it locked until its row is committed, and the row is looked up again under
  // the lock, so only the first kind goes.
  const auto abandoned = [&](const std::string& name) {
    if (platform::is_pending_temp_name(name)) return true;
    if (!parse_blob_name(name) || named.contains(name)) return false;
    if (suspects.insert(name).second) return true;
    std::lock_guard lock(*conn_mutex_);
    auto statement = conn_.prepare_cached(kNamesBlob);
    statement->bind(1, name);
    const bool has_row = statement->step();
    statement->reset();
    return !has_row;
  };
  return platform::remove_abandoned_files(blob_dir(), abandoned) +
         platform::remove_abandoned_files(base_dir_,
                                          [](const std::string& name) {
                                            return platform::is_pending_temp_name(name);
                                          }) +
         platform::remove_abandoned_notes(base_dir_);
}

fs::path QuarantineStore::blob_dir() const { return base_dir_ / kBlobFolderName; }

QuarantineEntry QuarantineStore::quarantine_file(const std::string& path,
                                                 const std::string& signature_name,
                                                 const std::string& severity,
                                                 const std::string& file_hash) {
  const std::string read_source = fmt::format("read source {}", path);
  // The file is reached with no link anywhere on its path, and its folder is held open, so what
  // is read, checked and removed is what the name led to when it was scanned: a folder on the
  // way swapped for a link meanwhile leads nowhere else.
  const fs::path source_path(path);
  const std::string name = source_path.filename().native();
  if (name.empty() || name == "." || name == "..") {
    throw Error(fmt::format("{}: not a regular file", read_source));
  }
  const fs::path parent = source_path.has_parent_path() ? source_path.parent_path() : fs::path(".");
  const auto open_folder = [&] {
    try {
      return platform::FolderHandle::open_without_links(parent);
    } catch (const platform::LinkOnPathError& e) {
      throw Error(fmt::format(
          "refusing to quarantine {}: {} on its path is a symbolic link, so the path may now lead "
          "to another file than the one scanned; scan the folder the link points to",
          path, e.what()));
    } catch (const Error& e) {
      throw Error(fmt::format("{}: {}", read_source, e.what()));
    }
  };
  const platform::FolderHandle folder = open_folder();
  if (with_reason(read_source, [&] { return in_data_folder(folder, base_dir_); })) {
    throw Error(fmt::format(
        "refusing to quarantine {}: it is inside the application's own data folder", path));
  }
  auto source =
      with_reason(read_source, [&] { return platform::SourceFile::open_at(folder, name); });
  if (source.kind() == platform::SourceFile::Kind::Symlink) {
    throw Error(fmt::format(
        "refusing to quarantine {}: it is a symbolic link; quarantine the file it points to",
        path));
  }
  if (!source.is_open()) throw Error(fmt::format("{}: not a regular file", read_source));
  const platform::FileIdentity identity = source.identity();
  if (identity.size > aes_gcm::kMaxMessage) {
    throw Error("AES-GCM encrypt failed: message too long");
  }
  check_single_owner(path, identity);
  step("source opened");

  const Uuid uuid = Uuid::random();
  const std::string blob_name = uuid.text() + std::string(kBlobSuffix);
  const fs::path blob_path = blob_dir() / blob_name;
  const std::string aad = blob_aad(uuid, identity.size, path);

  // Seal piece by piece straight into the blob, hashing what is actually moved.
  std::string buffer(kPiece, '\0');
  std::string sealed;
  scanner::Sha256 hasher;
  // Held (and so locked) until the row names the blob: a store opening meanwhile leaves it alone.
  const std::string write_blob = "write encrypted blob";
  auto blob = writing_store(
      write_blob, [&] { return platform::PendingFile::create(blob_path); }, base_dir_);
  {
    BlobSealer sealer(key_, aad);
    writing_store(
        write_blob, [&] { blob.write(sealer.header()); }, base_dir_);
    std::uint64_t left = identity.size;
    while (left > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
      const std::string piece =
          with_reason(read_source, [&] { return read_fully(source, buffer.data(), want); });
      if (piece.size() != want) {
        throw Error(fmt::format("{}: the file shrank while it was read", read_source));
      }
      hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
      sealed.clear();
      try {
        sealer.update(piece, sealed);
      } catch (const Error& e) {
        throw Error(fmt::format("AES-GCM encrypt failed: {}", e.what()));
      }
      writing_store(
          write_blob, [&] { blob.write(sealed); }, base_dir_);
      left -= want;
    }
    const std::string tag = sealer.finish();
    writing_store(
        write_blob,
        [&] {
          blob.write(tag);
          blob.publish(false);
        },
        base_dir_);
  }
  const auto drop_blob = [&] {
    try {
      platform::remove_file(blob_path);
    } catch (const Error&) {
    }
  };

  // Read back: the blob must decrypt to exactly what the source holds now.
  bool same = true;
  try {
    source.rewind();
    decrypt_blob(blob_path, aad, [&](std::string_view plain) {
      if (!same) return;
      const std::string again = read_fully(source, buffer.data(), plain.size());
      if (again != plain) same = false;
    });
    if (same && source.read(buffer.data(), 1) != 0) same = false;
  } catch (const Error& e) {
    drop_blob();
    throw Error(fmt::format("round-trip verify failed: {}", e.what()));
  }
  if (!same) {
    drop_blob();
    throw Error("encryption round-trip mismatch; aborting quarantine");
  }
  step("blob written");

  // Only the content the scan judged is moved: anything else under its name (rewritten, or put
  // there by someone else) was never found to be a threat. A caller with no hash gets the one of
  // what was moved, so a restore can always tell the watcher which content it brings back.
  const std::string moved_hash = scanner::digest_hex(hasher.finish());
  if (!file_hash.empty() && !text::ascii_iequals(file_hash, moved_hash)) {
    drop_blob();
    throw Error(fmt::format("{} changed since it was scanned: scan it again", path));
  }
  const std::string recorded_hash = file_hash.empty() ? moved_hash : file_hash;

  QuarantineEntry entry;
  entry.original_path = path;
  entry.signature_name = signature_name;
  entry.severity = severity;
  entry.file_hash = recorded_hash;
  entry.quarantined_at = static_cast<std::int64_t>(now_unix_secs());
  entry.encrypted_path = blob_name;
  entry.original_size = static_cast<std::int64_t>(identity.size);
  entry.status = "quarantined";
  entry.original_mode = identity.mode;
  try {
    std::lock_guard lock(*conn_mutex_);
    auto insert = conn_.prepare_cached(kInsert);
    insert->bind(1, entry.original_path);
    insert->bind(2, entry.signature_name);
    insert->bind(3, entry.severity);
    insert->bind(4, entry.file_hash);
    insert->bind(5, entry.quarantined_at);
    insert->bind(6, entry.encrypted_path);
    insert->bind(7, entry.original_size);
    insert->bind(8, static_cast<std::int64_t>(identity.mode));
    insert->run();
    entry.id = conn_.last_insert_rowid();
  } catch (const sqlite::Error& e) {
    drop_blob();
    if (db::is_out_of_room(e, base_dir_)) throw Error(disk_full_text(base_dir_.string()));
    throw;
  } catch (const Error&) {
    drop_blob();
    throw;
  }
  blob.discard();  // published: this only closes it and lets its lock go
  step("row stored");

  try {
    source.remove_from(folder, name, [&](std::string_view removal_step) { step(removal_step); });
  } catch (const Error& e) {
    try {
      remove_row(entry.id);
      drop_blob();
    } catch (const Error&) {
      // The row stays and points at an intact blob while the file is also still in place.
    }
    // Removing the name is not removing the threat: while the held file has a name, it is there.
    if (dynamic_cast<const platform::StillLinkedError*>(&e) != nullptr) {
      throw Error(
          fmt::format("the threat is still in the folder of {}: {}; nothing was "
                      "quarantined, scan the folder again",
                      path, e.what()));
    }
    throw Error(fmt::format("delete original {}", path));
  }
  step("original removed");
  return entry;
}

void QuarantineStore::set_status(std::int64_t id, std::string_view marking,
                                 const std::string* status) {
  const auto run = [&] {
    std::lock_guard lock(*conn_mutex_);
    auto statement = conn_.prepare_cached(marking);
    statement->bind(1, id);
    if (status != nullptr) statement->bind(2, *status);
    statement->run();
  };
  try {
    run();
    return;
  } catch (const sqlite::Error& e) {
    if (!db::is_out_of_room(e, base_dir_)) throw;
  }
  // This write frees space (the blob goes right after it), so the room kept for it is given up.
  try {
    platform::remove_file(blob_dir() / kReserveName);
  } catch (const Error&) {
  }
  try {
    run();
  } catch (const sqlite::Error& e) {
    if (db::is_out_of_room(e, base_dir_)) throw Error(disk_full_text(base_dir_.string()));
    throw;
  }
}

void QuarantineStore::remove_row(std::int64_t id) {
  std::lock_guard lock(*conn_mutex_);
  auto statement = conn_.prepare_cached(kRemoveRow);
  statement->bind(1, id);
  statement->run();
}

std::vector<QuarantineEntry> QuarantineStore::list() {
  std::lock_guard lock(*conn_mutex_);
  auto statement = conn_.prepare_cached(kList);
  std::vector<QuarantineEntry> entries;
  while (statement->step()) entries.push_back(row_to_entry(*statement));
  return entries;
}

QuarantineEntry QuarantineStore::get(std::int64_t id) {
  std::lock_guard lock(*conn_mutex_);
  auto statement = conn_.prepare_cached(kGet);
  statement->bind(1, id);
  if (!statement->step()) throw Error(fmt::format("quarantine entry {} not found", id));
  try {
    return row_to_entry(*statement);
  } catch (const sqlite::Error& e) {
    throw Error(fmt::format("row decode: {}", e.what()));
  }
}

namespace {

Uuid checked_blob_name(const QuarantineEntry& entry) {
  const auto uuid = parse_blob_name(entry.encrypted_path);
  if (!uuid) {
    throw Error(fmt::format("blob filename {} is not a valid uuid.qbin", entry.encrypted_path));
  }
  return *uuid;
}

}  // namespace

void QuarantineStore::delete_entry(std::int64_t id) {
  const QuarantineEntry entry = get(id);
  checked_blob_name(entry);
  // The row first: a process killed in between leaves a deleted row beside its blob, which the
  // next sweep removes, never a listed entry without its blob.
  try {
    set_status(id, kMarkDeleted);
  } catch (const Error& e) {
    // A failed commit (a flush the disk refused) may have taken all the same: then the answer says
    // the entry is gone, so the user is not left with a bare disk error for a done delete.
    std::optional<std::string> now;
    try {
      now = get(id).status;
    } catch (const Error&) {
    }
    if (now == std::optional<std::string>("deleted")) {
      try {
        platform::remove_file(blob_dir() / entry.encrypted_path);
      } catch (const Error&) {
        // The sweep removes the blob of the deleted row.
      }
      throw Error(
          fmt::format("entry {} was deleted, but the disk reported an error while it was "
                      "recorded ({}): the deletion may not survive a power loss",
                      id, e.what()));
    }
    throw;  // not deleted: the entry stays listed, as the error says
  }
  step("row marked");
  try {
    platform::remove_file(blob_dir() / entry.encrypted_path);
  } catch (const Error& e) {
    // The blob is still there, so the entry is shown again as it was.
    try {
      set_status(id, kSetStatus, &entry.status);
    } catch (const Error&) {
      // The sweep removes the blob of the deleted row.
    }
    throw Error(fmt::format("remove blob {}: {}", entry.encrypted_path, e.what()));
  }
}

namespace {

// The folders a restore never writes into, as their identities (missing ones are left out).
std::vector<platform::FileIdentity> refused_folders(const fs::path& app_data) {
  std::vector<platform::FileIdentity> folders;
  const auto add = [&](const fs::path& folder) {
    // The folder a link such as /bin leads to is the one a handle meets.
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec) return;
    if (const auto id = platform::identity_of(real)) folders.push_back(*id);
  };
  for (const auto folder : SYSTEM_FOLDERS) add(fs::path(folder));
  add(app_data);
  return folders;
}

// Whether the opened folder is, or lies below, one of `refused`: judged on the handle, so what is
// checked is what the restore writes into.
bool in_refused_folder(const platform::FolderHandle& folder,
                       const std::vector<platform::FileIdentity>& refused) {
  for (const auto& place : folder.ancestry()) {
    for (const auto& bad : refused) {
      if (place.device == bad.device && place.inode == bad.inode) return true;
    }
  }
  return false;
}

// Another user could read or replace what a restore writes below `folder`: it belongs to someone
// else (not root), or others may write to it without the sticky bit.
class ExposedFolderError : public Error {
 public:
  using Error::Error;
};

void check_not_exposed(const fs::path& folder, const platform::FileIdentity& id) {
  const std::string shown = text::path_text(folder);
  if (id.owner != 0 && id.owner != ::geteuid()) {
    throw ExposedFolderError(fmt::format("{} belongs to another user (uid {})", shown, id.owner));
  }
  if (platform::others_can_write(id) && (id.mode & S_ISVTX) == 0) {
    throw ExposedFolderError(
        fmt::format("other users can write to {} (mode {:04o})", shown, id.mode));
  }
}

// The mode a restored file gets from the one it had (or the one of the file it replaces): the
// set-id bits never come back, since the file now belongs to whoever restores it, and neither
// does write for others, nor for a group anyone but the user is in, since that would let
// another user rewrite a file the user trusted back.
unsigned restored_mode(unsigned mode, std::uint32_t group) {
  unsigned kept = mode & 0777 & ~0002u;
  if (platform::group_shared(group)) kept &= ~0020u;
  return kept;
}

}  // namespace

void QuarantineStore::restore(std::int64_t id, const std::optional<std::string>& target,
                              bool force) {
  RestoreConsent consent;
  consent.critical = force;
  restore(id, target, consent);
}

namespace {

// The size and last write of the entry `name` of `folder` itself (a link is not followed); nothing
// when nothing has that name.
std::optional<ExistingFile> existing_file(const platform::FolderHandle& folder,
                                          const std::string& name) {
  struct stat st {};
  if (::fstatat(folder.native_handle(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw last_os_error();
  }
  return ExistingFile{
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// "12 bytes, modified 2026-12-18 04:31 UTC"
std::string describe(const ExistingFile& file) {
  const std::time_t seconds = static_cast<std::time_t>(file.modified_ns / 1'000'000'000);
  return fmt::format("{} bytes, modified {:%Y-%m-%d %H:%M:%S} UTC", file.size,
                     fmt::gmtime(seconds));
}

// A free name beside `name` in `folder`: "report (restored).docx", then "report (restored 2).docx"
// and on.
std::string free_name_beside(const platform::FolderHandle& folder, const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  for (int n = 1; n < 10000; ++n) {
    std::string candidate = n == 1 ? fmt::format("{} (restored){}", stem, extension)
                                   : fmt::format("{} (restored {}){}", stem, n, extension);
    if (candidate.size() <= 255 && !existing_file(folder, candidate)) return candidate;
  }
  throw Error("no free name beside it");
}

// What went wrong, with the system's reason kept: a full disk says so as with_context does.
template <typename F>
auto with_cause(const std::string& context, F&& body, const fs::path& folder = {}) {
  try {
    return body();
  } catch (const Error& e) {
    if (!folder.empty() && is_disk_full(e)) {
      throw Error(fmt::format("{}: {}", context, disk_full_text(folder.string())));
    }
    throw Error(fmt::format("{}: {}", context, e.what()));
  }
}

}  // namespace

std::optional<ExistingFile> QuarantineStore::restore_destination(
    std::int64_t id, const std::optional<std::string>& target) {
  const QuarantineEntry entry = get(id);
  const fs::path destination(target ? *target : entry.original_path);
  const std::string name = destination.filename().native();
  if (name.empty() || name == "." || name == "..") {
    throw Error(fmt::format("invalid restore target {}", destination.native()));
  }
  std::error_code ec;
  if (!fs::is_directory(destination.parent_path(), ec)) return std::nullopt;
  try {
    const platform::FolderHandle folder = platform::FolderHandle::walk_without_links(
        destination.parent_path(), false, check_not_exposed);
    return existing_file(folder, name);
  } catch (const std::exception& e) {
    throw Error(fmt::format("look at {}: {}", destination.native(), e.what()));
  }
}

std::string QuarantineStore::restore(std::int64_t id, const std::optional<std::string>& target,
                                     const RestoreConsent& consent) {
  // What restores killed in this process's life wrote under a temporary name goes first: this
  // store's opening sweeps only once per process.
  platform::remove_abandoned_notes(base_dir_);
  const QuarantineEntry entry = get(id);
  if (entry.status != "quarantined") {
    throw Error(fmt::format("entry {} is not currently quarantined ({})", id, entry.status));
  }
  if (text::ascii_iequals(entry.severity, "critical") && !consent.critical) {
    throw Error("refusing to restore Critical threat without explicit force");
  }
  const std::string destination = target ? *target : entry.original_path;
  const std::string invalid = fmt::format("invalid restore target {}", destination);
  if (destination_refusal(destination, base_dir_)) throw Error(invalid);
  const fs::path destination_path(destination);
  std::string name = destination_path.filename().native();
  const std::string write_context = fmt::format("write restored file to {}", destination);
  if (name.empty() || name == "." || name == "..") throw Error(invalid);

  // The folder is resolved and opened once; every check and every write is made through this
  // handle, so a folder swapped for a link meanwhile changes nothing. A folder that is not there
  // yet is made only once the blob has proved whole.
  std::optional<platform::FolderHandle> folder;
  std::optional<platform::FileIdentity> existing;
  const auto open_folder = [&](bool create) {
    // Every folder on the way, from "/", is reached with no link and checked before anything is
    // looked up or made in it.
    try {
      folder.emplace(platform::FolderHandle::walk_without_links(destination_path.parent_path(),
                                                                create, check_not_exposed));
    } catch (const platform::LinkOnPathError& e) {
      throw Error(fmt::format("{}: {} on its path is a symbolic link, which could lead the file "
                              "somewhere else than the path says; restore it into the folder "
                              "itself",
                              invalid, text::path_text(fs::path(e.what()))));
    } catch (const ExposedFolderError& e) {
      // The restored file would be another user's to read or swap: the entry stays where it is.
      throw Error(fmt::format("refusing to restore {}: {}; restore it into a folder of your own",
                              destination, e.what()));
    } catch (const Error& e) {
      throw Error(fmt::format("{}: {}", write_context, e.what()));
    }
    const bool refused = with_cause(
        write_context, [&] { return in_refused_folder(*folder, refused_folders(base_dir_)); });
    if (refused) throw Error(invalid);
    existing = with_cause(write_context, [&] { return folder->entry(name); });
    if (!existing) return;
    // A file is there: replaced only when the user was shown this very file and agreed, else the
    // restored one goes beside it when asked to, and otherwise nothing happens.
    if (consent.beside) {
      name = with_cause(write_context, [&] { return free_name_beside(*folder, name); });
      existing.reset();
      return;
    }
    const std::optional<ExistingFile> there =
        with_cause(write_context, [&] { return existing_file(*folder, name); });
    if (!consent.replace) {
      throw Error(
          fmt::format("refusing to overwrite existing file at {} without being asked: "
                      "replace it or restore beside it",
                      destination));
    }
    if (there != consent.replace) {
      throw Error(
          fmt::format("the file at {} changed since you were asked about it ({}); nothing "
                      "was restored",
                      destination, there ? describe(*there) : "gone since"));
    }
  };
  std::error_code ec;
  if (fs::is_directory(destination_path.parent_path(), ec)) open_folder(false);

  const Uuid uuid = checked_blob_name(entry);
  const std::string aad =
      blob_aad(uuid, static_cast<std::uint64_t>(entry.original_size), entry.original_path);
  const fs::path blob_path = blob_dir() / entry.encrypted_path;
  // A first pass proves the blob whole before anything is created at the destination, and gives
  // the hash of what will come back (rows may carry none, or the caller's text of it).
  scanner::Sha256 hasher;
  decrypt_blob(blob_path, aad, [&](std::string_view plain) {
    hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  });
  const std::string restored_hash = scanner::digest_hex(hasher.finish());
  step("blob verified");
  // The row must take its mark before anything appears at the destination: where it cannot (a
  // read-only data folder) the restore stops here with the database's text and brings nothing
  // back, rather than leave a file whose entry is still listed and whose retry refuses it.
  set_status(id, kSetStatus, &entry.status);
  if (!folder) open_folder(true);
  const fs::path restored_path = destination_path.parent_path() / name;

  // The watcher learns of the file before it can see it, so it never takes the file back.
  notify_restored(RestoredFile{restored_path.native(), restored_hash, false});
  std::optional<platform::FileIdentity> published;
  with_cause(
      write_context,
      [&] {
        // Outlives the file: a note goes only once its file has its name or is gone.
        std::optional<platform::PendingFileNote> note;
        const fs::path parent = destination_path.parent_path();
        // Where the file system has no unnamed files the threat's bytes land under a temporary
        // name in the user's folder: the restore announces that name as its own, and the data
        // folder notes it, before the file appears, so what a restore killed at any point
        // left there goes at the next start or restore.
        auto file = platform::PendingFile::create_in(*folder, name, [&](const std::string& temp) {
          notify_restored(RestoredFile{(parent / temp).native(), restored_hash, true});
          note.reset();
          note.emplace(platform::PendingFileNote::reserve(base_dir_, parent / temp));
        });
        step("restored file made");
        if (note) {
          note->record(file.identity());
        } else if (existing) {
          // The unnamed file's name while it replaces the file there is the restore's own too.
          notify_restored(
              RestoredFile{(parent / file.replacing_name()).native(), restored_hash, true});
        }
        if (entry.original_mode) {
          file.set_mode(restored_mode(*entry.original_mode, file.identity().group));
        } else if (existing && existing->regular) {
          file.set_mode(restored_mode(existing->mode, file.identity().group));
        }
        decrypt_blob(blob_path, aad, [&](std::string_view plain) { file.write(plain); });
        step("restored file written");
        file.publish(existing.has_value());
        published = folder->entry(name);
      },
      destination_path.parent_path());
  // A process killed from here on leaves a restored row beside its blob, which the next sweep
  // removes.
  try {
    set_status(id, kMarkRestored);
  } catch (const Error&) {
    // Not recorded: the file that came back goes again, so the entry stays whole and listed. A
    // file it replaced cannot come back; the entry is then listed beside the restored copy.
    if (published && !existing) {
      try {
        folder->remove_if_same(name, *published);
      } catch (const Error&) {
      }
    }
    throw;
  }
  step("row marked");
  try {
    platform::remove_file(blob_path);
  } catch (const Error&) {
  }
  return restored_path.native();
}

std::string QuarantineStore::read_blob(const fs::path& blob, std::string_view aad) {
  std::string out;
  decrypt_blob(blob, aad, [&](std::string_view piece) { out.append(piece); });
  return out;
}

void QuarantineStore::decrypt_blob(const fs::path& blob, std::string_view aad,
                                   const std::function<void(std::string_view)>& take) {
  const std::string context = fmt::format("read blob {}", blob.string());
  auto source = with_context(context, [&] { return platform::SourceFile::open(blob); });
  if (!source.is_open()) throw Error(context);
  try {
    open_blob(
        key_, source.identity().size,
        [&](char* buffer, std::size_t size) { return source.read(buffer, size); }, aad, take);
  } catch (const Error& e) {
    if (std::string_view(e.what()) == "read blob") throw Error(context);
    throw;
  }
}

}  // namespace korvanel::quarantine
