// Process attribution: which process of this user is behind a burst of file changes, told only by
// what shows that it changed files there (its open files and working folder under the burst's
// folders, its writes meanwhile). How busy or how new a process is says nothing of what it wrote:
// blaming by CPU named the user's build job for another user's burst, and offered to end it.
//
// Never named: ids below 100, this program itself (by its id), another user's processes, kernel
// threads (by their flags or parent), and well-known system processes and the session's display
// server and compositor, told by their executable, never by the name a process gives itself (any
// program may call itself "systemd"). Each call takes its own looks and shares nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/process_files.h"
#include "platform/process_kill.h"
#include "platform/process_table.h"

namespace korvanel::realtime::ransomware {

struct PidAttribution {
  std::string confidence;  // "high" or "medium" for a process named, "low" when none is
  std::uint32_t pid = 0;   // 0: the writer is not known
  std::vector<std::string> signals;
  std::uint64_t start_ticks = 0;  // the chosen process's start, to recognise it later
};

// Whether a process is never named or ended: a kernel thread, or a process whose executable is a
// root-owned file in the system's program folders with a listed name (any case). A root process
// whose executable this user may not read is told by its listed name (the part before "/") and
// its real user id, which no process of this user can take on.
bool is_protected_process(const platform::ProcessIdentity& process);
bool is_protected_process(const platform::ProcessInfo& process);

// What one process showed of changing files under the folders of a burst.
struct WriterEvidence {
  std::size_t open_files = 0;  // files it holds open under those folders
  bool works_there = false;    // its working folder lies under one of them
  std::uint64_t written = 0;   // bytes it wrote between the two looks
};

// The evidence of two looks at one process (`first` the earlier) against `folders` (real paths).
WriterEvidence evidence_of(const platform::ProcessFiles& first,
                           const platform::ProcessFiles& second,
                           std::span<const std::string> folders);

struct Suspect {
  platform::ProcessInfo process;
  WriterEvidence evidence;
};

// The writer of a burst among `suspects`: named only on evidence that it changed files there
// (files open in the folders, or its working folder there while it writes), only when it is a
// process of `self_uid`, and only when no other process of the user shows the same evidence.
// Otherwise pid 0, with a signal saying why no writer is named (another user's process showed
// the evidence, several did, or none did). `self_pid` is never named.
PidAttribution attribute_writer(std::span<const Suspect> suspects, std::uint32_t self_pid,
                                std::uint32_t self_uid);

// Two looks 200 ms apart at the real processes, against the burst's `folders` (real paths).
PidAttribution attribute_pid(std::span<const std::string> folders);

}  // namespace korvanel::realtime::ransomware
