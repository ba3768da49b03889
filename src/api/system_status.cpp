/*
 * Gathers the firewall and ClamAV answers into one status record. The parsers for configuration
 * text and the daemon's reply are pure functions over strings, while small readers around them
 * fetch the bytes from disk, a child process or a socket. A StatusSources value carries the root
 * folder, the unit query and the time limit through all of them, so the same path runs against a
 * test folder or the real system. Each reader turns its failure into an empty optional, which
 * leaves the matching field at its default of off or unknown.
 */
#include "api/system_status.h"

#include <algorithm>

#include "platform/child_process.h"
#include "platform/file_metadata.h"
#include "platform/file_open.h"
#include "platform/local_socket.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel::api {
namespace {

// Configuration files are a few kilobytes; a larger one is not the file asked for.
constexpr std::size_t kMaxConfigSize = 256 * 1024;
// A longer version is dropped whole, not cut, so a shortened number is never shown as the real
// one.
constexpr std::size_t kMaxVersionSize = 64;

constexpr const char* kSystemctlPlaces[] = {"/usr/bin/systemctl", "/bin/systemctl"};
// Has no leading slash, unlike a configured path; under_root gives both the same form.
constexpr std::string_view kDefaultClamdSocket = "run/clamav/clamd.ctl";

// Each line of a configuration file, its ends trimmed, with blank and comment lines left out.
template <typename Visit>
void for_each_setting_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Without a final newline `end` is npos, so substr takes the whole rest and the next line
    // empties `text`, which ends the loop.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    visit(line);
  }
}

// The file's first kMaxConfigSize bytes, read from one non-blocking open of a regular file.
std::optional<std::string> read_config(const std::filesystem::path& path) {
  try {
    platform::ReadFile file = platform::open_regular_file(path);
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < kMaxConfigSize) {
      // Asking for no more than the room left keeps the total within the limit; a larger file is
      // cut there, not refused.
      const std::size_t n =
          file.read(buffer, std::min(sizeof buffer, kMaxConfigSize - bytes.size()));
      if (n == 0) break;
      bytes.append(buffer, n);
    }
    return bytes;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// `absolute` as found under `root` (itself when the root is /).
std::filesystem::path under_root(const std::filesystem::path& root, std::string_view absolute) {
  // Joining an absolute path with / would discard `root`, so the leading slash goes first:
  // "/run/a.ctl" under "/tmp/t" becomes "/tmp/t/run/a.ctl".
  return root / std::filesystem::path(absolute).relative_path();
}

bool unit_active(const StatusSources& sources, const std::string& unit) {
  // Calling an empty std::function would throw, so a missing query counts as not active.
  if (!sources.unit_state) return false;
  const auto state = sources.unit_state(unit);
  return state && *state == "active";
}

bool firewall_active(const StatusSources& sources) {
  // ufw's unit stays active while ufw itself is switched off; its own switch is in its file.
  if (const auto conf = read_config(sources.root / "etc/ufw/ufw.conf");
      conf && read_ufw_enabled(*conf) && unit_active(sources, "ufw.service")) {
    return true;
  }
  // Also reached when ufw is switched off, since another firewall may be in charge; the second
  // unit is asked about only when the first is not active.
  return unit_active(sources, "firewalld.service") || unit_active(sources, "nftables.service");
}

void read_clamd(const StatusSources& sources, SystemProtectionStatus& status) {
  std::string socket(kDefaultClamdSocket);
  if (const auto conf = read_config(sources.root / "etc/clamav/clamd.conf")) {
    if (const auto configured = read_clamd_socket(*conf)) socket = *configured;
  }
  // The leading n tells clamd that the command ends at the newline.
  if (const auto reply = platform::ask_local_socket(under_root(sources.root, socket), "nVERSION\n",
                                                    sources.limit)) {
    read_clamd_reply(*reply, status);
  }
}

}  // namespace

std::string_view SystemProtectionStatus::note() const {
  // Both texts are literals, so the returned view stays valid after the status is gone.
  return defender_active
             ? "Korvanel works beside the ClamAV daemon \xE2\x80\x94 both layers are active."
             : "Korvanel is the only malware scanner on this system.";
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

bool read_ufw_enabled(std::string_view conf) {
  // Each ENABLED line overwrites the last result: "ENABLED=yes" followed by "ENABLED=no" gives
  // false.
  bool enabled = false;
  for_each_setting_line(conf, [&](std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || text::trim(line.substr(0, eq)) != "ENABLED") return;
    std::string_view value = text::trim(line.substr(eq + 1));
    // The size test comes first because a lone quote is its own front and back, and size() - 2
    // would wrap around.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    enabled = text::ascii_iequals(value, "yes");
  });
  return enabled;
}

std::optional<std::string> read_clamd_socket(std::string_view conf) {
  std::optional<std::string> socket;
  for_each_setting_line(conf, [&](std::string_view line) {
    const auto words = text::split_white_space(line);
    // Exactly two words are required, so a path containing a space is ignored; of several valid
    // lines the last wins.
    if (words.size() == 2 && words[0] == "LocalSocket" && words[1].starts_with('/')) {
      socket = std::string(words[1]);
    }
  });
  return socket;
}

void read_clamd_reply(std::string_view reply, SystemProtectionStatus& status) {
  constexpr std::string_view kPrefix = "ClamAV ";
  if (!reply.starts_with(kPrefix)) return;
  status.defender_active = true;
  // "ClamAV 1.0.7/27000/Mon Dec 14" leaves "1.0.7"; with neither slash nor newline, the whole rest
  // is taken as the version.
  std::string_view version = reply.substr(kPrefix.size());
  version = version.substr(0, version.find_first_of("/\n"));
  version = text::trim(version);
  const bool plain = !version.empty() && version.size() <= kMaxVersionSize &&
                     version.find_first_not_of(
                         "0123456789abcdefghijklmnopqrstuvwxyz"
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ.-+_~") == std::string_view::npos;
  status.defender_engine_version = plain ? std::optional<std::string>(version) : std::nullopt;
}

UnitState systemctl_unit_state(std::filesystem::path systemctl, std::chrono::milliseconds limit) {
  // Captured by value, because the returned function outlives this call and its parameters.
  return [systemctl = std::move(systemctl),
          limit](const std::string& unit) -> std::optional<std::string> {
    try {
      // is-active answers with the state word and a non-zero exit for every state but active.
      const auto result = platform::run_child(systemctl, {"is-active", "--", unit}, limit);
      if (result.timed_out) return std::nullopt;
      const std::string_view word = text::trim(result.out);
      // A state is one short word; empty or long output is something else and counts as unknown.
      if (word.empty() || word.size() > 32) return std::nullopt;
      return std::string(word);
    } catch (const Error&) {
      return std::nullopt;
    }
  };
}

std::optional<std::filesystem::path> find_systemctl() {
  for (const char* place : kSystemctlPlaces) {
    const std::filesystem::path path(place);
    if (platform::file_metadata(path)) return path;
  }
  return std::nullopt;
}

SystemProtectionStatus system_protection_status(const StatusSources& sources) {
  SystemProtectionStatus status;
  status.firewall_active = firewall_active(sources);
  read_clamd(sources, status);
  return status;
}

SystemProtectionStatus system_protection_status() {
  StatusSources sources;
  if (const auto systemctl = find_systemctl()) {
    // The limit is copied into the query here, so a later change to sources.limit would reach only
    // the ClamAV question. Without systemctl the query stays empty: the firewall reads as off, yet
    // the daemon is still asked.
    sources.unit_state = systemctl_unit_state(*systemctl, sources.limit);
  }
  return system_protection_status(sources);
}

}  // namespace korvanel::api
