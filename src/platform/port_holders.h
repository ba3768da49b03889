// Who holds a loopback TCP port that this program wants to listen on: a copy of this same program
// that is still closing (it lets go within moments), or someone else.
//
// Thread-safe; nothing here throws.
#pragma once

#include <cstdint>

namespace korvanel::platform {

// Whether a process running this program's own executable file listens on TCP `port` of a
// loopback address. False when no such listener is seen: the holder is another program, or a
// process of another user, whose open files this one cannot look at.
bool this_program_listens_on(std::uint16_t port) noexcept;

}  // namespace korvanel::platform
