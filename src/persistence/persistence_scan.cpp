#include "persistence/persistence_scan.h"

#include <fmt/format.h>

#include <array>
#include <iostream>
#include <map>
#include <set>

#include "platform/child_process.h"
#include "platform/file_open.h"
#include "platform/private_files.h"
#include "signatures/signature_db.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel::persistence {
namespace {

namespace fs = std::filesystem;

// Crontabs and unit files are a few KiB; anything past this is not one.
constexpr std::size_t kConfigFileLimit = 1024 * 1024;
// The desktop reads an entry whole, whatever its size, so this bound is only there to keep the
// scan's memory in check; an entry past it is reported as such, never passed over.
constexpr std::size_t kDesktopEntryLimit = 64 * 1024 * 1024;

struct RunKey {
  const char* source;
  const char* hive;
  const char* key;
};

constexpr std::array<RunKey, 5> kRunKeys = {{
    {"RegRun_HKCU", "HKCU", "Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {"RegRunOnce_HKCU", "HKCU", "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
    {"RegRun_HKLM", "HKLM", "Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
    {"RegRunOnce_HKLM", "HKLM", "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"},
    {"RegRun_HKLM_WOW64", "HKLM", "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Run"},
}};

constexpr std::array<std::string_view, 9> kScriptExtensions = {"js",  "vbs", "vbe", "jse", "wsf",
                                                               "ps1", "bat", "cmd", "hta"};

// The file's text, at most `limit` bytes, opened without blocking and only when it is a regular
// file. Throws Error with the OS text.
std::string read_config_file(const fs::path& path, std::size_t limit = kConfigFileLimit) {
  platform::ReadFile file = platform::open_regular_file(path);
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < limit) {
    const std::size_t n = file.read(buffer, std::min(sizeof buffer, limit - bytes.size()));
    if (n == 0) break;
    bytes.append(buffer, n);
  }
  return bytes;
}

std::optional<std::string> try_read_config_file(const fs::path& path) {
  try {
    return read_config_file(path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A desktop entry's text; `oversized` when it is longer than kDesktopEntryLimit, and then nothing.
std::optional<std::string> read_desktop_entry(const fs::path& path, bool& oversized) {
  oversized = false;
  try {
    std::string bytes = read_config_file(path, kDesktopEntryLimit + 1);
    if (bytes.size() > kDesktopEntryLimit) {
      oversized = true;
      return std::nullopt;
    }
    return bytes;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Target path, command line and hash, the scoring every command-carrying source shares.
std::uint32_t score_command(const std::optional<std::string>& target, std::string_view command,
                            const signatures::SignatureDb& db, Signals& signals,
                            std::optional<std::string>& digest) {
  std::uint32_t score = score_target_path(target, signals);
  score += score_command_line(command, signals);
  score += check_target_hash(target, db, signals, &digest);
  return score;
}

PersistenceEntry finish(std::string source, std::string name, std::optional<std::string> target,
                        std::string command, std::uint32_t score, Signals signals,
                        std::optional<std::int64_t> first_seen = std::nullopt) {
  return PersistenceEntry{std::move(source),         std::move(name), std::move(target),
                          std::move(command),        score,           std::move(signals),
                          severity_for_score(score), first_seen,      std::nullopt};
}

void append(std::vector<PersistenceEntry>& all, std::vector<PersistenceEntry> more) {
  for (auto& entry : more) all.push_back(std::move(entry));
}

// Units of one scope by name, the first folder that has a name winning, as systemd picks them. A
// masked unit (a link to /dev/null) hides the name too, and gives nothing.
struct Unit {
  std::string name;
  std::optional<UnitFile> file;  // none when masked or unreadable
};

// The drop-ins of the unit `name` (`name.d/*.conf` in every folder of the scope), in the order
// systemd applies them: by file name, a name in an earlier folder hiding the same name in a later
// one. A drop-in linked to /dev/null is masked and hides that name too.
std::vector<fs::path> drop_ins_of(const std::vector<fs::path>& folders, const std::string& name) {
  std::map<std::string, std::optional<fs::path>> by_name;
  for (const auto& folder : folders) {
    std::vector<platform::FolderFile> files;
    try {
      files = platform::list_folder_files(folder / (name + ".d"));
    } catch (const Error&) {
      continue;
    }
    for (const auto& f : files) {
      const std::string file_name = f.path.filename().string();
      if (!std::string_view(file_name).ends_with(".conf") || by_name.count(file_name) != 0) {
        continue;
      }
      by_name.emplace(file_name, f.regular ? std::optional<fs::path>(f.path) : std::nullopt);
    }
  }
  std::vector<fs::path> paths;
  for (auto& [file_name, path] : by_name) {
    if (path) paths.push_back(std::move(*path));
  }
  return paths;
}

std::vector<Unit> units_of(const std::vector<fs::path>& folders, std::string_view suffix) {
  std::vector<Unit> units;
  std::set<std::string, std::less<>> seen;
  for (const auto& folder : folders) {
    std::vector<platform::FolderFile> files;
    try {
      files = platform::list_folder_files(folder);
    } catch (const Error&) {
      continue;  // most of these folders need not exist
    }
    for (const auto& f : files) {
      std::string name = f.path.filename().string();
      if (!std::string_view(name).ends_with(suffix) || !seen.insert(name).second) continue;
      Unit unit{text::lossy_utf8(name), std::nullopt};
      if (f.regular) {
        if (const auto contents = try_read_config_file(f.path)) {
          unit.file = parse_unit_file(*contents);
          for (const auto& drop_in : drop_ins_of(folders, name)) {
            if (const auto more = try_read_config_file(drop_in)) apply_unit_file(*more, *unit.file);
          }
        }
      }
      units.push_back(std::move(unit));
    }
  }
  return units;
}

const Unit* find_unit(const std::vector<Unit>& units, std::string_view name) {
  for (const auto& unit : units) {
    if (unit.name == name) return &unit;
  }
  return nullptr;
}

// What a unit runs: every Exec*= command in file order (each of them runs, so a payload beside a
// harmless ExecStart= counts), and as its target that of the command whose target rates highest
// (the first of equal ones).
struct UnitCommand {
  std::string command;
  std::optional<std::string> target;
};

UnitCommand unit_command(const UnitFile& unit, const signatures::SignatureDb& db) {
  UnitCommand result;
  std::optional<std::uint32_t> best;
  for (const UnitExec& exec : unit.exec) {
    if (!result.command.empty()) result.command += "; ";
    result.command += exec.command;
    auto target = target_from_command_line(exec.command);
    Signals ignored;
    const std::uint32_t score =
        score_target_path(target, ignored) + check_target_hash(target, db, ignored);
    if (!best || score > *best) {
      best = score;
      result.target = std::move(target);
    }
  }
  return result;
}

PersistenceEntry task_entry_for(const TaskRow& task, std::optional<std::string> target,
                                const signatures::SignatureDb& db);
std::optional<PersistenceEntry> service_entry_for(std::string_view service_name,
                                                  const ServiceConfig& config,
                                                  std::optional<std::string> target,
                                                  const signatures::SignatureDb& db);

constexpr std::string_view kCrontabFailed = "persistence: scheduled task enumeration failed: ";

// The user's crontab as `crontab -l` prints it (the program reads the spool for its owner), at
// most kConfigFileLimit bytes; nothing, with one line in `errors`, when it could not be read.
std::optional<std::string> list_crontab(const fs::path& program, std::chrono::milliseconds limit,
                                        std::ostream& errors) {
  const std::string what = text::path_text(program) + " -l";
  platform::ChildResult result;
  try {
    result = platform::run_child(program, {"-l"}, limit, kConfigFileLimit);
  } catch (const Error& e) {
    errors << kCrontabFailed << what << ": " << e.what() << '\n';
    return std::nullopt;
  }
  if (result.timed_out) {
    errors << kCrontabFailed << what << ": no answer within " << limit.count()
           << " ms; the user's crontab was not read\n";
    return std::nullopt;
  }
  if (result.output_cut) {
    errors << kCrontabFailed << what << ": more than " << kConfigFileLimit / (1024 * 1024)
           << " MiB of output; only the jobs before that are listed\n";
    // The last line may be cut in the middle.
    result.out.resize(result.out.rfind('\n') == std::string::npos ? 0 : result.out.rfind('\n') + 1);
    return std::move(result.out);
  }
  if (result.exit_code == 0) return std::move(result.out);
  // Having no crontab is the usual case, not a failure.
  if (result.err.find("no crontab for ") != std::string::npos) return std::string();
  const std::string first_line = result.err.substr(0, result.err.find('\n'));
  std::string_view reason = text::trim(first_line);
  if (reason.empty()) reason = "no message";
  errors << kCrontabFailed << what << ": exit status " << result.exit_code << ": "
         << text::lossy_utf8(reason.substr(0, 300)) << '\n';
  return std::nullopt;
}

std::optional<std::string> read_crontab_file(const fs::path& crontab, std::ostream& errors) {
  try {
    return read_config_file(crontab);
  } catch (const Error& e) {
    std::error_code ec;
    // No crontab at all is the usual case, not a failure.
    if (fs::symlink_status(crontab, ec).type() == fs::file_type::not_found) return std::nullopt;
    errors << kCrontabFailed << text::path_text(crontab) << ": " << e.what() << '\n';
    return std::nullopt;
  }
}

std::vector<PersistenceEntry> crontab_entries(const ScanInputs& inputs,
                                              const signatures::SignatureDb& db,
                                              std::ostream& errors) {
  const auto& places = inputs.places;
  std::optional<std::string> contents;
  if (places.crontab_program) {
    contents = list_crontab(*places.crontab_program, inputs.crontab_time_limit, errors);
  } else if (places.user_crontab) {
    contents = read_crontab_file(*places.user_crontab, errors);
  }
  if (!contents) return {};
  // The spool file is named after the user who wrote it.
  const std::string owner =
      places.user_crontab ? text::lossy_utf8(places.user_crontab->filename().string()) : "";
  std::vector<PersistenceEntry> entries;
  for (const auto& job : parse_crontab(*contents)) {
    TaskRow task{fmt::format("crontab line {} ({})", job.line, job.schedule), job.command, owner,
                 false};
    entries.push_back(task_entry(task, db));
  }
  return entries;
}

std::vector<PersistenceEntry> timer_entries(const std::vector<fs::path>& folders,
                                            const signatures::SignatureDb& db) {
  const auto services = units_of(folders, ".service");
  std::vector<PersistenceEntry> entries;
  for (const auto& timer : units_of(folders, ".timer")) {
    if (!timer.file) continue;
    const std::string service_name =
        timer.file->timer_unit.value_or(timer.name.substr(0, timer.name.size() - 6) + ".service");
    const Unit* service = find_unit(services, service_name);
    if (service == nullptr || !service->file) continue;
    // Description is the one piece of authorship a unit carries.
    std::string author = service->file->description;
    if (author.empty()) author = timer.file->description;
    UnitCommand run = unit_command(*service->file, db);
    if (run.command.empty()) continue;
    entries.push_back(task_entry_for(TaskRow{timer.name, std::move(run.command), author, false},
                                     std::move(run.target), db));
  }
  return entries;
}

std::vector<PersistenceEntry> systemd_service_entries(const ScanInputs& inputs,
                                                      const signatures::SignatureDb& db) {
  std::vector<PersistenceEntry> entries;
  std::size_t looked_at = 0;
  for (const auto* folders :
       {&inputs.places.system_unit_folders, &inputs.places.user_unit_folders}) {
    for (const auto& unit : units_of(*folders, ".service")) {
      if (looked_at == kMaxServices) return entries;
      ++looked_at;
      if (!unit.file) continue;
      const std::string display_name =
          unit.file->description.empty() ? unit.name : unit.file->description;
      UnitCommand run = unit_command(*unit.file, db);
      if (auto entry = service_entry_for(unit.name, ServiceConfig{display_name, run.command},
                                         std::move(run.target), db)) {
        entries.push_back(std::move(*entry));
      }
    }
  }
  return entries;
}

}  // namespace

Json to_json(const PersistenceEntry& entry) {
  Json j;
  j["source"] = entry.source;
  j["name"] = entry.name;
  j["target_path"] = entry.target_path ? Json(*entry.target_path) : Json(nullptr);
  j["command_line"] = entry.command_line;
  j["risk_score"] = entry.risk_score;
  j["signals"] = entry.signals;
  j["severity"] = entry.severity;
  j["first_seen"] = entry.first_seen ? Json(*entry.first_seen) : Json(nullptr);
  j["target_sha256"] = entry.target_sha256 ? Json(*entry.target_sha256) : Json(nullptr);
  return j;
}

std::vector<PersistenceEntry> registry_entries(std::string_view source,
                                               const std::vector<platform::RegistryValue>& values,
                                               const signatures::SignatureDb& db) {
  std::vector<PersistenceEntry> entries;
  for (const auto& value : values) {
    const std::string command = registry_text(value.data);
    if (command.empty()) continue;
    auto target = target_from_command_line(command);
    Signals signals;
    std::optional<std::string> digest;
    const std::uint32_t score = score_command(target, command, db, signals, digest);
    entries.push_back(finish(std::string(source), text::lossy_utf8(value.name), std::move(target),
                             truncate_chars(command), score, std::move(signals)));
    entries.back().target_sha256 = std::move(digest);
  }
  return entries;
}

PersistenceEntry startup_file_entry(std::string_view source, const platform::FolderFile& file,
                                    const std::optional<std::string>& contents,
                                    std::uint64_t now_unix, const signatures::SignatureDb& db) {
  const std::string name = text::lossy_utf8(file.path.filename().string());
  const std::string path_text = text::path_text(file.path);
  std::optional<DesktopExec> exec;
  if (contents) exec = parse_desktop_entry(*contents);

  Signals signals;
  std::uint32_t score = 0;
  if (file.created) {
    const auto age = static_cast<std::int64_t>(now_unix) - *file.created;
    if (age >= 0 && age <= 604'799) {
      signals.emplace_back("Created within the last 7 days");
      score += 20;
    }
  }
  // A desktop entry starts its Exec program, so that is the target; other files start themselves.
  const std::optional<std::string> target = exec ? exec->argv.front() : path_text;
  score += score_target_path(target, signals);
  std::optional<std::string> digest;
  score += check_target_hash(target, db, signals, &digest);
  if (const auto extension = text::extension(name)) {
    const std::string lowered = text::ascii_lower(*extension);
    for (const auto script : kScriptExtensions) {
      if (lowered == script) {
        signals.push_back("Script file type (" + lowered + ") in Startup folder");
        score += 30;
        break;
      }
    }
  }
  std::string command = path_text;
  if (exec) {
    score += score_command_line(exec->command_line, signals);
    command = truncate_chars(exec->command_line);
  }
  PersistenceEntry entry = finish(std::string(source), name, target, std::move(command), score,
                                  std::move(signals), file.created);
  entry.target_sha256 = std::move(digest);
  return entry;
}

PersistenceEntry task_entry(const TaskRow& task, const signatures::SignatureDb& db) {
  return task_entry_for(task, target_from_command_line(task.command), db);
}

namespace {

PersistenceEntry task_entry_for(const TaskRow& task, std::optional<std::string> target,
                                const signatures::SignatureDb& db) {
  Signals signals;
  std::optional<std::string> digest;
  std::uint32_t score = score_command(target, task.command, db, signals, digest);
  if (task.author.empty() && score > 0) {
    signals.emplace_back("Task has no Author metadata");
    score += 10;
  }
  if (task.disabled && score >= 20) score -= 15;
  PersistenceEntry entry = finish("ScheduledTask", task.name, std::move(target),
                                  truncate_chars(task.command), score, std::move(signals));
  entry.target_sha256 = std::move(digest);
  return entry;
}

std::optional<PersistenceEntry> service_entry_for(std::string_view service_name,
                                                  const ServiceConfig& config,
                                                  std::optional<std::string> target,
                                                  const signatures::SignatureDb& db) {
  if (config.image_path.empty()) return std::nullopt;
  Signals signals;
  std::optional<std::string> digest;
  const std::uint32_t score = score_command(target, config.image_path, db, signals, digest);
  if (score == 0) return std::nullopt;
  PersistenceEntry entry =
      finish("Service", fmt::format("{} ({})", service_name, config.display_name),
             std::move(target), truncate_chars(config.image_path), score, std::move(signals));
  entry.target_sha256 = std::move(digest);
  return entry;
}

}  // namespace

std::optional<PersistenceEntry> service_entry(std::string_view service_name,
                                              const ServiceConfig& config,
                                              const signatures::SignatureDb& db) {
  return service_entry_for(service_name, config, target_from_command_line(config.image_path), db);
}

// The user unit folders that may be read as the user's: the system's own, and the user's (below
// XDG_CONFIG_HOME or XDG_DATA_HOME) only while they are the user's alone; one another user could
// write to is passed over with a line on `errors`, as her units there are not the user's.
std::vector<fs::path> users_unit_folders(const std::vector<fs::path>& folders,
                                         std::ostream& errors) {
  std::vector<fs::path> kept;
  for (const auto& folder : folders) {
    const std::string& text = folder.native();
    if (text.starts_with("/etc/") || text.starts_with("/usr/")) {
      kept.push_back(folder);
      continue;
    }
    try {
      if (platform::open_config_folder(folder)) kept.push_back(folder);
    } catch (const std::exception& e) {
      errors << fmt::format("[korvanel] persistence: not reading the unit folder {}: {}\n",
                            text::path_text(folder), e.what());
    }
  }
  return kept;
}

std::vector<PersistenceEntry> scan(const ScanInputs& given) {
  std::ostream& errors = given.errors ? *given.errors : std::cerr;
  ScanInputs inputs = given;
  inputs.places.user_unit_folders = users_unit_folders(given.places.user_unit_folders, errors);
  std::shared_ptr<const signatures::SignatureDb> current;
  if (inputs.db == nullptr) current = signatures::current_db();
  const signatures::SignatureDb& db = inputs.db ? *inputs.db : *current;
  const std::uint64_t now = inputs.now_unix ? inputs.now_unix() : now_unix_secs();

  std::vector<PersistenceEntry> all;
  for (const auto& key : kRunKeys) {
    if (const auto values = platform::read_registry_values(key.hive, key.key)) {
      append(all, registry_entries(key.source, *values, db));
    }
  }
  for (const auto& folder : inputs.places.startup_folders) {
    // The user's own folder is taken as the user's only while nobody else can write into it or
    // into its entries: another user's entry there is not the user's start-up item.
    const bool users_own = folder.source == "StartupFolder_User";
    std::optional<platform::FolderHandle> checked;
    if (users_own) {
      try {
        checked = platform::open_config_folder(folder.path);
      } catch (const std::exception& e) {
        errors << fmt::format("[korvanel] persistence: not reading the autostart folder {}: {}\n",
                              text::path_text(folder.path), e.what());
        continue;
      }
      if (!checked) continue;
    }
    std::vector<platform::FolderFile> files;
    try {
      files = platform::list_folder_files(folder.path);
    } catch (const Error&) {
      continue;
    }
    for (const auto& file : files) {
      if (!file.regular) continue;
      std::optional<std::string> contents;
      bool oversized = false;
      const bool desktop_entry = file.path.extension() == ".desktop";
      if (checked) {
        // Every entry is checked; only a desktop entry's text is kept.
        try {
          contents = platform::read_config_file_at(*checked, file.path.filename().native(),
                                                   desktop_entry ? kDesktopEntryLimit + 1 : 0);
        } catch (const platform::UnsafePathError& e) {
          errors << fmt::format("[korvanel] persistence: not reading the autostart entry {}: {}\n",
                                text::path_text(file.path), e.what());
          continue;
        } catch (const Error&) {
          contents.reset();
        }
        if (contents && contents->size() > kDesktopEntryLimit) {
          oversized = true;
          contents.reset();
        }
        if (!desktop_entry) contents.reset();
      } else if (desktop_entry) {
        contents = read_desktop_entry(file.path, oversized);
      }
      PersistenceEntry entry = startup_file_entry(folder.source, file, contents, now, db);
      if (oversized) {
        // No real entry comes near this size: its size is what it is rated by.
        entry.signals.push_back(fmt::format("Desktop entry larger than {} MiB (not read)",
                                            kDesktopEntryLimit / (1024 * 1024)));
        entry.risk_score += kReportScore;
        entry.severity = severity_for_score(entry.risk_score);
      }
      all.push_back(std::move(entry));
    }
  }
  append(all, crontab_entries(inputs, db, errors));
  append(all, timer_entries(inputs.places.system_unit_folders, db));
  append(all, timer_entries(inputs.places.user_unit_folders, db));
  append(all, systemd_service_entries(inputs, db));

  std::vector<PersistenceEntry> reported;
  for (auto& entry : all) {
    if (entry.risk_score >= kReportScore) reported.push_back(std::move(entry));
  }
  return reported;
}

std::vector<PersistenceEntry> scan() {
  ScanInputs inputs;
  inputs.places = platform::autostart_places();
  return scan(inputs);
}

ScanRateLimit::ScanRateLimit(Now now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

void ScanRateLimit::admit() {
  constexpr auto kWindow = std::chrono::seconds(30);
  const std::lock_guard lock(mutex_);
  const auto now = now_();
  if (last_ && now - *last_ < kWindow) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(kWindow - (now - *last_));
    throw Error(fmt::format("persistence scan rate-limited; try again in {}s",
                            std::max<std::int64_t>(left.count(), 1)));
  }
  last_ = now;
}

ScanRateLimit& last_persistence_scan() {
  static ScanRateLimit limit;
  return limit;
}

Json scan_persistence_now(ScanRateLimit& limit,
                          const std::function<std::vector<PersistenceEntry>()>& run_scan) {
  limit.admit();
  Json answer = Json::array();
  for (const auto& entry : run_scan()) answer.push_back(to_json(entry));
  return answer;
}

}  // namespace korvanel::persistence
