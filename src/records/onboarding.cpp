/*
 * Reads the first-run answers from JSON and turns them into stored settings. read_choices fills an
 * OnboardingChoices, and complete_onboarding writes it through one update_settings call, so the
 * flags, the schedule and the completion time change together. An unrecognised preset is no error
 * and means no schedule.
 */
#include "records/onboarding.h"

#include <array>
#include <limits>

#include "records/settings.h"

namespace korvanel::onboarding {
namespace {

// The position in this array is the field number that read_choices switches on, so a reordering
// has to change both.
constexpr std::array<std::string_view, 3> kFields = {"realtime_enabled",
                                                     "ransomware_protection_enabled",
                                                     "schedule_preset"};
constexpr std::array<std::size_t, 3> kRequired = {0, 1, 2};

// Minutes after midnight: 3 * 60 = 180.
constexpr std::uint32_t kThreeAm = 180;

}  // namespace

OnboardingChoices read_choices(const json::Value& value) {
  json::RecordReader record(value, "struct OnboardingChoices", kFields);
  OnboardingChoices choices;
  record.read([&choices](std::size_t field, const json::Value& v) {
    switch (field) {
      case 0: choices.realtime_enabled = json::read_bool(v); break;
      case 1: choices.ransomware_protection_enabled = json::read_bool(v); break;
      default: choices.schedule_preset = json::read_string(v); break;
    }
  });
  record.require(kRequired);
  return choices;
}

void complete_onboarding(const AppHandle& app, const OnboardingChoices& choices,
                         const Clock& clock) {
  const std::uint64_t now = clock.unix_secs();
  settings::update_settings(app, [&](Settings& s) {
    s.realtime_enabled = choices.realtime_enabled;
    s.ransomware_protection_enabled = choices.ransomware_protection_enabled;
    if (choices.schedule_preset == "daily") {
      s.schedule_enabled = true;
      s.schedule_kind = "daily";
      s.schedule_time_of_day_minutes = kThreeAm;
      s.schedule_scan_type = "quick";
    } else if (choices.schedule_preset == "weekly") {
      s.schedule_enabled = true;
      s.schedule_kind = "weekly";
      s.schedule_time_of_day_minutes = kThreeAm;
      // 0 is Sunday. The daily branch leaves the stored weekday alone.
      s.schedule_weekday = 0;
      s.schedule_scan_type = "full";
    } else {
      s.schedule_enabled = false;
    }
    // Capped before the cast, since a larger unsigned value would turn negative.
    s.onboarding_completed_at = static_cast<std::int64_t>(
        std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max()));
  });
}

}  // namespace korvanel::onboarding
