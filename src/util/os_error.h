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

// Whether `error` is the system's report that a disk, or the user's quota on it, is full: its text
// is that OS error's text, possibly behind the context a caller put in front.
bool is_disk_full(const std::exception& error);

// What a user is told when a write into `folder` found its disk full.
std::string disk_full_text(const std::string& folder);

}  // namespace korvanel
