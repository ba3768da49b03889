// The process's limit on open file handles: raised as far as the system lets it at start, and
// read by whoever sizes a budget of handles (a scan's lanes, the local API's connections).
//
// Thread-safe; nothing here throws.
#pragma once

#include <cstdint>

namespace korvanel::platform {

// Raises the soft limit on open file handles to the hard one. Answers the soft limit in force
// afterwards (unchanged when raising was refused).
std::uint64_t raise_open_file_limit() noexcept;

// How many more file handles this process may open now: the soft limit less those open.
std::uint64_t open_file_room() noexcept;

}  // namespace korvanel::platform
