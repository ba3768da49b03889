// The System page's two analyses: the persistence scan (at most once in 30 seconds) and the
// process analysis. Both run to completion on the dispatching thread.
#include "api/command_table.h"
#include "persistence/persistence_scan.h"
#include "persistence/process_analysis.h"

namespace korvanel::api {
namespace {

Json scan_persistence_now(const CommandContext&) {
  return persistence::scan_persistence_now(persistence::last_persistence_scan(),
                                           [] { return persistence::scan(); });
}

Json analyze_processes_now(const CommandContext&) {
  return persistence::processes::analyze_processes_now();
}

constexpr Command kCommands[] = {
    {"scan_persistence_now", Mode::Inline, scan_persistence_now},
    {"analyze_processes_now", Mode::Inline, analyze_processes_now},
};

}  // namespace

std::span<const Command> persistence_commands() { return kCommands; }

}  // namespace korvanel::api
