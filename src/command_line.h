// The options a user types: "--help" and "--version" answer on standard output and end the
// launch before anything else happens (no display, no hand-over to a running copy), as any
// command-line program does. Every other argument is left to the program ("--minimized").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel {

// The text "--help" prints, ending in a newline.
std::string usage_text();

// "Korvanel 0.1.3\n".
std::string version_text();

// What a launch with `args` (the program's path first) prints before it ends with exit code 0:
// the usage for "--help" or "-h", the version for "--version", the first of them that comes;
// nothing for a launch that goes on.
std::optional<std::string> informational_answer(const std::vector<std::string>& args);

}  // namespace korvanel
