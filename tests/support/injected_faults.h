// One chosen system call failing once, the way a descriptor limit, a failing disk or a full one
// would make it fail: a test arms a fault for a file by the end of its name, and the next such
// call on that file fails with the given error number.
//
// The calls are this test binary's own definitions of the C library's functions (open, read,
// stat and their kin, rename, link), which the program's code reaches first; everything else passes
// straight to the kernel. Only binaries that list injected_faults.cpp among their sources get
// them. Thread-safe; a fault that never fired is dropped by clear_faults (and by FaultScope).
#pragma once

#include <cstddef>
#include <string>

namespace korvanel::testing {

enum class FaultCall {
  Open,    // open, open64, openat, openat64: by the name as given
  Read,    // read or pread of a descriptor that was opened by such a name
  Stat,    // stat, lstat, fstatat, statx and their 64-bit names: by the name as given
  Rename,  // rename, renameat, renameat2: by the new name
  Link,    // link, linkat: by the new name
};

// The next `times` such calls on a name that ends with `name_end` fail with `error`, one each (for
// Read: the next read of each of the next `times` descriptors opened by such a name).
void fail_next(FaultCall call, std::string name_end, int error, int times = 1);

// The next `times` descriptors opened by a name that ends with `name_end` deliver at most `bytes`
// bytes from the file's start and then read as at its end (0), the way a file cut or rewritten
// under its reader reads: `bytes` 0 is a first read that returns nothing. Counted as fired when a
// read is first cut short.
void end_reads_early(std::string name_end, std::size_t bytes, int times = 1);

// The ways a whole read of a file fails, for tables of cases: a read error, and a read that ends
// at the file's start or part way into it, as a file cut or rewritten under its reader reads.
enum class ReadFailure { Error, EndsAtStart, EndsPartWay };
inline constexpr ReadFailure kReadFailures[] = {ReadFailure::Error, ReadFailure::EndsAtStart,
                                                ReadFailure::EndsPartWay};
const char* describe(ReadFailure failure);

// Arms `failure` for the next `times` descriptors opened by a name that ends with `name_end` (a
// read error of EIO; a read ending after 0 bytes, or after 3).
void arm_read_failure(ReadFailure failure, const std::string& name_end, int times = 1);

// What the error a reader shows holds for `failure`: the OS text of EIO, or "read ended after".
std::string read_failure_text(ReadFailure failure);

// How many armed faults have fired since the last clear_faults.
int faults_fired();

// Drops every armed fault.
void clear_faults();

// Drops every armed fault when it goes, so a test that stops early leaves none behind.
struct FaultScope {
  FaultScope() { clear_faults(); }
  FaultScope(const FaultScope&) = delete;
  FaultScope& operator=(const FaultScope&) = delete;
  ~FaultScope() { clear_faults(); }
};

}  // namespace korvanel::testing
