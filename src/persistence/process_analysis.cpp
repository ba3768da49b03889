/*
 * Scores running processes by their name, parent, command line and image location, and returns
 * those that reach 50 points. The one-argument analyze gathers this user's scratch, cache and
 * downloads folders with image_places, then hands them to the two-argument form, whose rules take
 * their folders as arguments. That form first indexes the whole snapshot by pid so that parents
 * can be named, then runs each process through independent rules whose points add up.
 * analyze_processes_now takes a fresh snapshot and turns the findings into a JSON array; nothing
 * is kept between calls.
 */
#include "persistence/process_analysis.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <unordered_map>

#include "platform/user_dirs.h"
#include "util/text.h"

namespace korvanel::persistence::processes {
namespace {

bool one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (text == name) return true;
  }
  return false;
}

// True only for paths strictly below the folder, which must come without a final slash. The slash
// test keeps "/tmpfiles/a" from counting as below "/tmp", and the size test before it keeps the
// index in range.
bool under(std::string_view path, std::string_view folder) {
  return !folder.empty() && path.size() > folder.size() && path.starts_with(folder) &&
         path[folder.size()] == '/';
}

// A folder below `folder` on the way to `path` whose name starts with a dot.
bool hidden_folder_below(std::string_view path, std::string_view folder) {
  // The caller must have checked under(path, folder) first, since this skips the folder and its
  // slash unchecked.
  std::string_view rest = path.substr(folder.size() + 1);
  // Only parts followed by a slash are folders, so the file name itself is not tested: "/tmp/.x/a"
  // is a hit, "/tmp/.a" is not.
  for (std::size_t slash = rest.find('/'); slash != std::string_view::npos;
       slash = rest.find('/')) {
    if (rest.front() == '.') return true;
    rest.remove_prefix(slash + 1);
  }
  return false;
}

// Where the system's packages install programs: an upgrade replaces the files under programs
// still running, so a deleted image there is routine.
constexpr std::array<std::string_view, 6> kSystemProgramFolders = {"/usr/", "/bin/",   "/sbin/",
                                                                   "/lib/", "/lib64/", "/opt/"};

// The Linux rows of the image path: what the Windows rows say of TEMP and AppData, told of this
// system's scratch folders and the user's cache and downloads.
void score_linux_image(const std::string& image, const ImagePlaces& places,
                       const std::function<void(std::string, std::uint32_t)>& fire) {
  // The first scratch folder that matches settles the result, so nested scratch folders cannot add
  // their points twice, and the cache and downloads rows are then skipped. "/tmp/.x/a" gives 40 +
  // 20 = 60, enough to be reported, while "/tmp/a" gives 40 and needs another signal.
  for (const auto& folder : places.temp_folders) {
    if (!under(image, folder)) continue;
    fire("Process running from a temporary folder", 40);
    if (hidden_folder_below(image, folder)) {
      fire("Process running from a hidden folder in a temporary folder", 20);
    }
    return;
  }
  if (places.cache_folder && under(image, *places.cache_folder)) {
    fire("Process running from the user's cache folder", 25);
  } else if (places.downloads_folder && under(image, *places.downloads_folder)) {
    fire("Process running from the Downloads folder", 25);
  }
}

// A variable that is unset, empty or not an absolute path counts as absent, so the caller goes on
// to its fallback.
std::optional<std::string> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Gives folders the form under() expects. A lone "/" is kept rather than becoming empty.
std::string without_final_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

ImagePlaces image_places() {
  ImagePlaces places;
  places.temp_folders = {"/tmp", "/var/tmp", "/dev/shm"};
  const std::string temp = without_final_slash(platform::temp_dir().string());
  // The configured temporary folder is often one of the fixed three; the slash is stripped
  // beforehand so that "/tmp/" is recognised as "/tmp".
  if (std::find(places.temp_folders.begin(), places.temp_folders.end(), temp) ==
      places.temp_folders.end()) {
    places.temp_folders.push_back(temp);
  }
  if (const auto cache = env_path("XDG_CACHE_HOME")) {
    places.cache_folder = without_final_slash(*cache);
  } else if (const auto home = platform::home_dir()) {
    places.cache_folder = without_final_slash((*home / ".cache").string());
  }
  if (const auto downloads = platform::user_folder(platform::UserFolder::Downloads)) {
    places.downloads_folder = without_final_slash(downloads->string());
  }
  return places;
}

Json to_json(const ProcessFinding& finding) {
  Json j;
  j["pid"] = finding.pid;
  j["name"] = finding.name;
  j["parent_name"] = finding.parent_name;
  j["parent_pid"] = finding.parent_pid;
  j["exe_path"] = finding.exe_path;
  j["command_line"] = finding.command_line;
  j["risk_score"] = finding.risk_score;
  j["signals"] = finding.signals;
  j["severity"] = finding.severity;
  return j;
}

std::vector<ProcessFinding> analyze(const std::vector<platform::ProcessInfo>& snapshot) {
  return analyze(snapshot, image_places());
}

std::vector<ProcessFinding> analyze(const std::vector<platform::ProcessInfo>& snapshot,
                                    const ImagePlaces& places) {
  // The map points at names inside the snapshot, which must stay unchanged while this runs. Should
  // a pid occur twice, emplace keeps the first.
  std::unordered_map<std::uint32_t, const std::string*> names;
  names.reserve(snapshot.size());
  for (const auto& process : snapshot) names.emplace(process.pid, &process.name);

  std::vector<ProcessFinding> findings;
  for (const auto& process : snapshot) {
    ProcessFinding f;
    f.pid = process.pid;
    f.name = text::lossy_utf8(process.name);
    f.parent_pid = process.parent_pid;
    // The parent's name stays empty when the parent pid is 0 or not in the snapshot; the parent
    // rules then cannot match.
    if (process.parent_pid != 0) {
      if (const auto parent = names.find(process.parent_pid); parent != names.end()) {
        f.parent_name = text::lossy_utf8(*parent->second);
      }
    }
    f.exe_path = text::lossy_utf8(process.image_path);
    // Arguments are joined with single spaces, so patterns such as " -enc" can match at the start
    // of an argument.
    for (const auto& arg : process.command_line) {
      if (!f.command_line.empty()) f.command_line += ' ';
      f.command_line += text::lossy_utf8(arg);
    }
    // Matching uses lower-case copies, while the finding keeps the original spelling for display.
    const std::string name = text::ascii_lower(f.name);
    const std::string parent = text::ascii_lower(f.parent_name);
    const std::string cmd = text::ascii_lower(f.command_line);
    const std::string image = text::ascii_lower(f.exe_path);

    std::uint32_t score = 0;
    // Every rule reports through this, which keeps the signal texts and the score in step.
    const auto fire = [&](std::string signal, std::uint32_t points) {
      f.signals.push_back(std::move(signal));
      score += points;
    };
    const bool http = contains_any(cmd, {"http://", "https://"});

    // These rows add up: "pwsh -NoProfile -w hidden -enc x" scores 50 + 10 + 20 = 80. -NoProfile
    // and a hidden window together reach only 30 and are not reported on their own.
    if (one_of(name, {"powershell.exe", "pwsh.exe", "powershell", "pwsh"})) {
      if (contains_any(cmd, {" -enc", "-encodedcommand"})) {
        fire("PowerShell -EncodedCommand at runtime", 50);
      }
      if (contains(cmd, "downloadstring")) fire("PowerShell DownloadString in command line", 40);
      if (contains_any(cmd, {"invoke-expression", " iex ", ";iex"})) {
        fire("PowerShell Invoke-Expression / IEX", 35);
      }
      if (contains(cmd, "-noprofile")) fire("PowerShell -NoProfile", 10);
      if (contains_any(cmd, {"-windowstyle hidden", "-w hidden"})) {
        fire("PowerShell hidden window", 20);
      }
    }
    if (one_of(parent,
               {"winword.exe", "excel.exe", "powerpnt.exe", "outlook.exe", "msaccess.exe"}) &&
        one_of(name, {"cmd.exe", "powershell.exe", "pwsh.exe", "wscript.exe", "cscript.exe",
                      "mshta.exe", "rundll32.exe", "regsvr32.exe"})) {
      fire("Office app '" + f.parent_name + "' spawned script host '" + f.name + "'", 60);
    }
    if (name == "mshta.exe" && http) fire("mshta loading remote .hta", 60);
    if (one_of(name, {"rundll32.exe", "regsvr32.exe"}) && http) {
      fire(f.name + " command line contains HTTP URL", 60);
    }
    if (name == "regsvr32.exe" && contains(cmd, "/i:http"))
      fire("regsvr32 /i:http (Squiblydoo)", 60);
    if (name == "rundll32.exe" && contains(cmd, "javascript:")) {
      fire("rundll32 javascript: protocol", 60);
    }
    if (one_of(parent, {"svchost.exe", "services.exe"}) &&
        one_of(name, {"powershell.exe", "pwsh.exe", "cmd.exe"})) {
      fire("Service host '" + f.parent_name + "' spawned shell '" + f.name + "' (uncommon)", 25);
    }
    if (!image.empty()) {
      // One chain, so only the first location that matches counts.
      if (contains_any(image, {"\\appdata\\local\\temp\\", "\\windows\\temp\\"})) {
        fire("Process running from a TEMP folder", 40);
      } else if (contains(image, "\\appdata\\roaming\\")) {
        fire("Process running from AppData\\Roaming", 25);
      } else if (contains(image, "\\users\\public\\")) {
        fire("Process running from \\Users\\Public\\", 35);
      } else if (contains(image, "\\programdata\\")) {
        // A folder name that does not look random fires nothing, and the later branch is not tried
        // either.
        if (const auto folder = folder_after(image, "\\programdata\\");
            folder && looks_random_name(*folder)) {
          fire("Process running from ProgramData with random-looking folder '" +
                   std::string(*folder) + "'",
               25);
        }
      } else {
        // Passes the path in its original case, because Linux paths are case-sensitive and the
        // folders were not lower-cased.
        score_linux_image(f.exe_path, places, fire);
      }
    }
    // A program that removes itself once running leaves nothing on disk to scan.
    if (process.image_deleted &&
        std::none_of(kSystemProgramFolders.begin(), kSystemProgramFolders.end(),
                     [&](std::string_view folder) { return f.exe_path.starts_with(folder); })) {
      // Counts whatever the location rows gave: a deleted image in the cache folder scores 25 + 50
      // = 75. An empty path starts with none of the system folders, so it does not exempt a
      // process.
      fire("Executable deleted after the process started", 50);
    }
    if (score < 50) continue;
    // Shortened only after the rules have run, so text beyond the limit still counts towards the
    // score.
    f.command_line = truncate_chars(f.command_line, 400);
    f.risk_score = score;
    f.severity = severity_for_score(score);
    findings.push_back(std::move(f));
  }
  return findings;
}

Json analyze_processes_now() {
  platform::ProcessTable table;
  // Starts as an array so that no findings gives [] rather than null.
  Json answer = Json::array();
  // Findings hold their own strings, so they stay valid after the snapshot is gone.
  for (const auto& finding : analyze(table.snapshot())) answer.push_back(to_json(finding));
  return answer;
}

}  // namespace korvanel::persistence::processes
