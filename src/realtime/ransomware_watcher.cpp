#include "realtime/ransomware_watcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "platform/file_watcher.h"
#include "platform/process_kill.h"
#include "realtime/folder_set.h"
#include "realtime/realtime_watcher.h"
#include "records/alerts.h"
#include "records/db.h"
#include "util/text.h"

namespace korvanel::realtime::ransomware {
namespace {

constexpr std::array<std::string_view, 22> kRansomwareExtensions = {
    "locked",   "crypt", "crypto",     "encrypted", "enc",  "cryptolocker", "cerber", "wncry",
    "wncrypt",  "wnry",  "lockbit",    "ryk",       "ryuk", "conti",        "babuk",  "blackcat",
    "darkside", "revil", "sodinokibi", "djvu",      "stop", "phobos"};

void log_line(const RansomwareDeps& deps, std::string_view line) {
  if (deps.log) {
    deps.log(line);
    return;
  }
  db::log_line(line);
}

SteadyTime now_of(const RansomwareDeps& deps) {
  return deps.now ? deps.now() : std::chrono::steady_clock::now();
}

bool wait(const RansomwareDeps& deps, std::chrono::milliseconds duration) {
  if (deps.sleep) return deps.sleep(duration);
  std::this_thread::sleep_for(duration);
  return true;
}

Settings load(const RansomwareDeps& deps) {
  return deps.load_settings ? deps.load_settings() : settings::load_settings(*deps.app);
}

// The settings for a running cycle's check, or nothing when they cannot be read: the watch goes on
// as it is rather than stop or change on a record nobody wrote.
std::optional<Settings> load_for_check(const RansomwareDeps& deps) {
  try {
    return load(deps);
  } catch (const std::exception& e) {
    log_line(deps, fmt::format("ransomware: settings could not be read: {}", e.what()));
    return std::nullopt;
  }
}

}  // namespace

bool is_suspicious_path(std::string_view path) {
  const auto ext = text::extension(path);
  if (!ext || !text::is_valid_utf8(*ext)) return false;
  const std::string lower = text::unicode_lower(*ext);
  if (std::find(kRansomwareExtensions.begin(), kRansomwareExtensions.end(), lower) !=
      kRansomwareExtensions.end()) {
    return true;
  }
  if (lower.size() < 6) return false;
  return std::all_of(lower.begin(), lower.end(), [](char c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return alnum && c != 'a' && c != 'e' && c != 'i' && c != 'o' && c != 'u';
  });
}

std::optional<Firing> ActivityTracker::record(std::uint32_t pid, std::string path, bool suspicious,
                                              SteadyTime now) {
  Activity& activity = activity_[pid];
  const SteadyTime oldest = now - kActivityWindow;
  while (!activity.changes.empty() && activity.changes.front().at <= oldest) {
    if (activity.changes.front().suspicious) --activity.suspicious;
    activity.changes.pop_front();
  }
  while (!activity.newest.empty() && activity.newest.front().at <= oldest) {
    activity.newest.pop_front();
  }
  activity.changes.push_back(Change{now, suspicious});
  if (suspicious) ++activity.suspicious;
  activity.newest.push_back(Named{now, std::move(path)});
  if (activity.newest.size() > kMaxEventFiles) activity.newest.pop_front();

  std::optional<Firing> firing;
  // Only changes still inside the window count, so one that aged out no longer makes it suspicious.
  const bool cooled = !activity.last_alert || now - *activity.last_alert >= kActivityWindow;
  if (activity.changes.size() >= kFireAt && activity.suspicious > 0 && cooled) {
    activity.last_alert = now;
    Firing f;
    f.count = activity.changes.size();
    f.suspicious = activity.suspicious;
    for (auto it = activity.newest.rbegin(); it != activity.newest.rend(); ++it) {
      f.files.push_back(std::move(it->path));
    }
    activity.changes.clear();
    activity.suspicious = 0;
    activity.newest.clear();
    firing = std::move(f);
  }
  std::erase_if(activity_, [&](const auto& entry) {
    const Activity& a = entry.second;
    return a.changes.empty() && (!a.last_alert || now - *a.last_alert >= kActivityWindow);
  });
  return firing;
}

void raise_alert(const RansomwareDeps& deps, const PidAttribution& writer, const Firing& firing) {
  const std::uint32_t pid = writer.pid;
  std::string process_name = "<unknown>";
  if (pid != 0) {
    const auto name =
        deps.process_name ? deps.process_name(pid) : [&]() -> std::optional<std::string> {
      const auto identity = platform::process_identity(pid);
      if (!identity) return std::nullopt;
      return text::lossy_utf8(identity->name);
    }();
    if (name) process_name = *name;
  }
  const std::string& confidence = writer.confidence.empty() ? "low" : writer.confidence;
  const std::vector<std::string>& signals = writer.signals;
  // Held from now on, so that ending it later reaches this process, not one that took its id.
  if (pid >= 100) {
    deps.state->recent_alert_pids.record(pid, writer.start_ticks, now_of(deps),
                                         platform::ProcessHandle::open(pid, writer.start_ticks));
  }

  Json files = Json::array();
  for (const auto& file : firing.files) files.push_back(file);
  Json event;
  event["pid"] = pid;
  event["process_name"] = process_name;
  event["files"] = files;
  event["window_secs"] = kActivityWindow.count();
  event["pid_confidence"] = confidence;
  event["pid_signals"] = signals;
  // The sample holds at most 20 names; this says how many files really changed.
  event["modifications_total"] = firing.count;
  emit_hit(*deps.app, "ransomware-suspected", event);

  show_notification(*deps.app, "Possible ransomware activity",
                    fmt::format("Process {} (PID {}) modified {} files in {}s", process_name, pid,
                                firing.count, kActivityWindow.count()));

  Json metadata;
  metadata["pid"] = pid;
  metadata["process_name"] = process_name;
  metadata["files"] = files;
  metadata["window_secs"] = kActivityWindow.count();
  metadata["modifications_total"] = firing.count;
  metadata["suspicious_count"] = firing.suspicious;
  alerts::record_alert(*deps.app, "ransomware", "Critical", "Possible ransomware: " + process_name,
                       fmt::format("PID {} modified {} files in protected folders within {}s", pid,
                                   firing.count, kActivityWindow.count()),
                       metadata, std::string("logged"));
}

namespace {

bool is_change(platform::WatchEventKind kind) {
  return kind == platform::WatchEventKind::Created || kind == platform::WatchEventKind::Modified ||
         kind == platform::WatchEventKind::Removed;
}

void run_cycle(const RansomwareDeps& deps, const Settings& settings, ActivityTracker& tracker) {
  RealtimeState& state = *deps.state;
  std::unique_ptr<platform::FileWatcher> watcher;
  try {
    platform::WatcherOptions options;
    options.queue_limit = deps.queue_limit;
    // Reporting every protected file again would look like a mass change.
    options.rescan_on_overflow = false;
    // A file written for a long while would count as one change a second; its close counts once.
    options.report_open_writes = false;
    watcher = std::make_unique<platform::FileWatcher>(options);
  } catch (const std::exception& e) {
    log_line(deps, fmt::format("ransomware: watcher build failed: {}", e.what()));
    wait(deps, deps.backoff);
    return;
  }
  FolderSet folders(*watcher, settings.protected_folders,
                    "ransomware: ", [&](std::string_view line) { log_line(deps, line); });
  const std::optional<std::string> own = own_folder_prefix(*deps.app);
  if (state.stop) return;

  for (;;) {
    std::vector<std::string> batch;
    std::set<std::string> seen;
    std::vector<std::string> touched;  // the real paths of the folders the batch changed
    auto take = [&](const platform::WatchEvent& event) {
      if (!is_change(event.kind)) return;
      for (const auto& path : event.paths) {
        const std::optional<std::string> root = watched_root_of(folders.roots(), path.native());
        if (!root) continue;
        if (std::find(touched.begin(), touched.end(), *root) == touched.end()) {
          touched.push_back(*root);
        }
        std::string path_text = text::path_text(path);
        if (own && path_text.starts_with(*own)) continue;
        if (seen.insert(path_text).second) batch.push_back(std::move(path_text));
      }
    };
    auto item = watcher->pop(deps.receive_timeout);
    switch (item.what) {
      case platform::FileWatcher::Received::Event:
        take(item.event);
        break;
      case platform::FileWatcher::Received::Error:
        log_line(deps, "ransomware: watcher error: " + item.error);
        break;
      case platform::FileWatcher::Received::Timeout: {
        const std::optional<Settings> now = load_for_check(deps);
        if (now && (!now->ransomware_protection_enabled ||
                    folder_key(now->protected_folders) != folders.key())) {
          return;
        }
        folders.pick_up_missing();
        break;
      }
      case platform::FileWatcher::Received::Closed:
        return;
    }
    // Whatever else already waits joins this batch, for one attribution.
    while (item.what == platform::FileWatcher::Received::Event && batch.size() < deps.batch_limit) {
      item = watcher->pop(std::chrono::milliseconds(0));
      if (item.what == platform::FileWatcher::Received::Event) {
        take(item.event);
      } else if (item.what == platform::FileWatcher::Received::Error) {
        log_line(deps, "ransomware: watcher error: " + item.error);
      }
    }
    if (!batch.empty()) {
      const PidAttribution writer =
          deps.attribute ? deps.attribute(touched) : attribute_pid(touched);
      for (std::string& path : batch) {
        const bool suspicious = is_suspicious_path(path);
        if (const auto firing =
                tracker.record(writer.pid, std::move(path), suspicious, now_of(deps))) {
          raise_alert(deps, writer, *firing);
        }
      }
    }
    if (state.stop) return;
  }
}

}  // namespace

void run_watcher(const RansomwareDeps& deps) noexcept {
  RealtimeState& state = *deps.state;
  run_gated(state.ransomware_running, state.stop, [&] {
    ActivityTracker tracker;
    while (!state.stop) {
      try {
        const Settings settings = load(deps);
        if (!settings.ransomware_protection_enabled || settings.protected_folders.empty()) {
          wait(deps, deps.idle_sleep);
          continue;
        }
        run_cycle(deps, settings, tracker);
      } catch (const std::exception& e) {
        log_line(deps, fmt::format("ransomware: watch cycle failed: {}", e.what()));
        wait(deps, deps.backoff);
      }
    }
  });
}

RansomwareDeps default_deps(std::shared_ptr<AppHandle> app) {
  RansomwareDeps deps;
  deps.app = std::move(app);
  deps.state = &global_state();
  return deps;
}

}  // namespace korvanel::realtime::ransomware
