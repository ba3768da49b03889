// The first-run choices and the complete_onboarding command that turns them into settings.
#pragma once

#include <string>

#include "app_handle.h"
#include "util/clock.h"
#include "util/json_reader.h"

namespace korvanel {

struct OnboardingChoices {
  bool realtime_enabled = false;
  bool ransomware_protection_enabled = false;
  std::string schedule_preset;  // "daily", "weekly", anything else for no schedule
};

namespace onboarding {

// Reads the choices: an object with the three keys (others ignored), or an array of the three
// values in order. Throws json::Error ("missing field `schedule_preset`", ...).
OnboardingChoices read_choices(const json::Value& value);

// Applies the choices to the stored settings: the two protection flags, the schedule preset
// ("daily": daily quick scan at 03:00; "weekly": full scan on Sundays at 03:00; anything else:
// schedule off, the rest of it kept) and onboarding_completed_at = now. Throws the save's Error.
void complete_onboarding(const AppHandle& app, const OnboardingChoices& choices,
                         const Clock& clock = system_clock());

}  // namespace onboarding
}  // namespace korvanel
