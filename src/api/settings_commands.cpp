// Settings, onboarding and exclusion commands: argument reading and answers over the records'
// operations.
#include <cstdlib>

#include "api/command_table.h"
#include "platform/file_metadata.h"
#include "platform/private_files.h"
#include "records/exclusions.h"
#include "records/onboarding.h"
#include "records/settings.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel::api {
namespace {

Json get_settings(const CommandContext& c) {
  Settings s = settings::get_settings(c.app);
  // No choice stored: the window starts in the system's language, and the record stays unchosen
  // so that a later change of the system's language is followed too.
  if (s.language.empty()) s.language = settings::system_language(std::getenv);
  return settings::to_json(s);
}

Json save_settings(const CommandContext& c) {
  settings::save_settings_merged(c.app, json::to_json(c.args.raw("s")));
  // The tray follows the window's language.
  c.app.emit("settings-saved", nullptr);
  return nullptr;
}

// The copy of a settings.json that could not be read, kept aside when the defaults replaced it:
// the window tells the user until they dismiss it.
Json settings_reset_notice(const CommandContext&) {
  const std::optional<std::filesystem::path> kept = settings::reset_notice();
  if (!kept) return nullptr;
  Json out = Json::object();
  out["kept_copy"] = text::path_text(*kept);
  return out;
}

Json dismiss_settings_reset_notice(const CommandContext&) {
  settings::dismiss_reset_notice();
  return nullptr;
}

// Whether the data folder is on a read-only file system, measured now: the window says so, since
// what the folder holds is still shown while every change fails. Null when it can be written.
Json data_folder_notice(const CommandContext& c) {
  const std::filesystem::path folder = c.app.app_data_path();
  if (!platform::on_read_only_file_system(folder)) return nullptr;
  Json out = Json::object();
  out["read_only_folder"] = text::path_text(folder);
  return out;
}

Json complete_onboarding(const CommandContext& c) {
  const OnboardingChoices choices =
      c.args.record<OnboardingChoices>("preferences", onboarding::read_choices);
  onboarding::complete_onboarding(c.app, choices);
  return nullptr;
}

Json get_exclusions(const CommandContext& c) {
  return exclusions::to_json(exclusions::get_exclusions(c.app));
}

Json add_exclusion(const CommandContext& c) {
  const std::string kind = c.args.text("kind");
  const std::string value = c.args.text("value");
  // A path entry matches one whole file path: a folder's would be kept and skip nothing, while
  // the user believes its files are excluded.
  // A blank path normalises to nothing, which the file system would read as the working folder.
  if (kind == "path") {
    const std::string path = exclusions::normalize_path(value);
    const auto meta = path.empty() ? std::nullopt : platform::file_metadata(path);
    if (meta && meta->kind == platform::EntryKind::Directory) {
      throw Error("path is a folder: a path exclusion matches one file");
    }
  }
  exclusions::add_exclusion(c.app, kind, value);
  return nullptr;
}

Json remove_exclusion(const CommandContext& c) {
  const std::string kind = c.args.text("kind");
  const std::string value = c.args.text("value");
  exclusions::remove_exclusion(c.app, kind, value);
  return nullptr;
}

constexpr Command kCommands[] = {
    {"get_settings", Mode::Inline, get_settings},
    {"save_settings", Mode::Inline, save_settings},
    {"settings_reset_notice", Mode::Inline, settings_reset_notice},
    {"dismiss_settings_reset_notice", Mode::Inline, dismiss_settings_reset_notice},
    {"data_folder_notice", Mode::Inline, data_folder_notice},
    {"complete_onboarding", Mode::Inline, complete_onboarding},
    {"get_exclusions", Mode::Inline, get_exclusions},
    {"add_exclusion", Mode::Inline, add_exclusion},
    {"remove_exclusion", Mode::Inline, remove_exclusion},
};

}  // namespace

std::span<const Command> settings_commands() { return kCommands; }

}  // namespace korvanel::api
