// Commands that inspect without changing anything: one file's findings, layer by layer, and the
// operating system's own protection status.
#include "api/command_table.h"
#include "api/investigator.h"
#include "api/system_status.h"

namespace korvanel::api {
namespace {

Json analyze_file(const CommandContext& c) { return investigator::analyze_file(c.args.path("path")); }

Json system_protection_status_command(const CommandContext&) {
  return system_protection_status().to_json();
}

constexpr Command kCommands[] = {
    {"analyze_file", Mode::Inline, analyze_file},
    {"system_protection_status", Mode::Inline, system_protection_status_command},
};

}  // namespace

std::span<const Command> inspection_commands() { return kCommands; }

}  // namespace korvanel::api
