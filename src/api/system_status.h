// The operating system's own protection, as the dashboard shows it beside ours.
//
// It asks PowerShell (found only at absolute, known places; this platform has none, so the
// answer is the defaults) through two child processes, each given at most ten seconds, and never
// fails: anything unexpected leaves a field at its default.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace korvanel::api {

struct SystemProtectionStatus {
  bool defender_active = false;
  std::optional<std::string> defender_engine_version;
  bool firewall_active = false;

  // The advisory note, chosen by defender_active.
  std::string_view note() const;
  Json to_json() const;
};

// Reads the Defender query's output: an object with RealTimeProtectionEnabled (boolean) and
// AMEngineVersion (string); anything else gives the defaults.
void read_defender_output(std::string_view output, SystemProtectionStatus& status);

// Reads the firewall query's output: an unsigned 32-bit count ("+" allowed), trimmed; true when
// it is not 0.
bool read_firewall_output(std::string_view output);

// The PowerShell program, when this system has one at a known absolute place.
std::optional<std::filesystem::path> find_powershell();

// The status, asking `powershell` (none: the defaults).
SystemProtectionStatus system_protection_status(
    const std::optional<std::filesystem::path>& powershell,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace korvanel::api
