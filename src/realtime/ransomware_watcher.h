// The ransomware watcher: one thread that watches protected_folders for one process changing many
// files in a short time, at least one of them with an extension typical of encrypted files, and
// raises an alert ("ransomware-suspected", a notification, an alert). The alert names a process
// only on evidence that it changed the files (attribution.h), and only such a process goes on the
// allow-list of the termination command; otherwise it says the writer is unknown. It never ends a
// process by itself.
//
// Changes are drained in batches: each batch is coalesced by path and costs one attribution, so a
// flood of benign changes cannot build a backlog or be blamed on whatever runs much later. The
// watcher's queue is bounded. At most one ransomware thread runs; it ends on the real-time stop
// flag. ActivityTracker (PID_ACTIVITY) is used by that thread alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.h"
#include "realtime/attribution.h"
#include "realtime/realtime_state.h"
#include "records/settings.h"

namespace korvanel::realtime::ransomware {

inline constexpr std::chrono::seconds kActivityWindow{30};
inline constexpr std::size_t kFireAt = 26;
inline constexpr std::size_t kMaxEventFiles = 20;

// Whether a changed path's extension marks it as a likely encrypted file.
bool is_suspicious_path(std::string_view path);

// What an alert reports of one process's record.
struct Firing {
  std::size_t count = 0;           // changes in the window
  std::size_t suspicious = 0;      // suspicious ones among them
  std::vector<std::string> files;  // newest first, at most kMaxEventFiles
};

// PID_ACTIVITY: the changes of the last kActivityWindow per process. A change costs the same
// however many the window holds (times `now` never go back): a flood of changes in one folder
// is read as fast as it comes, so it never holds back, or pushes out of the bounded queue, the
// changes in another protected folder.
class ActivityTracker {
 public:
  // Records one change of `pid` at `now`; the firing when this change makes the record pass the
  // threshold outside its cool-down (the record is then emptied).
  std::optional<Firing> record(std::uint32_t pid, std::string path, bool suspicious,
                               SteadyTime now);
  std::size_t records() const { return activity_.size(); }

 private:
  struct Change {
    SteadyTime at;
    bool suspicious;
  };
  struct Named {
    SteadyTime at;
    std::string path;
  };
  struct Activity {
    std::deque<Change> changes;  // in the window, oldest first
    std::size_t suspicious = 0;  // those of `changes` that are suspicious
    std::deque<Named> newest;    // the last kMaxEventFiles changes' paths, oldest first
    std::optional<SteadyTime> last_alert;
  };
  std::map<std::uint32_t, Activity> activity_;
};

struct RansomwareDeps {
  std::shared_ptr<AppHandle> app;
  RealtimeState* state = nullptr;
  SteadyNow now;
  std::function<Settings()> load_settings;
  // The writer of a batch of changes under `folders` (real paths); attribute_pid when empty.
  std::function<PidAttribution(std::span<const std::string> folders)> attribute;
  std::function<std::optional<std::string>(std::uint32_t pid)> process_name;
  std::function<void(std::string_view line)> log;
  std::function<bool(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds receive_timeout{2000};
  std::chrono::milliseconds idle_sleep{2000};
  std::chrono::milliseconds backoff{5000};
  std::size_t queue_limit = 50'000;
  std::size_t batch_limit = 4'096;
};

// The alert of one firing of the changes blamed on `writer`: event, notification, alert record,
// and for a process named on evidence its allow-list entry (an unknown writer is never offered
// to be ended).
void raise_alert(const RansomwareDeps& deps, const PidAttribution& writer, const Firing& firing);

// The thread body; returns on the stop flag or at once when another one runs. Never throws.
void run_watcher(const RansomwareDeps& deps) noexcept;

RansomwareDeps default_deps(std::shared_ptr<AppHandle> app);

}  // namespace korvanel::realtime::ransomware
