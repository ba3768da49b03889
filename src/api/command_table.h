// The command catalogue, gathered from one list per subsystem so that each subsystem adds its own
// commands in its own file.
#pragma once

#include <span>

#include "api/dispatcher.h"
#include "realtime/realtime_state.h"

namespace korvanel::api {

// Settings, onboarding and exclusions.
std::span<const Command> settings_commands();

// Scan history, reports, alerts and the scan cache.
std::span<const Command> records_commands();

// Every threat found, one per file, with what became of it.
std::span<const Command> detection_commands();

// Scan jobs (start, smart start, cancel) and the direct scans quick_scan and scan_path.
std::span<const Command> scan_commands();

// The investigator and the operating system's protection status.
std::span<const Command> inspection_commands();

// Signature updates, cloud reputation, the engine self-test and the scan schedule.
std::span<const Command> engine_commands();

// Start at log-in.
std::span<const Command> startup_commands();

// Real-time protection and process termination.
std::span<const Command> realtime_commands();

// Ends `pid` when `allowed` names it (with the start time it had then); throws Error with the
// refusal, "OpenProcess(...)" or "TerminateProcess(...)" text. Returns once the process exited.
void kill_named_process(realtime::RecentAlertPids& allowed, std::uint32_t pid,
                        realtime::SteadyTime now);

// The quarantine: quarantine a file, list, restore, delete and empty.
std::span<const Command> quarantine_commands();
// The persistence scan and the process analysis.
std::span<const Command> persistence_commands();
// URL protection (hosts-file block, URL checks, blocklist sample) and the extension's pairing.
std::span<const Command> web_protection_commands();

}  // namespace korvanel::api
