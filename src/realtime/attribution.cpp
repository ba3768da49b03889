#include "realtime/attribution.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <thread>

#include "util/clock.h"
#include "util/text.h"

namespace korvanel::realtime::ransomware {
namespace {

constexpr std::array<std::string_view, 34> kSystemProcessNames = {"system",
                                                                  "system idle process",
                                                                  "registry",
                                                                  "memory compression",
                                                                  "csrss.exe",
                                                                  "wininit.exe",
                                                                  "services.exe",
                                                                  "lsass.exe",
                                                                  "smss.exe",
                                                                  "winlogon.exe",
                                                                  "dwm.exe",
                                                                  "fontdrvhost.exe",
                                                                  "lsaiso.exe",
                                                                  "ctfmon.exe",
                                                                  "spoolsv.exe",
                                                                  "msmpeng.exe",
                                                                  "securityhealthservice.exe",
                                                                  "wuauserv.exe",
                                                                  "trustedinstaller.exe",
                                                                  "audiodg.exe",
                                                                  "explorer.exe",
                                                                  "kernel_task",
                                                                  "launchd",
                                                                  "launchservicesd",
                                                                  "loginwindow",
                                                                  "windowserver",
                                                                  "coreaudiod",
                                                                  "coreservicesd",
                                                                  "configd",
                                                                  "systemd",
                                                                  "init",
                                                                  "kthreadd",
                                                                  "ksoftirqd",
                                                                  "kworker"};

// Display servers and compositors: ending one ends the user's whole session.
constexpr std::array<std::string_view, 24> kSessionProcessNames = {
    "xorg",     "x",       "xwayland", "gnome-shell", "mutter",   "kwin_wayland",
    "kwin_x11", "kwin",    "weston",   "sway",        "hyprland", "wayfire",
    "labwc",    "river",   "niri",     "cosmic-comp", "xfwm4",    "marco",
    "muffin",   "openbox", "compiz",   "picom",       "gala",     "enlightenment"};

constexpr std::array<std::string_view, 7> kTempPathMarkers = {
    "\\temp\\",      "\\appdata\\local\\temp\\", "\\appdata\\roaming\\",
    "\\downloads\\", "\\users\\public\\",        "/tmp/",
    "/var/tmp/"};

constexpr std::array<std::string_view, 5> kSystemDirMarkers = {
    "c:\\windows\\system32\\", "c:\\windows\\syswow64\\", "/usr/bin/", "/usr/sbin/",
    "/system/library/"};

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
  });
}

// Where the system's own programs live; only root can put a file there.
constexpr std::array<std::string_view, 6> kSystemProgramFolders = {"/usr/", "/bin/",   "/sbin/",
                                                                   "/lib/", "/lib64/", "/lib32/"};

bool is_listed_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (const std::string_view entry : kSystemProcessNames) {
    if (lower == entry || lower == std::string(entry) + ".exe") return true;
  }
  return std::find(kSessionProcessNames.begin(), kSessionProcessNames.end(), lower) !=
         kSessionProcessNames.end();
}

struct PidCandidate {
  std::vector<std::string> signals;
  std::uint32_t pid = 0;
  float score = 0;
  std::uint64_t start_ticks = 0;
};

}  // namespace

bool is_protected_process(const platform::ProcessIdentity& process) {
  if (process.kernel_thread) return true;
  if (!process.image_path.empty()) {
    const std::string_view image = process.image_path;
    const bool system_folder =
        std::any_of(kSystemProgramFolders.begin(), kSystemProgramFolders.end(),
                    [&](std::string_view folder) { return image.starts_with(folder); });
    return system_folder && process.image_owner == 0u &&
           is_listed_name(image.substr(image.rfind('/') + 1));
  }
  if (process.uid != 0u) return false;
  // Kernel workers carry their queue after a slash (kworker/u16:3).
  return is_listed_name(std::string_view(process.name).substr(0, process.name.find('/')));
}

bool is_protected_process(const platform::ProcessInfo& process) {
  platform::ProcessIdentity identity;
  identity.name = process.name;
  identity.parent_pid = process.parent_pid;
  // The table leaves kernel threads out; one that slipped in still has parent 2.
  identity.kernel_thread = process.parent_pid == 2;
  identity.image_path = process.image_path;
  identity.image_owner = process.image_owner;
  identity.uid = process.uid;
  return is_protected_process(identity);
}

std::optional<PidAttribution> attribute_snapshot(std::span<const platform::ProcessInfo> processes,
                                                 std::uint64_t now_secs, std::uint32_t self_pid) {
  std::vector<PidCandidate> candidates;
  for (const platform::ProcessInfo& process : processes) {
    if (process.pid < 100 || process.pid == self_pid || is_protected_process(process)) continue;
    const float cpu = process.cpu_usage;
    if (cpu < 0.5f) continue;

    PidCandidate candidate;
    candidate.pid = process.pid;
    candidate.start_ticks = process.start_ticks;
    candidate.score = std::min(cpu / 50.0f, 2.0f);
    if (candidate.score >= 1.0f) {
      // nearbyint rounds halves to the even neighbour in the default rounding mode.
      candidate.signals.push_back(
          "high CPU (" + std::to_string(static_cast<long long>(std::nearbyint(cpu))) + "%)");
    }
    const std::uint64_t age = now_secs > process.start_time ? now_secs - process.start_time : 0;
    if (age < 30) {
      candidate.score += 1.5f;
      candidate.signals.emplace_back("just-launched (<30s)");
    } else if (age < 300) {
      candidate.score += 0.6f;
      candidate.signals.emplace_back("recently launched");
    } else if (age > 86'400) {
      candidate.score -= 0.5f;
    }
    if (!process.image_path.empty()) {
      const std::string image = text::ascii_lower(process.image_path);
      if (contains_any(image, kTempPathMarkers)) {
        candidate.score += 1.0f;
        candidate.signals.emplace_back("running from temp/downloads");
      }
      if (contains_any(image, kSystemDirMarkers)) candidate.score -= 0.7f;
    }
    candidates.push_back(std::move(candidate));
  }
  if (candidates.empty()) return std::nullopt;

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PidCandidate& a, const PidCandidate& b) { return a.score > b.score; });
  const float top = candidates[0].score;
  const float second = candidates.size() > 1 ? candidates[1].score : 0.0f;
  PidAttribution result;
  if (top >= 3.5f && top - second >= 1.5f) {
    result.confidence = "high";
  } else if (top - second >= 0.7f && top >= 2.0f) {
    result.confidence = "medium";
  } else {
    result.confidence = "low";
  }
  result.pid = candidates[0].pid;
  result.signals = std::move(candidates[0].signals);
  result.start_ticks = candidates[0].start_ticks;
  return result;
}

std::optional<PidAttribution> attribute_pid() {
  platform::ProcessTable table;
  table.snapshot();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto processes = table.snapshot();
  return attribute_snapshot(processes, now_unix_secs(), static_cast<std::uint32_t>(::getpid()));
}

}  // namespace korvanel::realtime::ransomware
