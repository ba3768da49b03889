// The command catalogue, gathered from one list per subsystem so that each subsystem adds its own
// commands in its own file.
#pragma once

#include <span>

#include "api/dispatcher.h"

namespace korvanel::api {

// Settings, onboarding and exclusions.
std::span<const Command> settings_commands();

// Scan history, reports, alerts and the scan cache.
std::span<const Command> records_commands();

// The investigator and the operating system's protection status.
std::span<const Command> inspection_commands();

}  // namespace korvanel::api
