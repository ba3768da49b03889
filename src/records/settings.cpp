#include "records/settings.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "paths.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/private_files.h"
#include "platform/user_dirs.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel {
namespace {

constexpr std::array<std::string_view, 4> kPolicyTexts = {"off", "high_critical", "by_severity",
                                                          "aggressive"};

constexpr std::array<std::string_view, 27> kFields = {
    "realtime_protection",
    "scan_archives",
    "auto_update_signatures",
    "notify_on_threat",
    "theme",
    "realtime_enabled",
    "realtime_folders",
    "auto_quarantine_high",
    "protected_folders",
    "ransomware_protection_enabled",
    "schedule_enabled",
    "schedule_kind",
    "schedule_time_of_day_minutes",
    "schedule_weekday",
    "schedule_interval_hours",
    "schedule_scan_type",
    "last_scheduled_run",
    "web_protection_enabled",
    "web_protection_block_count",
    "boot_scan_enabled",
    "last_boot_scan",
    "last_full_scan",
    "self_test_on_startup",
    "onboarding_completed_at",
    "language",
    "auto_quarantine_policy",
    "suppress_notifications_during_scan",
};

// The five keys a file must hold, in the order they are tested.
constexpr std::array<std::size_t, 5> kRequired = {0, 1, 2, 3, 4};

std::string folder_text(const std::optional<std::filesystem::path>& folder) {
  return folder ? text::path_text(*folder) : std::string();
}

// A policy as a string, or as a map holding one policy key with a null value (the other way the
// record's enumerations have always been read).
AutoQuarantinePolicy read_policy(const json::Value& v) {
  if (v.is_object() && v.members.size() == 1 && v.members[0].value.is_null()) {
    json::Value key;
    key.kind = json::Value::Kind::String;
    key.string = v.members[0].key;
    key.end = v.members[0].key_end;
    return static_cast<AutoQuarantinePolicy>(json::read_variant(key, kPolicyTexts));
  }
  return static_cast<AutoQuarantinePolicy>(json::read_variant(v, kPolicyTexts));
}

// One lock for every save and every load-change-save cycle of this process.
std::mutex& settings_lock() {
  static std::mutex lock;
  return lock;
}

// Held for a whole save or load-change-save cycle: this process's mutex first (threads queue in
// order), then the lock file that every other running copy of the program takes as well.
class CycleLock {
 public:
  explicit CycleLock(const std::filesystem::path& path)
      : thread_lock_(settings_lock()), file_lock_(lock_path_for(path)) {}

 private:
  static std::filesystem::path lock_path_for(std::filesystem::path path) {
    path += ".lock";
    return path;
  }
  std::lock_guard<std::mutex> thread_lock_;
  platform::FileLock file_lock_;
};

// The copy kept aside when this process last replaced a settings.json that did not parse, until
// the user has seen the notice.
std::mutex& notice_lock() {
  static std::mutex lock;
  return lock;
}
std::optional<std::filesystem::path>& reset_copy() {  // guarded by notice_lock()
  static std::optional<std::filesystem::path> copy;
  return copy;
}

// The names a kept copy may take: settings.json.unreadable, then settings.json.unreadable.2 and
// on, so a later bad file never takes the place of an earlier one's copy.
constexpr int kKeptCopyNames = 100;

std::filesystem::path kept_name(const std::filesystem::path& path, int n) {
  std::filesystem::path kept = path;
  kept += n == 1 ? std::string(".unreadable") : fmt::format(".unreadable.{}", n);
  return kept;
}

// Before replacing a file that cannot be parsed, keep its bytes: the user may want to recover
// settings from it. A copy that holds these very bytes already (kept by an earlier try whose
// write then failed) is the copy. Throws when no copy could be made: then nothing may be written
// over the file, or the user's settings would be gone for good.
std::filesystem::path keep_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path kept;
  try {
    for (int n = 1; n <= kKeptCopyNames; ++n) {
      kept = kept_name(path, n);
      if (platform::publish_new_file(kept, bytes)) {
        fmt::print(stderr, "settings::save_settings_sync: {} could not be read; kept it as {}\n",
                   text::path_text(path), text::path_text(kept));
        return kept;
      }
      const std::optional<std::string> earlier = file_io::read_file_if_present(kept);
      if (earlier && *earlier == bytes) return kept;
    }
    throw Error(fmt::format("{} copies are kept already", kKeptCopyNames));
  } catch (const Error& e) {
    const std::string why =
        fmt::format("the settings in {} could not be read, and keeping them aside as {} failed: "
                    "{}; nothing was written over them",
                    text::path_text(path), text::path_text(kept), e.what());
    fmt::print(stderr, "settings::save_settings_sync: {}\n", why);
    throw Error(why);
  }
}

// The file after a save that replaced one that did not parse: the window tells the user.
void note_reset(const std::filesystem::path& kept) {
  const std::lock_guard lock(notice_lock());
  reset_copy() = kept;
}

// The file as a load-change-save cycle found it under the cycle lock. Its save needs no second
// read: no other writer can change the file while the lock is held.
struct Loaded {
  Settings settings;
  std::optional<std::string> unreadable;  // the bytes of a file that exists but is no record
};

// Writes `s` over a file whose bytes, when `unreadable` holds them, are no record: they are kept
// aside first.
void save_over(const std::filesystem::path& path, const Settings& s,
               const std::optional<std::string>& unreadable) {
  const std::string bytes = settings::to_file_text(s);
  std::optional<std::filesystem::path> kept;
  if (unreadable) kept = keep_bytes(path, *unreadable);
  settings::write_atomic(path, bytes);
  if (kept) note_reset(*kept);
}

void save_loaded(const std::filesystem::path& path, const Settings& s, const Loaded& loaded) {
  save_over(path, s, loaded.unreadable);
}

// A save with no load before it under the same lock: the file is read to learn whether to keep
// it. One that is there but cannot be read throws: what it holds is unknown, so nothing may be
// written over it.
void save_locked(const std::filesystem::path& path, const Settings& s) {
  std::optional<std::string> unreadable = file_io::read_file_if_present(path);
  if (unreadable && settings::parse_file(*unreadable)) unreadable.reset();
  save_over(path, s, unreadable);
}

// Reads the file's bytes as a record; the defaults (and the bytes, to keep) when they are none.
// Whether the file's text has the key onboarding_completed_at at its top level.
bool names_onboarding(std::string_view bytes) {
  try {
    const json::Value value = json::parse(bytes);
    return std::any_of(value.members.begin(), value.members.end(),
                       [](const json::Member& m) { return m.key == "onboarding_completed_at"; });
  } catch (const std::exception&) {
    return false;
  }
}

Loaded read_loaded(std::string bytes) {
  std::optional<Settings> parsed = settings::parse_file(bytes);
  if (parsed) return {std::move(*parsed), std::nullopt};
  return {Settings::defaults(), std::move(bytes)};
}

// Only a missing file means the defaults. One that cannot be read (a descriptor limit, an I/O
// error, a permission) throws the OS error: taking it for the defaults would have the next save
// write them over every setting the user made.
Loaded load_from(const std::filesystem::path& path) {
  std::optional<std::string> bytes = file_io::read_file_if_present(path);
  if (!bytes) return {Settings::defaults(), std::nullopt};
  return read_loaded(std::move(*bytes));
}

void read_field(Settings& s, std::size_t field, json::FieldValue& v) {
  switch (field) {
    case 0: s.realtime_protection = json::read_bool(v.value()); break;
    case 1: s.scan_archives = json::read_bool(v.value()); break;
    case 2: s.auto_update_signatures = json::read_bool(v.value()); break;
    case 3: s.notify_on_threat = json::read_bool(v.value()); break;
    case 4: s.theme = json::read_string(v.value()); break;
    case 5: s.realtime_enabled = json::read_bool(v.value()); break;
    case 6: s.realtime_folders = v.read_string_list(); break;
    case 7: s.auto_quarantine_high = json::read_bool(v.value()); break;
    case 8: s.protected_folders = v.read_string_list(); break;
    case 9: s.ransomware_protection_enabled = json::read_bool(v.value()); break;
    case 10: s.schedule_enabled = json::read_bool(v.value()); break;
    case 11: s.schedule_kind = json::read_string(v.value()); break;
    case 12: s.schedule_time_of_day_minutes = json::read_u32(v.value()); break;
    case 13: s.schedule_weekday = json::read_u32(v.value()); break;
    case 14: s.schedule_interval_hours = json::read_u32(v.value()); break;
    case 15: s.schedule_scan_type = json::read_string(v.value()); break;
    case 16: s.last_scheduled_run = json::read_i64(v.value()); break;
    case 17: s.web_protection_enabled = json::read_bool(v.value()); break;
    case 18: s.web_protection_block_count = json::read_u32(v.value()); break;
    case 19: s.boot_scan_enabled = json::read_bool(v.value()); break;
    case 20: s.last_boot_scan = json::read_i64(v.value()); break;
    case 21: s.last_full_scan = json::read_i64(v.value()); break;
    case 22: s.self_test_on_startup = json::read_bool(v.value()); break;
    case 23: s.onboarding_completed_at = json::read_i64(v.value()); break;
    case 24: s.language = json::read_string(v.value()); break;
    case 25: s.auto_quarantine_policy = read_policy(v.value()); break;
    case 26: s.suppress_notifications_during_scan = json::read_bool(v.value()); break;
    default: break;
  }
}

// The record's required keys, and the defaults of absent folder lists, once every field is read.
template <typename Reader>
void complete(const Reader& record, Settings& s) {
  record.require(kRequired);
  // The folder lists' defaults depend on the user's folders, so they are computed only when a key
  // is absent.
  if (!record.has(6) || !record.has(8)) {
    const Settings defaults = Settings::defaults();
    if (!record.has(6)) s.realtime_folders = defaults.realtime_folders;
    if (!record.has(8)) s.protected_folders = defaults.protected_folders;
  }
}

// Reads the fields a tree gives over `s`.
void read_tree(json::RecordReader& record, Settings& s) {
  record.read([&s](std::size_t field, const json::Value& v) {
    json::FieldValue value(v);
    read_field(s, field, value);
  });
}

// The record as a JSON object with both folder lists empty.
Json head_json(const Settings& s) {
  Json j = Json::object();
  j["realtime_protection"] = s.realtime_protection;
  j["scan_archives"] = s.scan_archives;
  j["auto_update_signatures"] = s.auto_update_signatures;
  j["notify_on_threat"] = s.notify_on_threat;
  j["theme"] = s.theme;
  j["realtime_enabled"] = s.realtime_enabled;
  j["realtime_folders"] = Json::array();
  j["auto_quarantine_high"] = s.auto_quarantine_high;
  j["protected_folders"] = Json::array();
  j["ransomware_protection_enabled"] = s.ransomware_protection_enabled;
  j["schedule_enabled"] = s.schedule_enabled;
  j["schedule_kind"] = s.schedule_kind;
  j["schedule_time_of_day_minutes"] = s.schedule_time_of_day_minutes;
  j["schedule_weekday"] = s.schedule_weekday;
  j["schedule_interval_hours"] = s.schedule_interval_hours;
  j["schedule_scan_type"] = s.schedule_scan_type;
  j["last_scheduled_run"] = s.last_scheduled_run;
  j["web_protection_enabled"] = s.web_protection_enabled;
  j["web_protection_block_count"] = s.web_protection_block_count;
  j["boot_scan_enabled"] = s.boot_scan_enabled;
  j["last_boot_scan"] = s.last_boot_scan;
  j["last_full_scan"] = s.last_full_scan;
  j["self_test_on_startup"] = s.self_test_on_startup;
  j["onboarding_completed_at"] = s.onboarding_completed_at;
  j["language"] = s.language;
  j["auto_quarantine_policy"] = policy_text(s.auto_quarantine_policy);
  j["suppress_notifications_during_scan"] = s.suppress_notifications_during_scan;
  return j;
}

std::size_t list_size_hint(const std::vector<std::string>& list) {
  std::size_t size = 4;
  for (const std::string& item : list) size += item.size() + 8;
  return size;
}

// A list of strings at the record's first level, exactly as dump_pretty writes it.
void append_list(std::string& out, const std::vector<std::string>& list) {
  if (list.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    out += json::dump_compact(Json(list[i]));
  }
  out += "\n  ]";
}

}  // namespace

std::string_view policy_text(AutoQuarantinePolicy policy) {
  return kPolicyTexts.at(static_cast<std::size_t>(policy));
}

Settings Settings::defaults() {
  Settings s;
  if (platform::home_dir()) {
    using platform::UserFolder;
    s.realtime_folders = {folder_text(platform::user_folder(UserFolder::Downloads)),
                          folder_text(platform::user_folder(UserFolder::Desktop))};
    s.protected_folders = {folder_text(platform::user_folder(UserFolder::Documents)),
                           folder_text(platform::user_folder(UserFolder::Pictures))};
  }
  return s;
}

namespace settings {

Json to_json(const Settings& s) {
  Json j = head_json(s);
  j["realtime_folders"] = s.realtime_folders;
  j["protected_folders"] = s.protected_folders;
  return j;
}

std::string to_file_text(const Settings& s) {
  // The folder lists can hold a million paths: each is written path by path into the text of the
  // rest of the record, never as a JSON tree of the whole list.
  const std::string head = json::dump_pretty(head_json(s));
  std::string out;
  out.reserve(head.size() + list_size_hint(s.realtime_folders) +
              list_size_hint(s.protected_folders));
  std::size_t done = 0;
  for (const auto& [key, list] : {std::pair{"realtime_folders", &s.realtime_folders},
                                  std::pair{"protected_folders", &s.protected_folders}}) {
    // A line that starts with a key is a key: string values hold no raw line breaks.
    const std::string marker = fmt::format("\n  \"{}\": []", key);
    const std::size_t at = head.find(marker, done) + marker.size() - 2;
    out.append(head, done, at - done);
    append_list(out, *list);
    done = at + 2;
  }
  out.append(head, done);
  return out;
}

Settings from_value(const json::Value& value) {
  json::RecordReader record(value, "struct Settings", kFields);
  Settings s;
  read_tree(record, s);
  complete(record, s);
  return s;
}

Settings from_text(std::string_view bytes) {
  json::TextRecordReader record(bytes, "struct Settings", kFields);
  Settings s;
  record.read([&s](std::size_t field, json::FieldValue& v) { read_field(s, field, v); });
  complete(record, s);
  return s;
}

std::optional<Settings> parse_file(std::string_view bytes) {
  try {
    return from_text(bytes);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

std::filesystem::path settings_path(const AppHandle& app) { return app_data_dir(app) / "settings.json"; }

Settings load_settings(const AppHandle& app) {
  // A data folder that cannot be opened is no more "no settings" than a file that cannot be read.
  return load_from(settings_path(app)).settings;
}

void save_settings_sync(const AppHandle& app, const Settings& s) {
  const auto path = settings_path(app);
  const CycleLock lock(path);
  save_locked(path, s);
}

Settings update_settings(const AppHandle& app, const std::function<void(Settings&)>& change) {
  const auto path = settings_path(app);
  const CycleLock lock(path);
  Loaded loaded = load_from(path);
  Settings s = std::move(loaded.settings);
  change(s);
  save_loaded(path, s, loaded);
  return s;
}

Settings get_settings(const AppHandle& app) {
  const auto path = settings_path(app);
  // Reading takes no lock: the file is only ever replaced whole, and a data folder that cannot be
  // written (its lock file included) can still be read.
  struct Read {
    Loaded loaded;
    bool records_onboarding;
  };
  const auto read = [&]() -> std::optional<Read> {
    std::optional<std::string> bytes = file_io::read_file_if_present(path);
    if (!bytes) return std::nullopt;
    const bool records_onboarding = names_onboarding(*bytes);
    return Read{read_loaded(std::move(*bytes)), records_onboarding};
  };
  // 1 stands for "completed at a time not recorded": settings written before the first-run
  // choices existed (no such key) must not bring the wizard back. A 0 this program wrote itself
  // (the boot-time scan saves settings while the wizard shows) means the wizard is not done yet.
  const auto needs_mark = [](const Read& r) {
    return r.loaded.settings.onboarding_completed_at == 0 &&
           (r.loaded.unreadable || !r.records_onboarding);
  };
  std::optional<Read> first = read();
  if (!first) return Settings::defaults();
  if (!needs_mark(*first)) return std::move(first->loaded.settings);
  Settings s = std::move(first->loaded.settings);
  s.onboarding_completed_at = 1;
  // A file that does not parse is reset only once it is kept aside; when that fails the window is
  // told, rather than shown the defaults as if they were the user's settings.
  const bool reset = first->loaded.unreadable.has_value();
  try {
    const CycleLock lock(path);
    if (std::optional<Read> again = read()) {
      if (!needs_mark(*again)) return std::move(again->loaded.settings);
      Settings marked = again->loaded.settings;
      marked.onboarding_completed_at = 1;
      save_loaded(path, marked, again->loaded);
      return marked;
    }
  } catch (const Error&) {
    if (reset) throw;
    // Not written (a read-only folder): the next call tries again.
  }
  return s;
}

std::optional<std::filesystem::path> reset_notice() {
  const std::lock_guard lock(notice_lock());
  return reset_copy();
}

void dismiss_reset_notice() {
  const std::lock_guard lock(notice_lock());
  reset_copy().reset();
}

std::string_view language_of_locale(std::string_view locale) {
  const bool spanish = locale.size() >= 2 && (locale[0] == 'e' || locale[0] == 'E') &&
                       (locale[1] == 's' || locale[1] == 'S') &&
                       (locale.size() == 2 || locale[2] == '_' || locale[2] == '-' ||
                        locale[2] == '.' || locale[2] == '@' || locale[2] == ':');
  return spanish ? "es" : "en";
}

std::string_view system_language(const std::function<const char*(const char*)>& env) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = env(name);
    if (value != nullptr && value[0] != '\0') return language_of_locale(value);
  }
  return "en";
}

std::string figures_language_tag(const std::function<const char*(const char*)>& env) {
  for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    const char* value = env(name);
    if (value == nullptr || value[0] == '\0') continue;
    std::string_view locale(value);
    locale = locale.substr(0, locale.find_first_of(".@"));
    const std::string_view language = locale.substr(0, locale.find('_'));
    const std::string_view region =
        language.size() < locale.size() ? locale.substr(language.size() + 1) : std::string_view();
    const auto letters = [](std::string_view part, std::size_t low, std::size_t high, bool upper) {
      if (part.size() < low || part.size() > high) return false;
      for (const char c : part) {
        if (!(upper ? (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') : c >= 'a' && c <= 'z')) {
          return false;
        }
      }
      return true;
    };
    // "C" and "POSIX" name no language: the engine's own default stays.
    if (!letters(language, 2, 3, false)) return {};
    if (region.empty()) return std::string(language);
    if (!letters(region, 2, 3, true)) return std::string(language);
    return fmt::format("{}-{}", language, region);
  }
  return {};
}

void save_settings_merged(const AppHandle& app, const Json& s) {
  const auto path = settings_path(app);
  const CycleLock lock(path);
  Loaded loaded = load_from(path);
  if (!s.is_object()) {
    save_loaded(path, from_value(json::from_json(s)), loaded);
    return;
  }
  // The stored record read back through JSON is itself, and every key is present, so only the
  // given fields can fail: they are read over it in the record's key order, the order the merged
  // object would have. Keys the record does not know are skipped either way.
  Json given = Json::object();
  for (const std::string_view key : kFields) {
    const auto it = s.find(std::string(key));
    if (it != s.end()) given[std::string(key)] = *it;
  }
  const json::Value value = json::from_json(given);
  json::RecordReader record(value, "struct Settings", kFields);
  Settings merged = std::move(loaded.settings);
  read_tree(record, merged);
  save_loaded(path, merged, loaded);
}

void write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  try {
    file_io::replace_file(target, bytes);
  } catch (const Error& e) {
    // Said as the quarantine says it: the one cause a user can act on without the system's texts.
    if (is_disk_full(e)) throw Error(disk_full_text(text::path_text(target.parent_path())));
    throw;
  }
}

}  // namespace settings
}  // namespace korvanel
