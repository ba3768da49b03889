// JSON output. Records with a key order use ordered_json; every dump replaces invalid UTF-8
// instead of throwing, since paths and names from scanned files may hold any bytes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace korvanel {

using Json = nlohmann::ordered_json;

namespace json {

// Two-space pretty form: one key per line, "key": value, [] for an empty list, no final newline.
std::string dump_pretty(const Json& value);

// Compact form, as events and command answers travel.
std::string dump_compact(const Json& value);

}  // namespace json
}  // namespace korvanel
