/*
 * Joins the subsystems' command lists, in the order written here, into one vector built on the
 * first call; later calls return a span over that same vector, so pointers to its rows stay
 * usable.
 */
#include "api/command_table.h"

#include <vector>

namespace korvanel::api {

std::span<const Command> command_table() {
  static const std::vector<Command> table = [] {
    const std::span<const Command> groups[] = {
        settings_commands(),
        inspection_commands(),
        records_commands(),
        detection_commands(),
        scan_commands(),
        engine_commands(),
        startup_commands(),
        realtime_commands(),
        quarantine_commands(),
        persistence_commands(),
        web_protection_commands(),
    };
    std::vector<Command> all;
    for (const auto group : groups) all.insert(all.end(), group.begin(), group.end());
    return all;
  }();
  return table;
}

}  // namespace korvanel::api
