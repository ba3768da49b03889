// The system's own protection, as the dashboard shows it beside ours: whether a firewall guards
// this system (ufw, firewalld or nftables) and whether another malware scanner runs here (the
// ClamAV daemon, with its engine version).
//
// Everything is read without root: the state of a systemd unit through `systemctl is-active` (a
// child process with a time limit), ufw's own switch from its configuration file, and the ClamAV
// daemon asked for its version over its local socket. It never fails: anything that cannot be
// read counts as off.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace korvanel::api {

struct SystemProtectionStatus {
  // The answer keeps the keys the dashboard has always read: the "defender" fields tell of the
  // other malware scanner running on this system.
  bool defender_active = false;
  std::optional<std::string> defender_engine_version;
  bool firewall_active = false;

  // The advisory note, chosen by defender_active.
  std::string_view note() const;
  Json to_json() const;
};

// The state word systemd gives a unit ("active", "inactive", "failed", ...); none when it cannot
// be told.
using UnitState = std::function<std::optional<std::string>(const std::string& unit)>;

// Where the status is read from; tests point each at their own.
struct StatusSources {
  // The folder etc/ufw/ufw.conf, etc/clamav/clamd.conf and run/clamav/clamd.ctl are found under.
  std::filesystem::path root = "/";
  UnitState unit_state;  // none: every unit counts as not running
  std::chrono::milliseconds limit = std::chrono::seconds(3);  // for each question asked
};

// Reads ufw.conf: true when its last ENABLED assignment is yes (quoted or not, any case).
bool read_ufw_enabled(std::string_view conf);

// Reads clamd.conf: the absolute path of its LocalSocket line, when it has one.
std::optional<std::string> read_clamd_socket(std::string_view conf);

// Reads the ClamAV daemon's answer to VERSION ("ClamAV 1.0.7/27000/Mon Dec 14 ..."): when it is
// one, the scanner is active, with the engine version unless that part is missing or not plain
// text; anything else leaves `status` as it is.
void read_clamd_reply(std::string_view reply, SystemProtectionStatus& status);

// `systemctl is-active UNIT` through the program at `systemctl`, each at most `limit`.
UnitState systemctl_unit_state(std::filesystem::path systemctl, std::chrono::milliseconds limit);

// This system's systemctl at one of its usual absolute places, never through PATH.
std::optional<std::filesystem::path> find_systemctl();

SystemProtectionStatus system_protection_status(const StatusSources& sources);

// The status of this system.
SystemProtectionStatus system_protection_status();

}  // namespace korvanel::api
