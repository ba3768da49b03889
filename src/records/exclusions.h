// The user's exclusions: whole paths, file hashes and file extensions that scans skip.
//
// exclusions.json is the stored form; EXCLUSIONS_CACHE is the in-memory copy that `is_excluded`
// reads. The copy is refreshed from the file at start-up (`init`) and by every add, remove and
// listing. `is_excluded` is called from many threads at once and holds the cache's lock only for
// its short in-memory test; the commands do their file work without it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "util/json.h"
#include "util/json_reader.h"

namespace korvanel {

struct Exclusions {
  std::vector<std::string> paths;       // trimmed, letter case as entered
  std::vector<std::string> hashes;      // trimmed, lower-case
  std::vector<std::string> extensions;  // "." + lower-case extension without leading dots

  bool operator==(const Exclusions&) const = default;
};

// The in-memory exclusions.
class ExclusionSet {
 public:
  // Replaces the lists whole; from then on they are known.
  void replace(Exclusions lists);
  Exclusions snapshot() const;
  // Whether the lists were ever filled from the file: false until then (the file could not be
  // read at start-up), when "nothing is excluded" is not known to be true.
  bool loaded() const;
  // Back to the empty lists of a process that never read the file.
  void forget();

  // Whether a file is excluded: its whole path equals a path entry (the file system's rule for
  // letter case; a folder entry does not cover what is inside it), its extension is listed
  // (ignoring case), or `hash` (when given) is listed (ignoring case).
  bool is_excluded(const std::filesystem::path& path,
                   std::optional<std::string_view> hash) const;
  // The same for a path given as its bytes, as walks hold it: no path object is built (which
  // would split the path into parts, a cost that grows with the depth of every folder).
  bool is_excluded_bytes(std::string_view path, std::optional<std::string_view> hash) const;

 private:
  mutable std::mutex mutex_;
  Exclusions lists_;     // guarded by mutex_
  bool loaded_ = false;  // guarded by mutex_
};

// The program's in-memory exclusions; empty until exclusions::init runs.
extern ExclusionSet EXCLUSIONS_CACHE;

// EXCLUSIONS_CACHE.is_excluded.
bool is_excluded(const std::filesystem::path& path, std::optional<std::string_view> hash);
// EXCLUSIONS_CACHE.is_excluded_bytes.
bool is_excluded_bytes(std::string_view path, std::optional<std::string_view> hash);

namespace exclusions {

// The test of ExclusionSet::is_excluded_bytes on lists the caller holds (a scan job's copy), with
// no lock.
bool matches(const Exclusions& lists, std::string_view path, std::optional<std::string_view> hash);

Json to_json(const Exclusions& lists);

// Reads exclusions.json's text: absent keys are empty lists, other keys are ignored, a key given
// twice or a value that is not a list of strings is an error. Throws json::Error.
Exclusions parse(std::string_view text);

// <application data>/exclusions.json. Throws the folder's Error.
std::filesystem::path exclusions_path(const AppHandle& app);

// The stored lists; three empty lists when there is no file. Throws Error with the read, UTF-8 or
// JSON error's text: a file that is there but cannot be read is never taken for no file.
Exclusions load_exclusions(const AppHandle& app);

// Writes the lists, replacing the file atomically. Throws Error with the OS text, or "the disk
// holding <folder> is full" when its disk (or the user's quota) has no room.
void save_exclusions(const AppHandle& app, const Exclusions& lists);

// Trimmed of Unicode white space, letter case kept.
std::string normalize_path(std::string_view value);

// Trimmed, leading dots removed, lower-cased, then "." prefixed; empty when nothing is left.
std::string normalize_extension(std::string_view value);

// Trimmed and lower-cased.
std::string normalize_hash(std::string_view value);

// Start-up: fills EXCLUSIONS_CACHE from the file. Throws the load's Error (the cache then stays as
// it was).
void init(const AppHandle& app);

// Fills EXCLUSIONS_CACHE from the file unless it was filled already (start-up could not read it).
// Throws the load's Error: what is excluded is then not known.
void ensure_loaded(const AppHandle& app);

// For a reader about to test files against EXCLUSIONS_CACHE (a path scan, real-time protection):
// ensure_loaded, and nothing when the lists are known; when they could not be read, the load's
// error text: the reader then says that what is excluded is not known.
std::optional<std::string> load_for_reader(const AppHandle& app);

// Before a file is quarantined with nobody asking (a policy acting on a hit): throws "<path> is
// excluded" for a file the user excluded by its path, extension or `hash` (when not empty), and
// "the exclusions could not be read: <error>" when what is excluded is not known.
void check_automatic_quarantine(const AppHandle& app, std::string_view path,
                                std::string_view hash);

// The commands. `kind` is "path", "hash" or "extension" (exactly); any other kind fails with
// "unknown kind: <kind>" and writes nothing. add fails with "empty path", "empty hash" or
// "empty extension" for a value that normalises to nothing, and appends only values not listed
// yet; both add and remove rewrite the file even when nothing changed, then refresh the cache.
void add_exclusion(const AppHandle& app, std::string_view kind, std::string_view value);
void remove_exclusion(const AppHandle& app, std::string_view kind, std::string_view value);

// Loads the file, refreshes the cache with it and returns it.
Exclusions get_exclusions(const AppHandle& app);

}  // namespace exclusions
}  // namespace korvanel
