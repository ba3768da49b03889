#include "api/system_status.h"

#include <charconv>

#include "platform/child_process.h"
#include "platform/file_metadata.h"
#include "util/error.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace korvanel::api {
namespace {

constexpr std::string_view kDefenderQuery =
    "Get-MpComputerStatus | Select-Object RealTimeProtectionEnabled, AMEngineVersion | "
    "ConvertTo-Json -Compress";
constexpr std::string_view kFirewallQuery =
    "(Get-NetFirewallProfile | Where-Object {$_.Enabled -eq $true} | Measure-Object).Count";

// Windows' own place for it; this list is all that is searched, never PATH.
constexpr const char* kPowerShellPlaces[] = {
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
};

std::optional<std::string> query(const std::filesystem::path& powershell, std::string_view command,
                                 std::chrono::milliseconds limit) {
  try {
    const auto result = platform::run_child(
        powershell, {"-NoProfile", "-NonInteractive", "-Command", std::string(command)}, limit);
    if (result.timed_out) return std::nullopt;
    return result.out;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view SystemProtectionStatus::note() const {
  return defender_active
             ? "Korvanel is augmenting Windows Defender \xE2\x80\x94 both layers are active."
             : "Korvanel is your only on-demand scanner. Consider enabling Windows Defender for "
               "layered defense.";
}

Json SystemProtectionStatus::to_json() const {
  Json j = Json::object();
  j["defender_active"] = defender_active;
  j["defender_engine_version"] =
      defender_engine_version ? Json(*defender_engine_version) : Json(nullptr);
  j["firewall_active"] = firewall_active;
  j["note"] = note();
  return j;
}

void read_defender_output(std::string_view output, SystemProtectionStatus& status) {
  json::Value value;
  try {
    value = json::parse(output);
  } catch (const json::Error&) {
    return;
  }
  if (!value.is_object()) return;
  for (const auto& member : value.members) {
    if (member.key == "RealTimeProtectionEnabled") {
      status.defender_active = member.value.kind == json::Value::Kind::Bool && member.value.boolean;
    } else if (member.key == "AMEngineVersion") {
      status.defender_engine_version =
          member.value.is_string() ? std::optional(member.value.string) : std::nullopt;
    }
  }
}

bool read_firewall_output(std::string_view output) {
  const std::string decoded = text::lossy_utf8(output);
  std::string_view digits = text::trim(decoded);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint32_t count = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
  return count != 0;
}

std::optional<std::filesystem::path> find_powershell() {
  for (const char* place : kPowerShellPlaces) {
    const std::filesystem::path path(place);
    if (path.is_absolute() && platform::file_metadata(path)) return path;
  }
  return std::nullopt;
}

SystemProtectionStatus system_protection_status(
    const std::optional<std::filesystem::path>& powershell, std::chrono::milliseconds limit) {
  SystemProtectionStatus status;
  if (!powershell) return status;
  if (const auto out = query(*powershell, kDefenderQuery, limit)) {
    read_defender_output(*out, status);
  }
  if (const auto out = query(*powershell, kFirewallQuery, limit)) {
    status.firewall_active = read_firewall_output(*out);
  }
  return status;
}

}  // namespace korvanel::api
