// The process analysis: every running process rated once, on request, by its name, its parent,
// its command line, its image path and whether that image was deleted after it started; those
// scoring 50 or more are answered.
//
// It reads one process-table snapshot per call and keeps nothing; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "persistence/risk_rules.h"
#include "platform/process_table.h"
#include "util/json.h"

namespace korvanel::persistence::processes {

struct ProcessFinding {
  std::uint32_t pid = 0;
  std::string name;
  std::string parent_name;  // empty when the parent is not in the snapshot
  std::uint32_t parent_pid = 0;
  std::string exe_path;
  std::string command_line;  // arguments joined by spaces, cut at 400 characters
  std::uint32_t risk_score = 0;
  Signals signals;
  std::string severity;
};

Json to_json(const ProcessFinding& finding);

// The folders of this system the image-path rules look for, each without a final "/".
struct ImagePlaces {
  // World-writable scratch folders: /tmp, /var/tmp, /dev/shm and the user's TMPDIR.
  std::vector<std::string> temp_folders;
  std::optional<std::string> cache_folder;      // XDG_CACHE_HOME, else ~/.cache
  std::optional<std::string> downloads_folder;  // the user's Downloads folder
};

// This user's places, from the environment.
ImagePlaces image_places();

// The findings of one snapshot, in its order.
std::vector<ProcessFinding> analyze(const std::vector<platform::ProcessInfo>& snapshot,
                                    const ImagePlaces& places);
std::vector<ProcessFinding> analyze(const std::vector<platform::ProcessInfo>& snapshot);

// analyze over a fresh snapshot of this system's processes, as a JSON array.
Json analyze_processes_now();

}  // namespace korvanel::persistence::processes
