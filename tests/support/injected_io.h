// Failures of this test binary's own opens and reads, injected at the call: a binary that links
// injected_io.cpp gets its open, openat and read from it, so a test can make the next open or
// read of one chosen file fail the way a descriptor limit or a failing disk would. Nothing fails
// unless a test asks; every other call goes straight to the kernel.
#pragma once

#include <string>

namespace korvanel::testing {

// The next `times` opens of a file whose path ends with `suffix` fail with `error`.
void fail_opens(const std::string& suffix, int error, int times = 1);

// The next `times` reads of a file whose path ends with `suffix` (opened after this call) fail
// with `error`.
void fail_reads(const std::string& suffix, int error, int times = 1);

// Ends every injected failure still waiting.
void clear_injected_failures();

}  // namespace korvanel::testing
