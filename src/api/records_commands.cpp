// Commands over the stores: scan history, timeline, recent threats, reports, alerts and the scan
// cache. The bodies (and the clamping of their bounds) belong to the stores; this file reads the
// arguments.
#include "api/command_table.h"
#include "records/alerts.h"
#include "records/history.h"
#include "records/report.h"
#include "records/scan_cache.h"

namespace korvanel::api {
namespace {

// "origin" ("scan" or "realtime") keeps the rows of that origin; absent or null keeps them all.
Json get_scan_history(const CommandContext& c) {
  // A text that origin_of does not recognise, "manual" for example, raises an argument error, so a
  // misspelt filter is not answered with unfiltered rows. Only an absent or null origin leaves
  // `only` empty.
  const std::uint32_t limit = c.args.u32("limit");
  std::optional<history::Origin> only;
  if (const auto origin = c.args.optional_text("origin")) {
    only = history::origin_of(*origin);
    if (!only) throw c.args.invalid("origin", "expected \"scan\" or \"realtime\"");
  }
  return history::get_scan_history(limit, only);
}

Json get_scan_timeline(const CommandContext& c) {
  return history::get_scan_timeline(c.args.u32("days"));
}

Json get_recent_threats(const CommandContext& c) {
  // C++ leaves open the order in which call arguments are evaluated. Reading into locals first
  // fixes it: days, then limit.
  const std::uint32_t days = c.args.u32("days");
  const std::uint32_t limit = c.args.u32("limit");
  return history::get_recent_threats(days, limit);
}

Json generate_report_html(const CommandContext& c) {
  return report::generate_report_html(c.args.i64("scanId"));
}

Json save_report_to_file(const CommandContext& c) {
  const std::int64_t id = c.args.i64("scanId");
  const std::string path = c.args.path("path");
  report::save_report_to_file(id, path);
  // The store call yields nothing to pass on, so the caller gets JSON null.
  return nullptr;
}

Json open_report_in_window(const CommandContext& c) {
  // The one handler here that needs the application handle; the others hand over plain arguments
  // or none.
  report::open_report_in_window(c.app, c.args.i64("scanId"));
  return nullptr;
}

Json get_alerts(const CommandContext& c) {
  const std::uint32_t limit = c.args.u32("limit");
  const std::uint32_t offset = c.args.u32("offset");
  // Argument keys are camelCase ("unackOnly", "scanId") although command names are snake_case, and
  // the key given here has to match what the caller sends.
  const bool unack_only = c.args.boolean("unackOnly");
  return alerts::get_alerts(limit, offset, unack_only);
}

Json ack_alert(const CommandContext& c) {
  alerts::ack_alert(c.args.i64("id"));
  return nullptr;
}

// Answers with the store's own value, unlike ack_alert, which answers null.
Json ack_all_alerts(const CommandContext&) { return alerts::ack_all_alerts(); }
Json unread_alerts_count(const CommandContext&) { return alerts::unread_alerts_count(); }
Json clear_alert_history(const CommandContext&) { return alerts::clear_alert_history(); }

Json get_scan_cache_stats(const CommandContext&) { return scan_cache::get_scan_cache_stats(); }

Json clear_scan_cache(const CommandContext&) {
  scan_cache::clear_scan_cache();
  return nullptr;
}

// Each entry ties the name a caller uses to its mode and handler. The handlers have internal
// linkage, so one that is not listed here cannot be reached through records_commands().
constexpr Command kCommands[] = {
    {"get_scan_history", Mode::Inline, get_scan_history},
    {"get_scan_timeline", Mode::Inline, get_scan_timeline},
    {"get_recent_threats", Mode::Inline, get_recent_threats},
    {"generate_report_html", Mode::Inline, generate_report_html},
    {"save_report_to_file", Mode::Inline, save_report_to_file},
    {"open_report_in_window", Mode::Inline, open_report_in_window},
    {"get_alerts", Mode::Inline, get_alerts},
    {"ack_alert", Mode::Inline, ack_alert},
    {"ack_all_alerts", Mode::Inline, ack_all_alerts},
    {"unread_alerts_count", Mode::Inline, unread_alerts_count},
    {"clear_alert_history", Mode::Inline, clear_alert_history},
    {"get_scan_cache_stats", Mode::Inline, get_scan_cache_stats},
    {"clear_scan_cache", Mode::Inline, clear_scan_cache},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run and nothing is copied.
std::span<const Command> records_commands() { return kCommands; }

}  // namespace korvanel::api
