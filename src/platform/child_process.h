// Running a helper program and collecting what it prints.
//
// The program is given by absolute path and its arguments as a list: no shell and no search path
// are involved, so nothing in an argument can change what runs. Standard input is the null device;
// standard output and standard error are read together until both close, so a child that fills
// one pipe cannot block. A child still running at the time limit is killed, and so is one that
// prints more than the output bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace korvanel::platform {

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal (or at the time limit)
  bool timed_out = false;
  bool output_cut = false;  // it printed more than the bound: what is here is the start of it
  std::string out;
  std::string err;
};

// Runs `program` with `args` and waits for it, at most `limit`, keeping at most `output_limit`
// bytes of its output (both streams together). Throws Error with the OS text when the program
// cannot be started (for example a missing file).
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit,
                      std::size_t output_limit = std::numeric_limits<std::size_t>::max());

}  // namespace korvanel::platform
