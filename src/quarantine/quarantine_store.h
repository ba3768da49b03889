// The quarantine store: moves a detected file into an encrypted blob with a row in quarantine.db,
// and lists, restores and deletes what it holds.
//
// A store is opened for one operation on the application-data folder and destroyed after it
// (which wipes its key). Moving a file is loss-free: the blob is written, flushed and read back,
// and its row committed, before the original is removed; when removing the original fails, row
// and blob go again. So a crash leaves the file in its place, in the quarantine, or in both.
// Restores reach the destination folder with no link on the way, checking every folder from "/"
// to be root's or the user's and closed to others' writes (or sticky), open it once and check and
// write through that handle only, give the file no write for others (nor for a group anyone
// else is in) and no set-id bit, write into an unnamed file that gets its name when it is whole
// (where the file system has none, into a temporary name that a note in the data folder names until
// then, so a killed restore's file is removed at the next start or restore), and tell the restore
// listeners about the file before it appears. A restore proves its row can be marked before it
// writes anything, so a data folder that cannot be written brings nothing back. Deletes and
// restores mark the row before they remove the blob, and opening a store removes what killed
// writers left in the blob folder: temporary files, and blobs that no "quarantined" row names. So a
// row and its blob always agree.
//
// A full disk still lets the store be opened, listed, emptied and restored from: the store keeps
// a little room of its own for the writes that free space. Writes that add data fail with "the
// disk holding <folder> is full".
//
// Threading: a store belongs to one thread. Several stores (the commands and the real-time
// watcher) may be open on one folder at once; SQLite's locking arbitrates their writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/key_wrap.h"
#include "util/aes_gcm.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace korvanel::quarantine {

struct QuarantineEntry {
  std::int64_t id = 0;
  std::string original_path;
  std::string signature_name;
  std::string severity;
  std::string file_hash;
  std::int64_t quarantined_at = 0;
  std::string encrypted_path;  // the blob's file name inside quarantine_store
  std::int64_t original_size = 0;
  std::string status;  // "quarantined", "restored" or "deleted"
  // The file's permission bits when it was moved; nothing for rows stored before they were kept.
  std::optional<unsigned> original_mode;
};

// The JSON object of an entry, keys in field order.
Json entry_to_json(const QuarantineEntry& entry);

// A file at a restore's destination, as the window names it to the user: its size and its last
// write (nanoseconds since 1970).
struct ExistingFile {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const ExistingFile&) const = default;
};

// What the user agreed to for one restore. Bringing back a Critical threat and replacing a file
// that is there are two questions: neither answer stands for the other.
struct RestoreConsent {
  bool critical = false;  // "This is a Critical threat. Force restore anyway" was ticked
  // The file at the destination the user was shown and agreed to replace; replaced only while it
  // is still that file (same size and last write).
  std::optional<ExistingFile> replace;
  // Restore under a free name beside a file that is there ("report (restored).docx") instead.
  bool beside = false;
};

// Reads the columns of the list and get statements (the nine of the JSON object, then the mode);
// a value of another type throws.
QuarantineEntry row_to_entry(const sqlite::Statement& row);

// The lower-case Windows prefixes a restore refuses (kept so the file format's rows from Windows
// are judged the same way here).
inline constexpr std::string_view PROTECTED_PREFIXES[] = {
    "c:\\windows\\",
    "c:\\program files\\windowsapps\\",
    "c:\\programdata\\microsoft\\windows defender\\",
};

// The system folders of this platform that a restore refuses, the folder itself and below.
inline constexpr std::string_view SYSTEM_FOLDERS[] = {
    "/etc", "/usr", "/bin", "/sbin", "/lib", "/lib64", "/boot", "/proc", "/sys", "/dev",
};

// A file given back by a restore: where it will be and the hash of its content. `temporary` marks
// the restore's own temporary file, which only exists while the restore writes it (on file
// systems that have no unnamed files).
struct RestoredFile {
  std::string path;
  std::string file_hash;
  bool temporary = false;
};
using RestoreListener = std::function<void(const RestoredFile&)>;

// Registers a listener that restores in this process call (on the restoring thread) before the
// restored file, or its temporary file, appears at its path, so a watcher of the folder knows it
// before it can see the file. Listeners stay for the process's life; they must be quick and must
// not throw.
void add_restore_listener(RestoreListener listener);

class QuarantineStore {
 public:
  // Opens the store on `base_dir`, wrapping its key with the platform's key wrapping.
  static QuarantineStore open(const std::filesystem::path& base_dir);
  // The same with the given key wrapping (tests use a fake).
  static QuarantineStore open(const std::filesystem::path& base_dir, key_wrap::KeyWrapper& wrapper);

  QuarantineStore(QuarantineStore&&) = default;
  QuarantineStore& operator=(QuarantineStore&&) = delete;
  QuarantineStore(const QuarantineStore&) = delete;
  QuarantineStore& operator=(const QuarantineStore&) = delete;
  ~QuarantineStore() = default;  // the key wipes itself

  // Moves the file named by `path` into the quarantine. The file is reached with no symbolic link
  // in any component of `path`, and only while its content has the hash the caller passed ("<path>
  // changed since it was scanned: scan it again" otherwise, leaving everything as it was); a
  // caller with no hash gets the hash of what was moved recorded. Refuses links on the way,
  // anything inside the data folder, files with other hard links and files that a running process
  // executes, naming them. The threat counts as moved only once the file it read has no name left:
  // one swapped away under another name meanwhile is still there, and then nothing is stored and
  // the error says so ("the threat is still in the folder of <path>: …").
  QuarantineEntry quarantine_file(const std::string& path, const std::string& signature_name,
                                  const std::string& severity, const std::string& file_hash);

  std::vector<QuarantineEntry> list();
  QuarantineEntry get(std::int64_t id);
  void delete_entry(std::int64_t id);
  // Refuses, and keeps the entry, when the destination's folder or one above it belongs to another
  // user (not root) or others may write to it without the sticky bit.
  // A file that is already at the destination is never replaced unless `consent.replace` names
  // it (refused with "refusing to overwrite existing file at <path> without being asked: replace
  // it or restore beside it" otherwise, and with "the file at <path> changed since you were asked
  // about it (N bytes, modified <time>); nothing was restored" when it is another now), or the
  // file comes back beside it under a free name with `consent.beside`. Answers the path the file
  // came back to. Errors keep their cause ("write restored file to <path>: Permission denied").
  std::string restore(std::int64_t id, const std::optional<std::string>& target,
                      const RestoreConsent& consent);
  // restore with `force` as the Critical consent alone.
  void restore(std::int64_t id, const std::optional<std::string>& target, bool force);
  // The file at the destination restore would write (the entry's path, or `target`), for the
  // window to name before it asks; nothing when none is there. Throws the look's error.
  std::optional<ExistingFile> restore_destination(std::int64_t id,
                                                  const std::optional<std::string>& target);

  // Removes what killed writers left in the blob folder and the data folder: temporary files no
  // writer holds, and blobs that no "quarantined" row names (those of rows deleted or restored by
  // a process killed before it removed them). Opening a store does this once per folder and
  // process. Returns how many files went.
  std::size_t remove_abandoned();

  // The decrypted bytes of a blob file (held in memory: for small files and checks).
  std::string read_blob(const std::filesystem::path& blob, std::string_view aad);

  const std::filesystem::path& base_dir() const { return base_dir_; }
  std::filesystem::path blob_dir() const;

  // Called with a step's name just before that step of quarantine_file runs ("blob written",
  // "row stored", "original moved aside", "original found aside", "original removed"), once a
  // restore has proved the blob whole ("blob verified"), has made the file it writes ("restored
  // file made"), has written it but not yet named it ("restored file written"), and when a delete
  // or restore has marked its row but not yet removed the blob ("row marked"); tests use it to stop
  // a child process between steps.
  void set_step_hook(std::function<void(std::string_view step)> hook) { hook_ = std::move(hook); }

 private:
  QuarantineStore(std::filesystem::path base_dir, sqlite::Connection connection,
                  const aes_gcm::SecretKey& key)
      : base_dir_(std::move(base_dir)), conn_(std::move(connection)), key_(key) {}

  void step(std::string_view name) const {
    if (hook_) hook_(name);
  }
  void decrypt_blob(const std::filesystem::path& blob, std::string_view aad,
                    const std::function<void(std::string_view)>& take);
  void remove_row(std::int64_t id);
  // Runs `marking` (?1 the id, ?2 `status` when given); on a full disk the room the store keeps is
  // given up for it once.
  void set_status(std::int64_t id, std::string_view marking, const std::string* status = nullptr);
  void sweep_once();

  std::filesystem::path base_dir_;
  std::unique_ptr<std::mutex> conn_mutex_ = std::make_unique<std::mutex>();
  sqlite::Connection conn_;  // guarded by *conn_mutex_
  aes_gcm::SecretKey key_;
  std::function<void(std::string_view)> hook_;
};

}  // namespace korvanel::quarantine
