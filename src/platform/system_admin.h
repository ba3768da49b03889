// The machine-wide facts web protection needs: where the system's hosts file is and whether this
// process may change it.
//
// Thread-safe; no state.
#pragma once

#include <filesystem>

namespace korvanel::platform {

// The system's hosts file (it need not exist).
std::filesystem::path hosts_file_path();

// Whether the process runs with administrator rights (on Linux: effective user id 0).
bool is_administrator() noexcept;

}  // namespace korvanel::platform
