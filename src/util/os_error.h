// Operating-system errors as the program's error texts.
//
// The text is the system's message followed by " (os error N)", for example
// "No such file or directory (os error 2)". Only the platform edge looks at errno; everything above
// sees these texts.
#pragma once

#include <string>

#include "util/error.h"

namespace korvanel {

std::string os_error_text(int error_number);

// An Error carrying os_error_text(error_number).
Error os_error(int error_number, std::source_location where = std::source_location::current());

// The same for the current errno.
Error last_os_error(std::source_location where = std::source_location::current());

}  // namespace korvanel
