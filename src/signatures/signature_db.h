// The signature database: is this SHA-256 digest a known threat, and under which name and
// severity.
//
// A database is the file signatures.bin read whole into one buffer of its own (a mapping would
// fault once another process truncated or rewrote the file in place), an index of its records
// grouped by the top bits of their digest's first two bytes (as many as the file has records, up
// to all sixteen), and a built-in overlay holding the EICAR test file,
// so the test file is detected even when no file can be read. Both buffers are anonymous memory,
// on huge pages where the system offers them, so filling them costs a few page faults rather
// than one per 4 KiB. When the file lists a digest twice, its first record answers. SignatureDb
// is immutable once built and shared through std::shared_ptr; lookups take no lock and may run
// on any number of threads.
//
// SignatureStore holds the current database (loaded on first use, replaced whole by reload) and
// the path of the installed copy. Handing out a handle takes a read lock only for the copy of the
// pointer, so a hot swap never waits for lookups and never disturbs a scan that holds the old
// database. The free functions below use the process's one store.
//
// signatures.bin (little-endian, no padding): "KVSIG\0\0\0", u32 version (1), u32 count, then
// count records of [32-byte digest][u8 severity code][name bytes][NUL].
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "platform/memory_block.h"
#include "util/error.h"

namespace korvanel::signatures {

class RecordCounter;

using Digest = std::array<std::uint8_t, 32>;

// The SHA-256 of the 68-byte EICAR anti-virus test file.
inline constexpr std::string_view kEicarSha256 =
    "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

// The EICAR test file as its definition allows it besides the bare string: the 68 bytes of the
// string, then only white space (space, tab, CR, LF, Ctrl-Z), 128 bytes at most in all.
inline constexpr std::size_t kEicarStringSize = 68;
inline constexpr std::size_t kEicarMaxFileSize = 128;

// Whether `file` (a whole file's bytes) is the test string followed by white space: 69 to 128
// bytes. The bare 68 bytes are not, as their digest finds them.
bool is_eicar_with_white_space(std::span<const std::uint8_t> file);

// The answer of a lookup; a copy the caller owns.
struct SignatureEntry {
  std::string name;
  std::string severity;  // "Test", "Suspicious", "High" or "Critical"
  std::optional<std::string> family;

  bool operator==(const SignatureEntry&) const = default;
};

// The file could not be opened or read (as opposed to read and found damaged).
class ReadError : public Error {
 public:
  using Error::Error;
};

// The 32 bytes of a text of exactly 64 hexadecimal digits (either case), high digit first.
std::optional<Digest> parse_sha256_hex(std::string_view text) noexcept;

// The severity text of a record's severity code; unknown codes read as "Suspicious".
std::string_view severity_text(std::uint8_t code) noexcept;

class SignatureDb {
 public:
  // No file: the overlay alone.
  SignatureDb();

  // The overlay alone, standing in for a database file that is there but could not be loaded
  // (`failure` says why): the engine then knows the test file only, and says so.
  static SignatureDb unloaded(std::string failure);

  // Reads the file at `path` into memory and indexes it, through a handle checked as a resource
  // file is (open_resource_file: root's or the user's, written by nobody else). Throws ReadError
  // with the OS text when it cannot be opened or read, or with what is wrong with a file others
  // could change, or Error with the format text of the first problem found.
  static SignatureDb open(const std::filesystem::path& path);

  // Indexes a signatures.bin image already in memory. Throws Error with the format texts:
  // "file too small for header", "bad magic", "unsupported version {}",
  // "count {} exceeds plausible max {} for {}-byte body", "record header overruns file",
  // "name not null-terminated".
  static SignatureDb from_bytes(std::vector<std::uint8_t> bytes);

  SignatureDb(SignatureDb&&) noexcept = default;
  SignatureDb& operator=(SignatureDb&&) noexcept = default;
  SignatureDb(const SignatureDb&) = delete;
  SignatureDb& operator=(const SignatureDb&) = delete;

  // File records plus the one overlay entry (also when the file lists the EICAR digest).
  std::uint64_t entry_count() const { return index_count_ + 1; }
  bool has_file() const { return has_file_; }
  // Why a database file that is there could not be loaded; nothing when it was, or when there
  // was no file at all.
  const std::optional<std::string>& load_error() const { return load_error_; }
  // Which records answer lookups: the SHA-256 of the loaded file's bytes, or "none" for the
  // overlay alone (no file, or one that could not be loaded). Equal databases answer alike.
  const std::string& identity() const { return identity_; }

  // A file record wins over the overlay. Allocates only for the answer.
  std::optional<SignatureEntry> lookup(const Digest& digest) const;
  // Text that is not exactly 64 hexadecimal digits finds nothing.
  std::optional<SignatureEntry> lookup(std::string_view sha256_hex) const;

 private:
  // Six bytes per record. The bucket settles the top bits of a digest's first two bytes (all of
  // them in a large file) and `prefix` its next two, which tells almost every pair of a bucket's
  // records apart; only a tie reads the full digests from the records themselves.
#pragma pack(push, 2)
  struct IndexEntry {
    std::uint16_t prefix;  // the digest's third and fourth bytes, big-endian
    std::uint32_t offset;  // of the record's first byte in the file
  };
#pragma pack(pop)
  static_assert(sizeof(IndexEntry) == 6);

  // Index entries whose digests start with the same top bits lie together (the first two bytes
  // shifted right by bucket_shift_, which sizes the table to the record count, at most 65,536
  // buckets); bucket b holds index_[bucket_starts_[b], bucket_starts_[b + 1]).
  // A bucket this large is sorted by digest and searched by halving; a smaller one keeps the
  // file's order and is read through, which costs less than sorting it and no more per lookup.
  // A million records fill a bucket with fifteen on average.
  static constexpr std::size_t kSortedFrom = 32;

  // Validates the bytes (the counter may have seen some of them already) and fills index_ and
  // bucket_starts_.
  void index_records(RecordCounter& counter);
  // The index entry of the first record listing `digest`, or null.
  const IndexEntry* find(const Digest& digest) const;
  const IndexEntry* index() const { return reinterpret_cast<const IndexEntry*>(index_.data()); }

  platform::MemoryBlock bytes_;
  std::size_t size_ = 0;  // of the bytes read, at most bytes_.size()
  bool has_file_ = false;
  std::optional<std::string> load_error_;
  std::string identity_ = "none";
  platform::MemoryBlock index_;
  std::size_t index_count_ = 0;
  std::vector<std::uint32_t> bucket_starts_;
  unsigned bucket_shift_ = 0;
};

// The free form of SignatureDb::lookup, as scans call it.
std::optional<SignatureEntry> lookup(const SignatureDb& db, std::string_view sha256_hex);

// Builds a database from the installed copy when it exists, else from `resource_path()` (asked
// only then). Never fails: a file that cannot be used is reported to `errors` as
// "[korvanel] signature DB unavailable ({}); falling back to embedded set" and gives the overlay
// alone. An installed copy that exists is never passed over, even when it is damaged, and one
// whose presence cannot be told (its folder cannot be looked at) is not taken for absent. Only a
// missing file gives a database without load_error(); a file that is there but fails to open or
// read is tried `attempts` times in all before it counts as not loaded.
std::shared_ptr<const SignatureDb> load_db_from(
    const std::optional<std::filesystem::path>& installed,
    const std::function<std::filesystem::path()>& resource_path, std::ostream& errors,
    int attempts = 3);

class SignatureStore {
 public:
  struct Config {
    // Where the shipped copy lies; asked on each load that has no installed copy.
    std::function<std::filesystem::path()> resource_path;
    // Where load failures are reported (standard error in the program).
    std::ostream* errors = nullptr;
    // While the current database is one that could not be loaded, current() loads it again at
    // most this often, so a file that failed to read once is not lost for the whole run.
    std::chrono::milliseconds retry_spacing = std::chrono::seconds(30);
  };

  explicit SignatureStore(Config config);
  SignatureStore(const SignatureStore&) = delete;
  SignatureStore& operator=(const SignatureStore&) = delete;

  // The current database. The first call loads it while other first callers wait; later calls
  // only copy the handle under the read lock, except that while the current database could not
  // be loaded, one caller every retry_spacing loads it again first (the others go on with the
  // current one meanwhile).
  std::shared_ptr<const SignatureDb> current();

  // A fresh database from the installed copy or the resource copy; touches no current state.
  std::shared_ptr<const SignatureDb> load() const;

  // Loads a fresh database without holding a lock, then puts it in place of the current one.
  // Returns its entry count. Holders of the old database keep it until they let go. When the
  // file is there but could not be loaded, the current database stays and Error says why.
  std::uint64_t reload();

  // The installed copy's path, preferred by every later load. Reloads nothing.
  void set_data_path(std::filesystem::path path);
  std::optional<std::filesystem::path> data_path() const;

 private:
  Config config_;

  mutable std::shared_mutex path_mutex_;
  std::optional<std::filesystem::path> data_path_;  // guarded by path_mutex_

  // A database that could not be loaded: loaded again now when a try is due.
  void retry_unloaded();

  std::once_flag created_;
  mutable std::shared_mutex db_mutex_;
  std::shared_ptr<const SignatureDb> db_;  // guarded by db_mutex_; set once created_ has run
  std::atomic<bool> unloaded_{false};      // db_ is a database that could not be loaded
  std::mutex retry_mutex_;
  std::chrono::steady_clock::time_point next_retry_;  // guarded by retry_mutex_
};

// The process's store (SIGNATURE_DB and SIGNATURE_DATA_PATH): the resource copy found by
// resources_dir("data/signatures.bin"), failures reported on standard error.
SignatureStore& signature_store();

std::shared_ptr<const SignatureDb> current_db();
std::shared_ptr<const SignatureDb> load_db();
std::uint64_t reload_db();
void set_data_path(std::filesystem::path path);

// The installed copy's place: the application-data folder (created with its parents, a failure
// to create it ignored) joined with "signatures.bin"; nothing when the shell cannot name the
// folder. Does not look at the file.
std::optional<std::filesystem::path> app_data_signatures_path(const AppHandle& app);

}  // namespace korvanel::signatures
