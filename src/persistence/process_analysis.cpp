#include "persistence/process_analysis.h"

#include <initializer_list>
#include <string_view>
#include <unordered_map>

#include "util/text.h"

namespace korvanel::persistence::processes {
namespace {

bool one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  for (const auto name : names) {
    if (text == name) return true;
  }
  return false;
}

}  // namespace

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
  std::unordered_map<std::uint32_t, const std::string*> names;
  names.reserve(snapshot.size());
  for (const auto& process : snapshot) names.emplace(process.pid, &process.name);

  std::vector<ProcessFinding> findings;
  for (const auto& process : snapshot) {
    ProcessFinding f;
    f.pid = process.pid;
    f.name = text::lossy_utf8(process.name);
    f.parent_pid = process.parent_pid;
    if (process.parent_pid != 0) {
      if (const auto parent = names.find(process.parent_pid); parent != names.end()) {
        f.parent_name = text::lossy_utf8(*parent->second);
      }
    }
    f.exe_path = text::lossy_utf8(process.image_path);
    for (const auto& arg : process.command_line) {
      if (!f.command_line.empty()) f.command_line += ' ';
      f.command_line += text::lossy_utf8(arg);
    }
    const std::string name = text::ascii_lower(f.name);
    const std::string parent = text::ascii_lower(f.parent_name);
    const std::string cmd = text::ascii_lower(f.command_line);
    const std::string image = text::ascii_lower(f.exe_path);

    std::uint32_t score = 0;
    const auto fire = [&](std::string signal, std::uint32_t points) {
      f.signals.push_back(std::move(signal));
      score += points;
    };
    const bool http = contains_any(cmd, {"http://", "https://"});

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
      if (contains_any(image, {"\\appdata\\local\\temp\\", "\\windows\\temp\\"})) {
        fire("Process running from a TEMP folder", 40);
      } else if (contains(image, "\\appdata\\roaming\\")) {
        fire("Process running from AppData\\Roaming", 25);
      } else if (contains(image, "\\users\\public\\")) {
        fire("Process running from \\Users\\Public\\", 35);
      } else if (contains(image, "\\programdata\\")) {
        if (const auto folder = folder_after(image, "\\programdata\\");
            folder && looks_random_name(*folder)) {
          fire("Process running from ProgramData with random-looking folder '" +
                   std::string(*folder) + "'",
               25);
        }
      }
    }
    if (score < 50) continue;
    f.command_line = truncate_chars(f.command_line, 400);
    f.risk_score = score;
    f.severity = severity_for_score(score);
    findings.push_back(std::move(f));
  }
  return findings;
}

Json analyze_processes_now() {
  platform::ProcessTable table;
  Json answer = Json::array();
  for (const auto& finding : analyze(table.snapshot())) answer.push_back(to_json(finding));
  return answer;
}

}  // namespace korvanel::persistence::processes
