#include <gtest/gtest.h>

#include <set>

#include "api/dispatcher.h"

namespace korvanel::api {
namespace {

struct CatalogueEntry {
  const char* name;
  Mode mode;
  bool wired;  // false while its subsystem has not landed: the name is unknown until then
};

// The whole front-end contract. A subsystem that lands turns its own rows on.
constexpr CatalogueEntry kCatalogue[] = {
    {"start_scan", Mode::Inline, true},
    {"start_smart_scan", Mode::Inline, true},
    {"cancel_scan", Mode::Inline, true},
    {"quick_scan", Mode::Task, true},
    {"scan_path", Mode::Task, true},
    {"get_scan_cache_stats", Mode::Inline, true},
    {"clear_scan_cache", Mode::Inline, true},
    {"clear_reputation_cache", Mode::Inline, true},
    {"analyze_file", Mode::Inline, true},
    {"check_file_reputation", Mode::Task, true},
    {"run_self_test_now", Mode::Task, true},
    {"update_signatures_now", Mode::Task, true},
    {"get_signature_meta", Mode::Inline, true},
    {"get_signature_status", Mode::Inline, true},
    {"system_protection_status", Mode::Inline, true},
    {"get_next_scheduled_run", Mode::Inline, true},
    {"trigger_scheduled_scan_now", Mode::Inline, true},
    {"get_settings", Mode::Inline, true},
    {"save_settings", Mode::Inline, true},
    // The notice of a settings file that could not be read and was reset.
    {"settings_reset_notice", Mode::Inline, true},
    {"dismiss_settings_reset_notice", Mode::Inline, true},
    {"data_folder_notice", Mode::Inline, true},
    {"complete_onboarding", Mode::Inline, true},
    {"get_exclusions", Mode::Inline, true},
    {"add_exclusion", Mode::Inline, true},
    {"remove_exclusion", Mode::Inline, true},
    {"get_scan_history", Mode::Inline, true},
    {"get_scan_timeline", Mode::Inline, true},
    {"get_recent_threats", Mode::Inline, true},
    // Reads files to check their content: a task, so other commands go on meanwhile.
    {"get_detections", Mode::Task, true},
    {"generate_report_html", Mode::Inline, true},
    {"save_report_to_file", Mode::Inline, true},
    {"open_report_in_window", Mode::Inline, true},
    {"get_alerts", Mode::Inline, true},
    {"ack_alert", Mode::Inline, true},
    {"ack_all_alerts", Mode::Inline, true},
    {"unread_alerts_count", Mode::Inline, true},
    {"clear_alert_history", Mode::Inline, true},
    {"quarantine_threat", Mode::Inline, true},
    {"list_quarantined", Mode::Inline, true},
    {"restore_quarantined", Mode::Inline, true},
    {"restore_destination", Mode::Inline, true},
    {"delete_quarantined", Mode::Inline, true},
    {"empty_quarantine", Mode::Inline, true},
    {"start_realtime_protection", Mode::Inline, true},
    {"stop_realtime_protection", Mode::Inline, true},
    {"realtime_status", Mode::Inline, true},
    {"kill_suspicious_process", Mode::Inline, true},
    {"scan_persistence_now", Mode::Inline, true},
    {"analyze_processes_now", Mode::Inline, true},
    {"url_protection_status", Mode::Inline, true},
    // Without root these wait for the user at the authentication prompt: as tasks, so every
    // other command goes on meanwhile.
    {"enable_url_protection", Mode::Task, true},
    {"disable_url_protection", Mode::Task, true},
    {"check_url", Mode::Inline, true},
    {"list_blocklist_sample", Mode::Inline, true},
    {"get_extension_pairing_token", Mode::Inline, true},
    {"get_extension_api_url", Mode::Inline, true},
    {"set_autostart", Mode::Inline, true},
    {"get_autostart", Mode::Inline, true},
};

TEST(CommandCatalogue, TheTableHoldsExactlyTheWiredCommands) {
  std::set<std::string_view> expected;
  for (const auto& entry : kCatalogue) {
    if (entry.wired) expected.insert(entry.name);
  }
  std::set<std::string_view> actual;
  for (const auto& command : command_table()) {
    EXPECT_TRUE(actual.insert(command.name).second) << "listed twice: " << command.name;
  }
  EXPECT_EQ(actual, expected);
}

TEST(CommandCatalogue, ModesMatchTheContract) {
  for (const auto& entry : kCatalogue) {
    for (const auto& command : command_table()) {
      if (command.name == entry.name) {
        EXPECT_EQ(command.mode, entry.mode) << entry.name;
      }
    }
  }
}

}  // namespace
}  // namespace korvanel::api
