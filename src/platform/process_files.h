// What a running process shows of the files it works on: the files it holds open, its working
// folder and how many bytes it has written so far. This is the evidence that a process changed
// files in a folder; how busy it is says nothing of that.
//
// Everything of one look is read through one handle on the process's proc folder, and the look is
// tied to the process by its start ticks, read through the same handle: a process id taken over by
// a newcomer meanwhile yields nothing, never the newcomer's files. Another user's process is not
// readable (the kernel keeps its descriptors private) and yields nothing. Thread-safe; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvanel::platform {

struct ProcessFiles {
  std::uint64_t start_ticks = 0;
  // The paths its descriptors name (files and folders, not pipes or sockets), at most
  // kMaxOpenFilesRead of them.
  std::vector<std::string> open_files;
  std::string working_folder;                  // empty when it cannot be read
  std::optional<std::uint64_t> bytes_written;  // all its writes so far; none when unreadable
};

inline constexpr std::size_t kMaxOpenFilesRead = 4096;

// The (effective) user id this program runs as, the owner of what it makes.
std::uint32_t current_user_id();

// The look at `pid` under `proc_root`; nothing when no such process is there, it is not readable,
// or it is no longer the process that started at `start_ticks`.
std::optional<ProcessFiles> process_files(std::uint32_t pid, std::uint64_t start_ticks,
                                          const std::filesystem::path& proc_root = "/proc");

}  // namespace korvanel::platform
