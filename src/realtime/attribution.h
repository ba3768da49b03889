// Process attribution: a guess at which process is behind a burst of file changes, from CPU use
// over 200 ms, age and the folder each executable runs from.
//
// Scores are single-precision, as the thresholds are defined in that precision. Never named: ids
// below 100, this program itself (by its id), kernel threads (by their flags or parent), and
// well-known system processes and the session's display server and compositor, told by their
// executable, never by the name a process gives itself (any program may call itself "systemd").
// Each call takes its own snapshots and shares nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/process_kill.h"
#include "platform/process_table.h"

namespace korvanel::realtime::ransomware {

struct PidAttribution {
  std::string confidence;  // "high", "medium" or "low"
  std::uint32_t pid = 0;
  std::vector<std::string> signals;
  std::uint64_t start_ticks = 0;  // the chosen process's start, to recognise it later
};

// Whether a process is never named or ended: a kernel thread, or a process whose executable is a
// root-owned file in the system's program folders with a listed name (any case). A root process
// whose executable this user may not read is told by its listed name (the part before "/") and
// its real user id, which no process of this user can take on.
bool is_protected_process(const platform::ProcessIdentity& process);
bool is_protected_process(const platform::ProcessInfo& process);

// Scores one snapshot (CPU use already measured) at `now_secs` Unix seconds; `self_pid` is never
// chosen.
std::optional<PidAttribution> attribute_snapshot(std::span<const platform::ProcessInfo> processes,
                                                 std::uint64_t now_secs, std::uint32_t self_pid);

// Two snapshots 200 ms apart of the real process table, scored.
std::optional<PidAttribution> attribute_pid();

}  // namespace korvanel::realtime::ransomware
