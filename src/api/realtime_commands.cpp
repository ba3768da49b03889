// Real-time protection: start, stop and status of the watcher threads, and ending a process that a
// ransomware alert named.
#include <fmt/format.h>
#include <unistd.h>

#include "api/command_table.h"
#include "platform/process_kill.h"
#include "realtime/attribution.h"
#include "realtime/realtime_state.h"
#include "realtime/realtime_watcher.h"

namespace korvanel::api {
namespace {

constexpr std::chrono::seconds kExitWait{5};

Json start_realtime_protection(const CommandContext& c) {
  realtime::RealtimeState& state = realtime::global_state();
  // Cleared even while a thread still runs: a stop it has not seen yet is cancelled, and one it
  // has seen makes it take its gate back on the way out.
  state.stop = false;
  if (!state.running) realtime::start_realtime_thread(c.app_ref);
  return nullptr;
}

Json stop_realtime_protection(const CommandContext&) {
  realtime::global_state().stop = true;
  return nullptr;
}

Json realtime_status(const CommandContext&) {
  realtime::RealtimeState& state = realtime::global_state();
  Json status;
  status["enabled"] = state.running.load();
  status["folders_watched"] = state.watched_folders.copy();
  status["events_processed"] = state.events_processed.load();
  status["threats_blocked"] = state.threats_blocked.load();
  // Last, so the keys before it keep their places.
  status["folders_not_watched"] = state.folders_not_watched.copy();
  // The configured folders that are not there, so the window never calls them protected.
  status["folders_missing"] = state.folders_missing.copy();
  // The folders not fully watched that are walked every few seconds instead, and the watched
  // ones whose lost changes are being caught up on: neither is shown as simply protected.
  status["folders_polled"] = state.folders_polled.copy();
  status["folders_catching_up"] = state.folders_catching_up.copy();
  // The same for ransomware protection's folders: what its watch does not fully cover is looked
  // through every few seconds, and what it lost is looked through again.
  status["protected_folders_polled"] = state.protected_polled.copy();
  status["protected_folders_catching_up"] = state.protected_catching_up.copy();
  return status;
}

Json kill_suspicious_process(const CommandContext& c) {
  const std::uint32_t pid = c.args.u32("pid");
  kill_named_process(realtime::global_state().recent_alert_pids, pid,
                     std::chrono::steady_clock::now());
  return nullptr;
}

constexpr Command kCommands[] = {
    {"start_realtime_protection", Mode::Inline, start_realtime_protection},
    {"stop_realtime_protection", Mode::Inline, stop_realtime_protection},
    {"realtime_status", Mode::Inline, realtime_status},
    {"kill_suspicious_process", Mode::Inline, kill_suspicious_process},
};

}  // namespace

void kill_named_process(realtime::RecentAlertPids& allowed, std::uint32_t pid,
                        realtime::SteadyTime now) {
  const Error refused(
      fmt::format("PID {} is not in the recent-alerts allowlist; refusing to terminate", pid));
  if (pid < 100 || pid == static_cast<std::uint32_t>(::getpid())) throw refused;
  const auto start_ticks = allowed.lookup(pid, now);
  if (!start_ticks) throw refused;
  // Kernel threads, system processes and the session's display server or compositor are never
  // ended; they are told by what the process cannot set for itself, not by its name.
  if (const auto identity = platform::process_identity(pid);
      identity && realtime::ransomware::is_protected_process(*identity)) {
    throw refused;
  }
  // The handle held since the alert named it reaches that process or none; without one (it
  // could not be had then), the id is opened now and checked against the start it had.
  const auto handle = allowed.handle(pid, now);
  const platform::KillResult result =
      handle ? handle->kill(kExitWait) : platform::kill_process(pid, *start_ticks, kExitWait);
  switch (result.outcome) {
    case platform::KillResult::Outcome::Exited:
      return;
    case platform::KillResult::Outcome::Reused:
      throw refused;
    case platform::KillResult::Outcome::OpenFailed:
      throw Error(fmt::format("OpenProcess({}): {}", pid, result.error));
    case platform::KillResult::Outcome::SignalFailed:
      throw Error(fmt::format("TerminateProcess({}): {}", pid, result.error));
  }
}

std::span<const Command> realtime_commands() { return kCommands; }

}  // namespace korvanel::api
