// Start at log-in: the two commands over the autostart entry.
#include "api/command_table.h"
#include "autostart.h"

namespace korvanel::api {
namespace {

// Null, or the note that the entry points into the build folder.
Json set_autostart(const CommandContext& c) {
  const auto note = autostart::set_autostart(c.args.boolean("enabled"));
  return note ? Json(*note) : Json(nullptr);
}

Json get_autostart(const CommandContext&) { return autostart::get_autostart(); }

constexpr Command kCommands[] = {
    {"set_autostart", Mode::Inline, set_autostart},
    {"get_autostart", Mode::Inline, get_autostart},
};

}  // namespace

std::span<const Command> startup_commands() { return kCommands; }

}  // namespace korvanel::api
