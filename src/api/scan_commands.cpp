// Scan commands: starting and cancelling scan jobs, and the two direct scans.
#include "api/scan_commands.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "api/command_table.h"
#include "api/scan_jobs.h"
#include "notification_texts.h"
#include "panic_hook.h"
#include "platform/dir_walker.h"
#include "platform/file_metadata.h"
#include "platform/user_dirs.h"
#include "records/db.h"
#include "records/exclusions.h"
#include "scanner/scan_pipeline.h"
#include "scanner/yara_rules.h"
#include "signatures/signature_db.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel::api {
namespace {

Json start_scan(const CommandContext& c) { return start_scan_job(c.args.path("path"), c.app_ref); }

Json start_smart_scan(const CommandContext& c) { return start_scan_job("smart", c.app_ref); }

Json cancel_scan(const CommandContext&) {
  scan_state()->cancel.exchange(true);
  return nullptr;
}

Json answer_scan(const CommandContext& c, const scanner::ScanResult& result) {
  notify_threats_found(c.app, result.threats.size(), result.path);
  return scanner::to_json(result);
}

// A path scan tests its files against the exclusions in memory, which start-up may not have
// read: they are read now, and when they still cannot be, the log says the scan reports what it
// finds with nothing excluded (nothing it finds is quarantined unasked: that asks again).
void load_exclusions_for(const CommandContext& c, std::string_view command) {
  if (const std::optional<std::string> error = exclusions::load_for_reader(c.app)) {
    db::log_line(
        fmt::format("{}: the exclusions could not be read ({}); this scan reports what "
                    "it finds as if nothing were excluded",
                    command, *error));
  }
}

Json quick_scan(const CommandContext& c) {
  load_exclusions_for(c, "quick_scan");
  return answer_scan(c, join_scan_task(quick_scan_task));
}

Json scan_path(const CommandContext& c) {
  const std::string path = c.args.path("path");
  load_exclusions_for(c, "scan_path");
  return answer_scan(c, join_scan_task([&path] { return scanner::scan_root_inner(path); }));
}

constexpr Command kCommands[] = {
    {"start_scan", Mode::Inline, start_scan},
    {"start_smart_scan", Mode::Inline, start_smart_scan},
    {"cancel_scan", Mode::Inline, cancel_scan},
    {"quick_scan", Mode::Task, quick_scan},
    {"scan_path", Mode::Task, scan_path},
};

}  // namespace

std::span<const Command> scan_commands() { return kCommands; }

scanner::ScanResult quick_scan_task() {
  const auto start = std::chrono::steady_clock::now();
  const std::shared_ptr<const signatures::SignatureDb> db = signatures::current_db();
  const yara::RuleSet* rules = nullptr;
  try {
    rules = &yara::compiled_rules();
  } catch (...) {
    // The rule engine itself failed; this scan runs without the YARA layer.
  }

  std::vector<std::filesystem::path> folders;
  for (const auto folder : {platform::UserFolder::Downloads, platform::UserFolder::Desktop,
                            platform::UserFolder::Documents}) {
    const std::optional<std::filesystem::path> path = platform::user_folder(folder);
    // One that could not be looked at is walked all the same, and counted unreadable by it.
    if (path && !platform::is_absent(*path)) folders.push_back(*path);
  }

  scanner::ScanResult result;
  scanner::FileList files;
  for (const auto& folder : folders) {
    if (!result.path.empty()) result.path += ", ";
    result.path += text::path_text(folder);
    scanner::collect_path_files(platform::resolve_root(folder), files, &result.files_too_large,
                                &result.folders_unreadable, &result.files_left_out);
  }
  const std::atomic<bool> never_cancelled{false};
  scanner::FilesScan scan = scanner::scan_files_followed(files, *db, rules, never_cancelled);
  result.threats = std::move(scan.threats);
  scanner::count_standings(files, scan.standings, result);
  result.files_scanned = files.size();
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  return result;
}

scanner::ScanResult join_scan_task(const std::function<scanner::ScanResult()>& task) {
  try {
    return task();
  } catch (...) {
    report_panic(std::current_exception(), std::source_location::current());
    try {
      throw;
    } catch (const std::exception& e) {
      throw Error(fmt::format("scan task join: task panicked with message \"{}\"", e.what()));
    } catch (...) {
      throw Error("scan task join: task panicked");
    }
  }
}

void notify_threats_found(AppHandle& app, std::size_t count, std::string_view path) noexcept {
  if (count == 0) return;
  try {
    const std::string language = notification_texts::window_language(app);
    app.notify(notification_texts::threats_found_title(language, count),
               notification_texts::threats_found_body(language, path));
  } catch (...) {
    // A notification that cannot be shown is dropped.
  }
}

}  // namespace korvanel::api
