/*
 * Picks the one process of the current user that can be blamed for a burst of file changes, or
 * says why none can. Control starts in attribute_pid, which looks at the running processes twice
 * with a pause between; evidence_of turns each pair of looks into counts, and attribute_writer
 * filters and ranks the results. Both is_protected_process overloads end in one set of rules,
 * which keeps system and session processes out of the ranking. Nothing is kept between calls, and
 * the steps after the looks work only on the values handed to them.
 */
#include "realtime/attribution.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>
#include <tuple>

#include "util/text.h"

namespace korvanel::realtime::ransomware {
namespace {

// Entries must be lower case, because is_listed_name lowers only the name it is given. The array's
// size has to change with the list: with too few entries the rest become empty names, which would
// match a process with an empty name.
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

// Where the system's own programs live; only root can put a file there.
constexpr std::array<std::string_view, 6> kSystemProgramFolders = {"/usr/", "/bin/",   "/sbin/",
                                                                   "/lib/", "/lib64/", "/lib32/"};

// Compares whole names, so "systemd-journald" is not listed by way of "systemd". Names of the
// first list also match with ".exe" added; the session names match only as written, so "Xorg" is
// listed and "xorg.exe" is not.
bool is_listed_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (const std::string_view entry : kSystemProcessNames) {
    if (lower == entry || lower == std::string(entry) + ".exe") return true;
  }
  return std::find(kSessionProcessNames.begin(), kSessionProcessNames.end(), lower) !=
         kSessionProcessNames.end();
}

bool under(std::string_view path, std::string_view folder) {
  if (folder.empty() || !path.starts_with(folder)) return false;
  // The prefix must end at a component boundary: "/home/u/Docs" covers itself and
  // "/home/u/Docs/a.txt" but not "/home/u/Docs2/a.txt". Equal sizes are tested first, so the index
  // in the last test stays inside the path.
  return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

bool under_any(std::string_view path, std::span<const std::string> folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return under(path, folder); });
}

// How strongly a process's evidence names it: 0 not at all.
int strength(const WriterEvidence& e) {
  // Bytes written count for nothing without a link to the folders, since the counter does not say
  // where they went: a process that wrote 5 GB with no file open there and its working folder
  // elsewhere gets 0. Merely working there without writing, as an idle shell does, gets 0 too.
  if (e.open_files > 0 && e.written > 0) return 3;
  if (e.open_files > 0) return 2;
  if (e.works_there && e.written > 0) return 1;
  return 0;
}

std::vector<std::string> signals_of(const WriterEvidence& e) {
  std::vector<std::string> signals;
  if (e.open_files > 0) {
    signals.push_back(e.open_files == 1
                          ? std::string("a file open in the protected folder")
                          : std::to_string(e.open_files) + " files open in the protected folder");
  }
  if (e.works_there) signals.emplace_back("working in the protected folder");
  if (e.written > 0) signals.emplace_back("writing files");
  return signals;
}

}  // namespace

bool is_protected_process(const platform::ProcessIdentity& process) {
  if (process.kernel_thread) return true;
  // A known executable path settles the answer here, yes or no. Falling through to the name below
  // would let a program started from a home folder pass for a system process by what it calls
  // itself.
  if (!process.image_path.empty()) {
    const std::string_view image = process.image_path;
    const bool system_folder =
        std::any_of(kSystemProgramFolders.begin(), kSystemProgramFolders.end(),
                    [&](std::string_view folder) { return image.starts_with(folder); });
    return system_folder && process.image_owner == 0u &&
           is_listed_name(image.substr(image.rfind('/') + 1));
  }
  // Without a path only the name is left, and it is believed only for a process running as root.
  if (process.uid != 0u) return false;
  // Kernel workers carry their queue after a slash (kworker/u16:3).
  return is_listed_name(std::string_view(process.name).substr(0, process.name.find('/')));
}

// Copies the table's fields into an identity so that both overloads judge by the same rules; a
// rule added to the other one holds here as well.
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

WriterEvidence evidence_of(const platform::ProcessFiles& first,
                           const platform::ProcessFiles& second,
                           std::span<const std::string> folders) {
  WriterEvidence evidence;
  // A file closed between the looks was still one it had open.
  std::vector<std::string_view> open;
  // Collects the union of both looks, each path once: a and b open at first, then b and c, gives
  // 3. The views point into the strings of `first` and `second`, which outlive them.
  for (const auto* look : {&first, &second}) {
    for (const std::string& file : look->open_files) {
      if (under_any(file, folders) && std::find(open.begin(), open.end(), file) == open.end()) {
        open.push_back(file);
      }
    }
  }
  evidence.open_files = open.size();
  evidence.works_there =
      under_any(first.working_folder, folders) || under_any(second.working_folder, folders);
  // Both looks need a reading and the later one must be larger, otherwise `written` stays 0; this
  // also keeps the unsigned subtraction from wrapping. Readings of 1000 and 5096 give 4096.
  if (first.bytes_written && second.bytes_written && *second.bytes_written > *first.bytes_written) {
    evidence.written = *second.bytes_written - *first.bytes_written;
  }
  return evidence;
}

PidAttribution attribute_writer(std::span<const Suspect> suspects, std::uint32_t self_pid,
                                std::uint32_t self_uid) {
  const Suspect* best = nullptr;
  bool tied = false;
  bool another_users = false;
  // Tuples compare from left to right, so strength decides first, then the number of open files,
  // then the bytes written. One open file with some writing (3, 1, 10) beats forty open files
  // without any (2, 40, 0).
  const auto rank = [](const Suspect& s) {
    return std::tuple(strength(s.evidence), s.evidence.open_files, s.evidence.written);
  };
  for (const Suspect& suspect : suspects) {
    const platform::ProcessInfo& process = suspect.process;
    // This test comes before the one on the user, so another user's process counts as a reason for
    // naming nobody only when it showed evidence itself.
    if (strength(suspect.evidence) == 0) continue;
    // Protected processes drop out before the user is compared, so a root service with files open
    // there does not set `another_users`.
    if (process.pid < 100 || process.pid == self_pid || is_protected_process(process)) continue;
    if (process.uid != self_uid) {
      another_users = true;
      continue;
    }
    if (best == nullptr || rank(suspect) > rank(*best)) {
      best = &suspect;
      // A stronger suspect clears a tie among weaker ones: two at (2, 3, 0) tie, and a later (3,
      // 1, 50) wins alone. A weaker suspect that follows a tie leaves it standing.
      tied = false;
    } else if (rank(suspect) == rank(*best)) {
      tied = true;
    }
  }
  PidAttribution result;
  result.confidence = "low";
  // Evidence from another user's process matters only here; once a process of this user qualifies,
  // it no longer affects the result.
  if (best == nullptr) {
    result.signals.emplace_back(
        another_users ? "the files are held open by another user's process"
                      : "no process of this user was seen changing these files: the writer is "
                        "unknown, perhaps another user's");
    return result;
  }
  if (tied) {
    result.signals.emplace_back(
        "several processes of this user have files open there: the writer cannot be told");
    return result;
  }
  // The id travels with the start ticks because the system reuses ids; whoever acts on the result
  // later can tell the same process from a newcomer.
  result.pid = best->process.pid;
  result.start_ticks = best->process.start_ticks;
  // Strengths 2 and 1 both give "medium": files open without writing seen, or writing seen with
  // only the working folder there.
  result.confidence = strength(best->evidence) == 3 ? "high" : "medium";
  result.signals = signals_of(best->evidence);
  return result;
}

// Blocks the calling thread for at least 200 ms. All first looks are taken before one shared
// pause, so the wait does not grow with the number of processes.
PidAttribution attribute_pid(std::span<const std::string> folders) {
  platform::ProcessTable table;
  const std::vector<platform::ProcessInfo> processes = table.snapshot();
  std::vector<std::optional<platform::ProcessFiles>> first;
  first.reserve(processes.size());
  for (const platform::ProcessInfo& process : processes) {
    // An empty look is stored as well, which keeps `first[i]` and `processes[i]` about the same
    // process in the second loop.
    first.push_back(platform::process_files(process.pid, process.start_ticks));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<Suspect> suspects;
  for (std::size_t i = 0; i < processes.size(); ++i) {
    if (!first[i]) continue;
    const auto second = platform::process_files(processes[i].pid, processes[i].start_ticks);
    // Gone, or its id taken by a newcomer: what the first look saw was another process's.
    if (!second) continue;
    suspects.push_back({processes[i], evidence_of(*first[i], *second, folders)});
  }
  return attribute_writer(suspects, static_cast<std::uint32_t>(::getpid()),
                          static_cast<std::uint32_t>(::getuid()));
}

}  // namespace korvanel::realtime::ransomware
