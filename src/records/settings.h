// The user's settings: one record of 27 fields kept in settings.json in the application-data
// folder.
//
// Nothing is cached: every reader loads the whole file, and every change is load, change, save of
// the whole record. Only a missing file gives the defaults; one that does not parse gives them too
// and is kept beside as settings.json.unreadable (or .unreadable.2 and on, never over an earlier
// copy) before anything replaces it, and nothing replaces it when it cannot be kept; one that is
// there but cannot be read is an error, and nothing is written over it. Saving replaces the file
// atomically. Within this process, load-change-save cycles made through
// `update_settings` (and every save) are serialised by one lock, taken by this process and (through
// a lock file beside settings.json) by every other running copy, so two writers can neither
// interleave on the one temporary file nor lose each other's change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "util/json.h"
#include "util/json_reader.h"

namespace korvanel {

enum class AutoQuarantinePolicy { Off, HighCritical, BySeverity, Aggressive };

// "off", "high_critical", "by_severity" or "aggressive".
std::string_view policy_text(AutoQuarantinePolicy policy);

struct Settings {
  bool realtime_protection = false;
  bool scan_archives = false;
  bool auto_update_signatures = true;
  bool notify_on_threat = true;
  std::string theme = "dark";
  bool realtime_enabled = true;
  std::vector<std::string> realtime_folders;
  bool auto_quarantine_high = true;
  std::vector<std::string> protected_folders;
  bool ransomware_protection_enabled = true;
  bool schedule_enabled = false;
  std::string schedule_kind = "daily";
  std::uint32_t schedule_time_of_day_minutes = 180;
  std::uint32_t schedule_weekday = 0;
  std::uint32_t schedule_interval_hours = 24;
  std::string schedule_scan_type = "quick";
  std::int64_t last_scheduled_run = 0;
  bool web_protection_enabled = false;
  std::uint32_t web_protection_block_count = 0;
  bool boot_scan_enabled = true;
  std::int64_t last_boot_scan = 0;
  std::int64_t last_full_scan = 0;
  bool self_test_on_startup = false;
  std::int64_t onboarding_completed_at = 0;
  // Empty until the user picks a language: the window then follows the system's (see
  // system_language), so a record written before any choice does not pin English.
  std::string language;
  AutoQuarantinePolicy auto_quarantine_policy = AutoQuarantinePolicy::BySeverity;
  bool suppress_notifications_during_scan = false;

  // The defaults, with the folder lists computed now from the user's folders: Downloads and
  // Desktop to watch, Documents and Pictures to protect; both empty when there is no home folder.
  static Settings defaults();

  bool operator==(const Settings&) const = default;
};

namespace settings {

// The record as a JSON object, the 27 keys in file order.
Json to_json(const Settings& s);

// The record in the exact form of settings.json.
std::string to_file_text(const Settings& s);

// Reads a record by the file's rules: exact types, required realtime_protection, scan_archives,
// auto_update_signatures, notify_on_threat and theme, defaults for every other absent key,
// unknown keys skipped. Throws json::Error.
Settings from_value(const json::Value& value);

// from_value for settings.json's bytes, read straight from the text: the same errors, without a
// tree of the whole file (unknown keys are skipped unbuilt, the folder lists read item by item).
// Throws json::Error.
Settings from_text(std::string_view bytes);

// Parses settings.json's bytes; none when the file is unreadable as a whole.
std::optional<Settings> parse_file(std::string_view bytes);

// <application data>/settings.json. Throws the folder's Error.
std::filesystem::path settings_path(const AppHandle& app);

// The stored record, or the defaults when the file is missing or does not parse. Never writes.
// Throws Error with the OS text when the file, or the application-data folder holding it, is there
// but cannot be opened or read: callers keep what they knew rather than act on defaults.
Settings load_settings(const AppHandle& app);

// Writes the whole record. Throws Error with the first failing step's text (the folder error or
// the OS error). A settings.json that does not parse is kept beside it before it is replaced; when
// it cannot be kept the save fails ("the settings in <file> could not be read, and keeping them
// aside as <copy> failed: <error>; nothing was written over them") and writes nothing. One that
// cannot be read at all fails the save with the OS error and stays as it is.
void save_settings_sync(const AppHandle& app, const Settings& s);

// Loads, lets `change` modify the record, and saves it, all under the settings lock. Returns the
// saved record; throws the load's or the save's Error (a file that cannot be read is not written).
Settings update_settings(const AppHandle& app, const std::function<void(Settings&)>& change);

// The get_settings command: the stored record (the defaults when the file is missing or
// unreadable). A file written before the first-run choices existed (no onboarding_completed_at
// key), or the defaults replacing an unreadable one, is marked 1 and saved; a failed save is
// ignored, except that of the defaults over a file that does not parse: that one's error is
// thrown. A file that holds 0 itself keeps it, whoever wrote it, until complete_onboarding. No
// file: the defaults with 0, nothing written. Throws the folder error, or the OS error when the file
// exists but cannot be read.
Settings get_settings(const AppHandle& app);

// The copy of the settings.json that did not parse which this process kept aside when it last
// replaced such a file with the defaults, for the window's notice; none once dismissed.
std::optional<std::filesystem::path> reset_notice();
void dismiss_reset_notice();

// The save_settings command: lays the keys of `s` over the stored record (a shallow merge; a value
// that is not an object replaces the record whole), reads the result as a record and writes it.
// Throws json::Error for a value the record cannot take (nothing written), or the folder or OS
// error.
void save_settings_merged(const AppHandle& app, const Json& s);

// The window's language for a locale value ("es_ES.UTF-8", "es-419", "es"): "es" for Spanish,
// "en" for anything else.
std::string_view language_of_locale(std::string_view locale);

// The window's language for the user's locale: the first of LANGUAGE (its first entry), LC_ALL,
// LC_MESSAGES and LANG that is set, by language_of_locale. `env` looks a variable up (nullptr when
// unset).
std::string_view system_language(const std::function<const char*(const char*)>& env);

// The language tag figures are written in for the user's locale ("es_ES.UTF-8" gives "es-ES"):
// from the first of LC_ALL, LC_NUMERIC and LANG that is set; empty for C, POSIX, none or a value
// that names no language.
std::string figures_language_tag(const std::function<const char*(const char*)>& env);

// Replaces `target` with `bytes` through `target`'s ".tmp" sibling. Throws the OS error, or "the
// disk holding <folder> is full" when its disk (or the user's quota) has no room.
void write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace settings
}  // namespace korvanel
