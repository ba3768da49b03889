#include "api/command_table.h"

#include <vector>

namespace korvanel::api {

std::span<const Command> command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
    for (const auto group : {settings_commands(), status_commands()}) all.insert(all.end(), group.begin(), group.end());
    return all;
  }();
  return table;
}

}  // namespace korvanel::api
