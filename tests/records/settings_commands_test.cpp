/*
 * Checks how the settings record is kept as a JSON file, and how the values for a first run are
 * found. The fixture points a headless app handle at a temporary directory; tests change the
 * record through the settings and onboarding calls, then compare the loaded struct or the exact
 * file text. Locale tests need no app: they pass in a lookup function that stands in for the
 * process environment. The onboarding tests go from reading the submitted choices to applying them
 * to a stored record.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "records/onboarding.h"
#include "records/settings.h"
#include "support/test_support.h"
#include "util/error.h"

namespace korvanel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

class SettingsCommands : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so dir has to be declared first.
  HeadlessAppHandle app{dir / "data"};
  std::filesystem::path file() { return settings::settings_path(app); }

  // Returns the error text, or "(saved)" when nothing was thrown, so a save that wrongly succeeds
  // shows up as a plain text mismatch.
  std::string save_error(const char* s) {
    try {
      settings::save_settings_merged(app, Json::parse(s));
    } catch (const Error& e) {
      return e.what();
    }
    return "(saved)";
  }
};

TEST_F(SettingsCommands, SaveMergesOnlyTheGivenKeys) {
  // No file exists yet, so the given key is merged into the defaults.
  settings::save_settings_merged(app, Json::parse(R"({"theme": "light"})"));
  Settings expected = Settings::defaults();
  expected.theme = "light";
  EXPECT_EQ(settings::load_settings(app), expected);

  settings::save_settings_merged(app, Json::parse(R"({"scan_archives": true,
      "auto_update_signatures": false, "notify_on_threat": false, "theme": "dark",
      "not_a_setting": 1, "realtime_folders": ["/only"]})"));
  // expected still carries the first save's values; the second save overwrites theme and replaces
  // the folder list as a whole.
  expected.scan_archives = true;
  expected.auto_update_signatures = false;
  expected.notify_on_threat = false;
  expected.theme = "dark";
  expected.realtime_folders = {"/only"};
  EXPECT_EQ(settings::load_settings(app), expected);
  // The unknown key doesn't make the save fail, but it must not reach the file either.
  EXPECT_EQ(read_text(file()).find("not_a_setting"), std::string::npos);
}

TEST_F(SettingsCommands, SaveWithAnEmptyObjectRewritesTheRecord) {
  settings::save_settings_merged(app, Json::object());
  // With no key to merge, the save still creates the file, holding the full default record.
  EXPECT_EQ(read_text(file()), settings::to_file_text(Settings::defaults()));
}

struct SaveErrorCase {
  const char* s;
  const char* error;
};

TEST_F(SettingsCommands, SaveRefusesWrongValuesAndWritesNothing) {
  // Puts a valid record in place first, so that "unchanged" has real content to be compared with
  // after each refused save.
  write_text(file(), settings::to_file_text(Settings::defaults()));
  const std::string before = read_text(file());
  // A whole number outside the field's range is an invalid value: -1 for a u32, or
  // 9223372036854775808, one more than the largest i64. 2.0 is an invalid type even though it has
  // no fraction.
  const SaveErrorCase cases[] = {
      {R"({"auto_quarantine_policy": "BySeverity"})",
       "unknown variant `BySeverity`, expected one of `off`, `high_critical`, `by_severity`, "
       "`aggressive`"},
      {R"({"schedule_weekday": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"last_full_scan": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"schedule_weekday": 2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"theme": null})", "invalid type: null, expected a string"},
      {R"({"realtime_folders": "/x"})", "invalid type: string \"/x\", expected a sequence"},
      {R"({"auto_quarantine_policy": 1})", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected struct Settings"},
      {"\"s\"", "invalid type: string \"s\", expected struct Settings"},
      // The first wrong key in file order is reported.
      {R"({"language": 1, "theme": 2})", "invalid type: integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(save_error(c.s), c.error) << c.s;
    EXPECT_EQ(read_text(file()), before) << c.s;
  }
}

TEST_F(SettingsCommands, GetSettingsMarksOnboardingOnlyForFilesOfBeforeTheWizard) {
  // No file: the defaults with 0, nothing created.
  EXPECT_EQ(settings::get_settings(app).onboarding_completed_at, 0);
  EXPECT_FALSE(std::filesystem::exists(file()));

  // A background writer (the boot-time scan) saves while the wizard shows: still not onboarded,
  // however often the page asks again.
  settings::update_settings(app, [](Settings& s) { s.last_full_scan = 1'750'000'000; });
  // Asks twice because a first call that wrongly marked the record would show in the second
  // answer.
  for (int ask = 0; ask < 2; ++ask) EXPECT_EQ(settings::get_settings(app).onboarding_completed_at, 0);
  EXPECT_EQ(settings::load_settings(app).onboarding_completed_at, 0);
  EXPECT_EQ(settings::load_settings(app).last_full_scan, 1'750'000'000);

  // A file of a program from before the first-run choices lacks the key: onboarded.
  std::string old = settings::to_file_text(Settings::defaults());
  // The match takes in the indent, comma and newline, so cutting it out leaves valid JSON with
  // just this key gone.
  const std::size_t at = old.find("  \"onboarding_completed_at\": 0,\n");
  // erase would throw if given npos, so a changed file layout stops here and prints the text.
  ASSERT_NE(at, std::string::npos) << old;
  old.erase(at, std::string_view("  \"onboarding_completed_at\": 0,\n").size());
  write_text(file(), old);
  // 1 is a marker, not a real completion time: it is nonzero, so the user counts as onboarded.
  EXPECT_EQ(settings::get_settings(app).onboarding_completed_at, 1);
  EXPECT_EQ(settings::load_settings(app).onboarding_completed_at, 1);

  Settings done = Settings::defaults();
  done.onboarding_completed_at = 1'700'000'000;
  settings::save_settings_sync(app, done);
  // The timestamp shows that reading a record that is already complete doesn't write the file
  // again.
  const auto before = std::filesystem::last_write_time(file());
  EXPECT_EQ(settings::get_settings(app).onboarding_completed_at, 1'700'000'000);
  EXPECT_EQ(std::filesystem::last_write_time(file()), before);
}

TEST_F(SettingsCommands, GetSettingsReplacesAnUnreadableFileWithMarkedDefaults) {
  // Valid JSON, but theme must be a string, so the record as a whole can't be loaded.
  write_text(file(), R"({"theme": 5})");
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this call and discarded; the test makes no claim about what
  // is printed.
  const Settings s = settings::get_settings(app);
  ::testing::internal::GetCapturedStderr();
  Settings expected = Settings::defaults();
  expected.onboarding_completed_at = 1;
  EXPECT_EQ(s, expected);
  EXPECT_EQ(read_text(file()), settings::to_file_text(expected));
  // The original bytes are kept beside the new file, so replacing it with defaults loses nothing.
  EXPECT_EQ(read_text(dir / "data/settings.json.unreadable"), R"({"theme": 5})");
}

TEST(SystemLanguage, FollowsTheFirstLocaleVariableThatIsSet) {
  using Env = std::map<std::string, std::string>;
  // Results are limited to "es" and "en", with "en" for anything else. LC_ALL and LC_MESSAGES each
  // win over LANG, and LANGUAGE wins over LC_ALL: with LC_ALL=en_US.UTF-8 and LANGUAGE=es:en, the
  // list's first entry gives "es".
  const std::pair<Env, std::string_view> cases[] = {
      {{}, "en"},
      {{{"LANG", "es_ES.UTF-8"}}, "es"},
      {{{"LANG", "es"}}, "es"},
      {{{"LANG", "es-419"}}, "es"},
      {{{"LANG", "es_MX@euro"}}, "es"},
      {{{"LANG", "C.UTF-8"}}, "en"},
      {{{"LANG", "POSIX"}}, "en"},
      {{{"LANG", "fr_FR.UTF-8"}}, "en"},
      // "est" is Estonian's three-letter code, not Spanish.
      {{{"LANG", "est_EE"}}, "en"},
      {{{"LANG", "es_ES.UTF-8"}, {"LC_MESSAGES", "en_GB.UTF-8"}}, "en"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "es_AR.UTF-8"}}, "es"},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LANGUAGE", "es:en"}}, "es"},
      // An empty variable counts as unset.
      {{{"LANGUAGE", ""}, {"LANG", "es_CL.UTF-8"}}, "es"},
  };
  for (const auto& [env, language] : cases) {
    // Behaves like getenv: null for an absent variable, but a pointer to an empty string for one
    // that is set and empty, so both cases can be tested.
    const auto lookup = [&env](const char* name) -> const char* {
      const auto found = env.find(name);
      return found == env.end() ? nullptr : found->second.c_str();
    };
    std::string shown;
    for (const auto& [k, v] : env) shown += k + "=" + v + " ";
    EXPECT_EQ(settings::system_language(lookup), language) << shown;
  }
}

// The window's figures follow the locale's region, which the web engine is told as a tag.
TEST(FiguresLanguageTag, ComesFromTheNumbersLocale) {
  using Env = std::map<std::string, std::string>;
  // The encoding and the @ modifier are cut off and the underscore becomes a hyphen: es_ES.UTF-8
  // gives es-ES. A region in lower case is dropped, so es_es gives just es, while C and POSIX give
  // no tag. LC_ALL wins over LC_NUMERIC, which wins over LANG.
  const std::pair<Env, std::string> cases[] = {
      {{}, ""},
      {{{"LANG", "es_ES.UTF-8"}}, "es-ES"},
      {{{"LANG", "es_419.UTF-8"}}, "es-419"},
      {{{"LANG", "de_DE@euro"}}, "de-DE"},
      {{{"LANG", "es"}}, "es"},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LANG", "POSIX"}}, ""},
      {{{"LANG", "es_es"}}, "es"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_NUMERIC", "es_ES.UTF-8"}}, "es-ES"},
      {{{"LC_NUMERIC", "es_ES.UTF-8"}, {"LC_ALL", "en_GB.UTF-8"}}, "en-GB"},
      // Messages and the language list say which words to show, not how figures are written.
      {{{"LANG", "es_AR.UTF-8"}, {"LANGUAGE", "en"}, {"LC_MESSAGES", "en_US.UTF-8"}}, "es-AR"},
      {{{"LC_ALL", ""}, {"LANG", "es_CL.UTF-8"}}, "es-CL"},
  };
  for (const auto& [env, tag] : cases) {
    const auto lookup = [&env](const char* name) -> const char* {
      const auto found = env.find(name);
      return found == env.end() ? nullptr : found->second.c_str();
    };
    std::string shown;
    for (const auto& [k, v] : env) shown += k + "=" + v + " ";
    EXPECT_EQ(settings::figures_language_tag(lookup), tag) << shown;
  }
}

TEST_F(SettingsCommands, RecordsWrittenBeforeAnyChoiceLeaveTheLanguageUnchosen) {
  settings::save_settings_merged(app, Json::parse(R"({"theme": "light"})"));
  // An empty language means that nothing has been chosen; saving another key must not fill it in.
  EXPECT_EQ(settings::load_settings(app).language, "");
  settings::save_settings_merged(app, Json::parse(R"({"language": "es"})"));
  settings::save_settings_merged(app, Json::parse(R"({"theme": "dark"})"));
  // The later theme save must carry over the language already in the file.
  EXPECT_EQ(settings::load_settings(app).language, "es");
}

TEST(OnboardingChoicesReader, ReadsTheThreeFields) {
  // The unknown key "other" is ignored. The array form below is read by position, so its third
  // element is the preset.
  const auto choices = onboarding::read_choices(json::parse(
      R"({"realtime_enabled": true, "ransomware_protection_enabled": false,
          "schedule_preset": "weekly", "other": 1})"));
  EXPECT_TRUE(choices.realtime_enabled);
  EXPECT_FALSE(choices.ransomware_protection_enabled);
  EXPECT_EQ(choices.schedule_preset, "weekly");
  EXPECT_EQ(onboarding::read_choices(json::parse(R"([false, true, "none"])")).schedule_preset,
            "none");

  // Both returns build a std::string because a lambda without a declared return type needs the
  // same type from each.
  const auto error = [](const char* text) {
    try {
      onboarding::read_choices(json::from_json(Json::parse(text)));
    } catch (const json::Error& e) {
      return std::string(e.what());
    }
    return std::string("(read)");
  };
  EXPECT_EQ(error(R"({"realtime_enabled": true, "ransomware_protection_enabled": true})"),
            "missing field `schedule_preset`");
  // Two fields are missing here and the first one in the struct's order is named.
  EXPECT_EQ(error(R"({"ransomware_protection_enabled": true})"), "missing field `realtime_enabled`");
  // A wrong type is reported ahead of the two fields that are also missing.
  EXPECT_EQ(error(R"({"realtime_enabled": null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(error("7"), "invalid type: integer `7`, expected struct OnboardingChoices");
}

// A preset and the schedule fields expected in the record after it has been applied.
struct PresetCase {
  const char* preset;
  bool enabled;
  const char* kind;
  std::uint32_t weekday;
  const char* scan_type;
};

TEST_F(SettingsCommands, CompleteOnboardingAppliesThePreset) {
  // These values differ from what the presets write, so a field that was kept can be told from one
  // that was set.
  Settings stored = Settings::defaults();
  stored.schedule_enabled = true;
  stored.schedule_kind = "interval";
  stored.schedule_time_of_day_minutes = 600;
  stored.schedule_weekday = 3;
  stored.schedule_interval_hours = 8;
  stored.schedule_scan_type = "smart";

  // daily leaves the weekday at 3, while weekly sets it to 0. Presets are matched
  // case-sensitively, so "Daily" acts like "none": the schedule is switched off and its other
  // fields stay as stored.
  const PresetCase cases[] = {
      {"daily", true, "daily", 3, "quick"},
      {"weekly", true, "weekly", 0, "full"},
      {"none", false, "interval", 3, "smart"},
      {"Daily", false, "interval", 3, "smart"},
  };
  // The clock counts milliseconds but the record stores whole seconds, so 1'750'000'000'123 is
  // saved as 1'750'000'000.
  ManualClock clock(1'750'000'000'123);
  for (const auto& c : cases) {
    // Resets the record in each round, or a preset would start from the previous one's result.
    settings::save_settings_sync(app, stored);
    onboarding::complete_onboarding(app, {true, false, c.preset}, clock);
    const Settings s = settings::load_settings(app);
    EXPECT_TRUE(s.realtime_enabled) << c.preset;
    EXPECT_FALSE(s.ransomware_protection_enabled) << c.preset;
    EXPECT_EQ(s.schedule_enabled, c.enabled) << c.preset;
    EXPECT_EQ(s.schedule_kind, c.kind) << c.preset;
    // Minutes after midnight: an enabled preset sets 180, which is 03:00, and otherwise the stored
    // 600, or 10:00, remains.
    EXPECT_EQ(s.schedule_time_of_day_minutes, c.enabled ? 180u : 600u) << c.preset;
    EXPECT_EQ(s.schedule_weekday, c.weekday) << c.preset;
    // The presets leave the interval length alone, even when they change the kind of schedule.
    EXPECT_EQ(s.schedule_interval_hours, 8u) << c.preset;
    EXPECT_EQ(s.schedule_scan_type, c.scan_type) << c.preset;
    EXPECT_EQ(s.onboarding_completed_at, 1'750'000'000) << c.preset;
  }
}

}  // namespace
}  // namespace korvanel
