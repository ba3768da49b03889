// Running a helper program and collecting what it prints.
//
// The program is given by absolute path and its arguments as a list: no shell and no search path
// are involved, so nothing in an argument can change what runs. Standard input is the null device;
// standard output and standard error are read together until both close, so a child that fills
// one pipe cannot block. A child still running at the time limit is killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace korvanel::platform {

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal (or at the time limit)
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` with `args` and waits for it, at most `limit`. Throws Error with the OS text when
// the program cannot be started (for example a missing file).
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit);

}  // namespace korvanel::platform
