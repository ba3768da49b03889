/*
 * Turns JSON values into text.
 */
#include "util/json.h"

namespace korvanel::json {

std::string dump_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const Json& value) {
  // An indent of -1 puts everything on one line.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvanel::json
