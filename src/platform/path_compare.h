// Whether two path texts name the same path, by the file system's own rule for letter case.
//
// Linux file names are case-sensitive, so this is an exact comparison here; a system with
// case-insensitive names compares ignoring ASCII case instead.
#pragma once

#include <string_view>

namespace korvanel::platform {

bool same_path_text(std::string_view a, std::string_view b) noexcept;

}  // namespace korvanel::platform
