// The front end's build, compressed and compiled into the program by the build (the generated
// source lives in the build folder; see src/shell/CMakeLists.txt). Only the program links it.
#pragma once

#include <span>

#include "shell/assets.h"

namespace korvanel::shell {

// Every file of the front end's build, sorted by path.
std::span<const Asset> embedded_assets();

}  // namespace korvanel::shell
