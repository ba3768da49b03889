/*
 * Keeps the user's exclusion lists in a JSON file and tests files against a copy held in memory.
 * An add or remove takes the cycle lock, loads the stored lists, changes one of them, saves the
 * file and then puts the result into the shared in-memory set. Values are normalised before they
 * are compared or stored, so add and remove recognise an entry however it was typed. The matching
 * itself is a plain function over lists, which the shared set calls under its own mutex. A failed
 * load throws before the set is touched, so "not known" stays distinct from "nothing is excluded".
 */
#include "records/exclusions.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "paths.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/path_compare.h"
#include "records/settings.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel {
namespace {

// A name's position here is the field number that the callback in parse tests (0, 1, 2), so the
// order must change in both places together. The spellings must also match the keys to_json
// writes, or saved lists would not be read back.
constexpr std::array<std::string_view, 3> kFields = {"paths", "hashes", "extensions"};

enum class Kind { Path, Hash, Extension };

Kind parse_kind(std::string_view kind) {
  if (kind == "path") return Kind::Path;
  if (kind == "hash") return Kind::Hash;
  if (kind == "extension") return Kind::Extension;
  throw Error("unknown kind: " + std::string(kind));
}

// Add and remove both go through this, which is how "EXE" given to remove finds the ".exe" an
// earlier add stored.
std::string normalize(Kind kind, std::string_view value) {
  switch (kind) {
    case Kind::Path: return exclusions::normalize_path(value);
    case Kind::Hash: return exclusions::normalize_hash(value);
    case Kind::Extension: return exclusions::normalize_extension(value);
  }
  return {};
}

// Returns a reference into the caller's own lists, so a push or erase through it changes what is
// saved afterwards.
std::vector<std::string>& list_of(Exclusions& lists, Kind kind) {
  switch (kind) {
    case Kind::Path: return lists.paths;
    case Kind::Hash: return lists.hashes;
    case Kind::Extension: return lists.extensions;
  }
  return lists.paths;
}

// Paths follow the file system's letter-case rule; hashes and extensions ignore ASCII case.
bool same_entry(Kind kind, std::string_view a, std::string_view b) {
  // Normalising leaves a path's letter case alone, so the path comparison has to apply the file
  // system's rule itself.
  return kind == Kind::Path ? platform::same_path_text(a, b) : text::ascii_iequals(a, b);
}

// Every load-change-save cycle of exclusions.json holds this process's mutex and the lock file
// that other running copies of the program take too, so no change is lost between them.
class CycleLock {
 public:
  // += appends to the file name without a separator, giving "exclusions.json.lock" beside the
  // data. The lock is a file of its own because each save replaces exclusions.json.
  explicit CycleLock(const AppHandle& app)
      : thread_lock_(mutex()), file_lock_(exclusions::exclusions_path(app) += ".lock") {}

 private:
  static std::mutex& mutex() {
    // A function-local static gives one mutex for the whole process, created on first use even if
    // several threads arrive together.
    static std::mutex lock;
    return lock;
  }
  // Members are built in declaration order and destroyed in reverse: threads of this process queue
  // on the mutex first, and the lock file is released before the next of them proceeds.
  std::lock_guard<std::mutex> thread_lock_;
  platform::FileLock file_lock_;
};

}  // namespace

ExclusionSet EXCLUSIONS_CACHE;

// Lists and flag change under one lock, so a reader sees either the old state or the new one,
// never half of each.
void ExclusionSet::replace(Exclusions lists) {
  std::lock_guard lock(mutex_);
  lists_ = std::move(lists);
  loaded_ = true;
}

bool ExclusionSet::loaded() const {
  std::lock_guard lock(mutex_);
  return loaded_;
}

// Clearing the flag as well makes the next ensure_loaded read the file again.
void ExclusionSet::forget() {
  std::lock_guard lock(mutex_);
  lists_ = {};
  loaded_ = false;
}

Exclusions ExclusionSet::snapshot() const {
  std::lock_guard lock(mutex_);
  return lists_;
}

bool ExclusionSet::is_excluded(const std::filesystem::path& path,
                               std::optional<std::string_view> hash) const {
  return is_excluded_bytes(path.native(), hash);
}

bool ExclusionSet::is_excluded_bytes(std::string_view path,
                                     std::optional<std::string_view> hash) const {
  // Held for the whole comparison, because matches reads lists_ by reference and a replace in
  // between would pull the strings away.
  std::lock_guard lock(mutex_);
  return exclusions::matches(lists_, path, hash);
}

bool is_excluded(const std::filesystem::path& path, std::optional<std::string_view> hash) {
  return EXCLUSIONS_CACHE.is_excluded(path, hash);
}

bool is_excluded_bytes(std::string_view path, std::optional<std::string_view> hash) {
  return EXCLUSIONS_CACHE.is_excluded_bytes(path, hash);
}

namespace exclusions {

// Tries paths, then extensions, then hashes, and stops at the first hit. A section whose list is
// empty is skipped before its text conversion, which matters when this runs for every file of a
// walk.
bool matches(const Exclusions& lists, std::string_view path, std::optional<std::string_view> hash) {
  if (!lists.paths.empty()) {
    // Entries are text while the path is raw bytes, so the path is converted once, outside the
    // loop, to a form that can be compared with them.
    const std::string shown = text::lossy_utf8(path);
    for (const auto& entry : lists.paths) {
      if (platform::same_path_text(entry, shown)) return true;
    }
  }
  if (!lists.extensions.empty()) {
    const auto ext = text::extension(path);
    // Entries come from a UTF-8 file, so an extension that is not valid UTF-8 is left unmatched.
    // Otherwise the dot is put back to fit the stored form: "EXE" becomes ".exe".
    if (ext && text::is_valid_utf8(*ext)) {
      const std::string dotted = "." + text::unicode_lower(*ext);
      for (const auto& entry : lists.extensions) {
        // Case is ignored although the candidate is already lower-case, because parse keeps
        // entries as the file spells them and a hand-edited file may hold ".EXE".
        if (text::ascii_iequals(entry, dotted)) return true;
      }
    }
  }
  if (hash && !lists.hashes.empty()) {
    const std::string lowered = text::unicode_lower(*hash);
    for (const auto& entry : lists.hashes) {
      if (text::ascii_iequals(entry, lowered)) return true;
    }
  }
  return false;
}

Json to_json(const Exclusions& lists) {
  Json j = Json::object();
  j["paths"] = lists.paths;
  j["hashes"] = lists.hashes;
  j["extensions"] = lists.extensions;
  return j;
}

Exclusions parse(std::string_view text) {
  const json::Value value = json::parse(text);
  // Only an object is an exclusion file; a bare array of lists is refused like any other value.
  json::RecordReader record(value, "struct Exclusions", kFields, /*allow_array=*/false);
  Exclusions lists;
  record.read([&lists](std::size_t field, const json::Value& v) {
    auto items = json::read_string_list(v);
    if (field == 0) lists.paths = std::move(items);
    if (field == 1) lists.hashes = std::move(items);
    if (field == 2) lists.extensions = std::move(items);
  });
  return lists;
}

std::filesystem::path exclusions_path(const AppHandle& app) {
  return app_data_dir(app) / "exclusions.json";
}

Exclusions load_exclusions(const AppHandle& app) {
  // Only a file that is not there means no exclusions. Any other failure (an I/O error, a
  // descriptor limit, a permission) throws: taken for "none", it would have the next add or remove
  // write a list holding only its own entry over every exclusion the user made.
  const std::optional<std::string> bytes = file_io::read_file_if_present(exclusions_path(app));
  if (!bytes) return {};
  if (!text::is_valid_utf8(*bytes)) throw Error("stream did not contain valid UTF-8");
  return parse(*bytes);
}

void save_exclusions(const AppHandle& app, const Exclusions& lists) {
  // Replaced atomically: a torn file would make every exclusion command fail until fixed by hand.
  settings::write_atomic(exclusions_path(app), json::dump_pretty(to_json(lists)));
}

std::string normalize_path(std::string_view value) { return std::string(text::trim(value)); }

std::string normalize_extension(std::string_view value) {
  // White space goes first, so that the dots are at the front: " ..EXE " becomes "..EXE", then
  // "EXE", then ".exe".
  std::string_view trimmed = text::trim(value);
  while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
  // Without this, "..." would be stored as a lone "."; the empty result is what add_exclusion
  // refuses.
  if (trimmed.empty()) return {};
  return "." + text::unicode_lower(trimmed);
}

std::string normalize_hash(std::string_view value) {
  return text::unicode_lower(text::trim(value));
}

void init(const AppHandle& app) { EXCLUSIONS_CACHE.replace(load_exclusions(app)); }

void ensure_loaded(const AppHandle& app) {
  // A failed load leaves the flag false, so the next call tries the file again.
  if (EXCLUSIONS_CACHE.loaded()) return;
  EXCLUSIONS_CACHE.replace(load_exclusions(app));
}

std::optional<std::string> load_for_reader(const AppHandle& app) {
  try {
    ensure_loaded(app);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

void check_automatic_quarantine(const AppHandle& app, std::string_view path,
                                std::string_view hash) {
  try {
    ensure_loaded(app);
  } catch (const Error& e) {
    throw Error(fmt::format("the exclusions could not be read: {}", e.what()));
  }
  // An empty hash means none was computed; passing it on as a value would compare "" with the hash
  // entries.
  if (is_excluded_bytes(path, hash.empty() ? std::nullopt : std::optional(hash))) {
    throw Error(fmt::format("{} is excluded", text::lossy_utf8(path)));
  }
}

void add_exclusion(const AppHandle& app, std::string_view kind_text, std::string_view value) {
  // Taken before the load and held until return, so it also covers the cache update: the cache
  // then takes the changes in the order they were saved.
  const CycleLock lock(app);
  Exclusions lists = load_exclusions(app);
  const Kind kind = parse_kind(kind_text);
  const std::string candidate = normalize(kind, value);
  if (candidate.empty()) {
    switch (kind) {
      case Kind::Path: throw Error("empty path");
      case Kind::Hash: throw Error("empty hash");
      case Kind::Extension: throw Error("empty extension");
    }
  }
  auto& list = list_of(lists, kind);
  const bool listed = std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return same_entry(kind, entry, candidate);
  });
  // A value already listed keeps its first spelling and its place.
  if (!listed) list.push_back(candidate);
  // Saved before the cache changes: if the write throws, the cache keeps the lists it had and does
  // not show an entry that was not stored.
  save_exclusions(app, lists);
  EXCLUSIONS_CACHE.replace(std::move(lists));
}

void remove_exclusion(const AppHandle& app, std::string_view kind_text, std::string_view value) {
  const CycleLock lock(app);
  Exclusions lists = load_exclusions(app);
  const Kind kind = parse_kind(kind_text);
  const std::string candidate = normalize(kind, value);
  // Erases every equal entry, so duplicates in a hand-edited file go together. A value that is not
  // listed is no error.
  std::erase_if(list_of(lists, kind),
                [&](const std::string& entry) { return same_entry(kind, entry, candidate); });
  save_exclusions(app, lists);
  EXCLUSIONS_CACHE.replace(std::move(lists));
}

Exclusions get_exclusions(const AppHandle& app) {
  Exclusions lists = load_exclusions(app);
  EXCLUSIONS_CACHE.replace(lists);
  return lists;
}

}  // namespace exclusions
}  // namespace korvanel
