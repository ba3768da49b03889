/*
 * Compares path texts byte for byte, so letter case counts.
 */
#include "platform/path_compare.h"

namespace korvanel::platform {

bool same_path_text(std::string_view a, std::string_view b) noexcept { return a == b; }

}  // namespace korvanel::platform
