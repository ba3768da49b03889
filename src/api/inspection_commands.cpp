// Commands that inspect without changing anything: the operating system's own protection status.
#include "api/command_table.h"
#include "api/system_status.h"

namespace korvanel::api {
namespace {

Json system_protection_status_command(const CommandContext&) {
  return system_protection_status(find_powershell()).to_json();
}

constexpr Command kCommands[] = {
    {"system_protection_status", Mode::Inline, system_protection_status_command},
};

}  // namespace

std::span<const Command> inspection_commands() { return kCommands; }

}  // namespace korvanel::api
