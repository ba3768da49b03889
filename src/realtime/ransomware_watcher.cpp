#include "realtime/ransomware_watcher.h"

#include <fmt/format.h>
#include <sys/stat.h>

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

namespace {

std::int64_t ns_of(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t now_ns() { return ns_of(std::chrono::system_clock::now()); }

bool is_change(platform::WatchEventKind kind) {
  return kind == platform::WatchEventKind::Created || kind == platform::WatchEventKind::Modified ||
         kind == platform::WatchEventKind::Removed;
}

}  // namespace

ProtectedChanges::ProtectedChanges(std::vector<platform::ResolvedRoot> roots,
                                   std::set<std::string> own, std::size_t line_limit,
                                   std::optional<std::string> ignored,
                                   std::chrono::milliseconds margin, std::size_t walk_step)
    : roots_(roots),
      queue_(std::move(roots), line_limit, std::move(own)),
      line_limit_(line_limit),
      ignored_(std::move(ignored)),
      margin_(margin),
      walk_step_(std::max<std::size_t>(1, walk_step)) {}

void ProtectedChanges::start(Walk& walk, const std::string& root) {
  walk.until_ns = now_ns();
  walk.walker = std::make_unique<platform::DirWalker>(root);
}

void ProtectedChanges::set_roots(std::vector<platform::ResolvedRoot> roots,
                                 std::set<std::string> own) {
  queue_.set_roots(roots, std::move(own));
  roots_ = std::move(roots);
}

void ProtectedChanges::add(const platform::WatchEvent& event) {
  if (!is_change(event.kind)) return;
  for (const auto& path : event.paths) {
    if (queue_.line_of(path.native()).empty()) continue;  // under no protected folder
    if (ignored_ && text::path_text(path).starts_with(*ignored_)) continue;
    if (const auto it = handed_.find(path.native()); it != handed_.end()) {
      // Handed over already (a look found it first, or the watch told of it twice, as the file
      // of a folder watched only now and at its close): the same change unless it changed since.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 &&
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec <=
              it->second) {
        continue;
      }
    }
    queue_.push(path);
  }
}

std::size_t ProtectedChanges::take_lost(WallTime since) {
  const PathQueue::Lost lost = queue_.take_lost();
  for (const std::string& line : lost.lines) catch_up(line, since);
  return lost.count;
}

void ProtectedChanges::catch_up(const std::string& root, WallTime since) {
  if (root.empty()) return;  // under no folder: nothing to look through
  const std::int64_t since_ns = ns_of(since - margin_);
  Walk& walk = walks_[root];
  if (walk.walker && walk.catch_up) {
    // What it looked at already may have changed again.
    walk.again_since_ns = walk.again ? std::min(walk.again_since_ns, since_ns) : since_ns;
    walk.again = true;
    return;
  }
  // A poll under way gives way to a look from the earlier of the two starts.
  walk.since_ns = walk.walker ? std::min(walk.since_ns, since_ns) : since_ns;
  walk.catch_up = true;
  walk.again = false;
  start(walk, root);
}

void ProtectedChanges::catch_up_all(WallTime since) {
  for (const platform::ResolvedRoot& root : roots_) catch_up(root.real, since);
}

void ProtectedChanges::poll(const std::vector<std::string>& roots, WallTime now) {
  // A folder watched whole again is looked through once more, for what changed in the part
  // watched only now before its watch began, and then no longer.
  for (auto it = poll_since_.begin(); it != poll_since_.end();) {
    if (std::find(roots.begin(), roots.end(), it->first) != roots.end()) {
      ++it;
      continue;
    }
    Walk& walk = walks_[it->first];
    if (!walk.walker) {
      walk.since_ns = it->second;
      start(walk, it->first);
    } else if (!walk.catch_up) {
      // The look under way began before the folder was watched whole.
      walk.again_since_ns = walk.again ? std::min(walk.again_since_ns, it->second) : it->second;
      walk.again = true;
    }
    it = poll_since_.erase(it);
  }
  const std::int64_t now_ns = ns_of(now - margin_);
  for (const std::string& root : roots) {
    const auto known = poll_since_.find(root);
    if (known == poll_since_.end()) {
      // Its changes before now were watched, or came before the watch began.
      poll_since_.emplace(root, now_ns);
      continue;
    }
    if (walks_.count(root) != 0) continue;
    Walk& walk = walks_[root];
    walk.since_ns = known->second;
    start(walk, root);
    known->second = now_ns;
  }
}

bool ProtectedChanges::handed_over_since(const std::string& path, std::int64_t changed_ns) const {
  const auto it = handed_.find(path);
  // Handed over after its last change: that change was counted already.
  return it != handed_.end() && it->second >= changed_ns;
}

void ProtectedChanges::feed() {
  const std::size_t fill = std::min(line_limit_, walk_step_);
  for (auto it = walks_.begin(); it != walks_.end();) {
    const std::string& root = it->first;
    Walk& walk = it->second;
    for (std::size_t read = 0;
         walk.walker && read < walk_step_ && queue_.waiting_in(queue_.line_of(root)) < fill;
         ++read) {
      const platform::WalkEntry* entry = walk.walker->next();
      if (entry == nullptr) {
        walk.walker.reset();
        if (walk.again) {
          walk.again = false;
          walk.since_ns = walk.again_since_ns;
          start(walk, root);
        }
        break;
      }
      if (entry->is_error() || !entry->is_file()) continue;
      const platform::FileMeta* meta = entry->metadata();
      // What changes once the look has begun is told by its event, or found by the next look.
      if (meta == nullptr || meta->ctime_ns < walk.since_ns || meta->ctime_ns >= walk.until_ns) {
        continue;
      }
      std::string path(entry->path());
      if (ignored_ && text::path_text(path).starts_with(*ignored_)) continue;
      if (handed_over_since(path, meta->ctime_ns)) continue;
      queue_.push(std::filesystem::path(std::move(path)), true);
    }
    // A catch-up is over once the look is through and its folder's line is handed over.
    const bool done = !walk.walker && (!walk.catch_up || queue_.waiting_in(root) == 0);
    it = done ? walks_.erase(it) : std::next(it);
  }
}

ProtectedChanges::Batch ProtectedChanges::next(std::size_t most, WallTime now) {
  feed();
  Batch batch;
  const std::int64_t now_ns = ns_of(now);
  const bool own = queue_.next_is_own();
  while (batch.paths.size() < most && !queue_.empty() && queue_.next_is_own() == own) {
    std::optional<PathQueue::Entry> entry = queue_.pop();
    if (!entry) break;
    std::string root = queue_.line_of(entry->path.native());
    if (std::find(batch.roots.begin(), batch.roots.end(), root) == batch.roots.end()) {
      batch.roots.push_back(std::move(root));
    }
    handed_[entry->path.native()] = now_ns;
    handed_order_.emplace_back(now_ns, entry->path.native());
    batch.paths.push_back(text::path_text(entry->path));
  }
  // A finished catch-up leaves the list once its line is handed over.
  feed();
  return batch;
}

bool ProtectedChanges::busy() const {
  return !queue_.empty() || std::any_of(walks_.begin(), walks_.end(), [](const auto& walk) {
    return walk.second.walker != nullptr || walk.second.catch_up;
  });
}

std::vector<std::string> ProtectedChanges::catching_up() const {
  std::vector<std::string> folders;
  for (const platform::ResolvedRoot& root : roots_) {
    const auto it = walks_.find(root.real);
    if (it != walks_.end() && it->second.catch_up) folders.push_back(root.configured);
  }
  return folders;
}

void ProtectedChanges::forget_before(WallTime t) {
  const std::int64_t t_ns = ns_of(t);
  // Bounded however long a flood keeps a look from starting: past twice the lines' bound, the
  // oldest go first (a change then may be counted twice, never missed).
  while (!handed_order_.empty() &&
         (handed_order_.front().first < t_ns || handed_order_.size() > 2 * line_limit_)) {
    const auto& [at, path] = handed_order_.front();
    if (const auto it = handed_.find(path); it != handed_.end() && it->second == at) {
      handed_.erase(it);
    }
    handed_order_.pop_front();
  }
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

WallTime wall_now() { return std::chrono::system_clock::now(); }

void show_status(RealtimeState& state, const FolderSet& folders, const ProtectedChanges& changes) {
  state.protected_polled.replace(folders.not_fully_watched());
  state.protected_catching_up.replace(changes.catching_up());
}

void clear_status(RealtimeState& state) {
  state.protected_polled.clear();
  state.protected_catching_up.clear();
}

void run_cycle(const RansomwareDeps& deps, const Settings& settings, ActivityTracker& tracker) {
  RealtimeState& state = *deps.state;
  std::unique_ptr<platform::FileWatcher> watcher;
  try {
    platform::WatcherOptions options;
    options.queue_limit = deps.queue_limit;
    // Reporting every protected file again would look like a mass change; what was lost is looked
    // for by its change time instead.
    options.rescan_on_overflow = false;
    // Nor every file of a folder watched only once watches freed up: its last look finds what
    // changed there.
    options.report_files_of_new_watches = false;
    // A file written for a long while would count as one change a second; its close counts once.
    options.report_open_writes = false;
    watcher = std::make_unique<platform::FileWatcher>(options);
  } catch (const std::exception& e) {
    log_line(deps, fmt::format("ransomware: watcher build failed: {}", e.what()));
    wait(deps, deps.backoff);
    return;
  }
  FolderSet folders(
      *watcher, settings.protected_folders,
      "ransomware: ", [&](std::string_view line) { log_line(deps, line); }, deps.watch_budget);
  ProtectedChanges changes(folders.roots(), folders.own(), deps.queue_limit,
                           own_folder_prefix(*deps.app), deps.loss_margin);
  // Everything changed before this was handed over (or came before the watch began).
  WallTime handed_until = wall_now();
  const auto incomplete_roots = [&] {
    std::vector<std::string> roots;
    for (const auto& path : watcher->incomplete()) roots.push_back(path.native());
    return roots;
  };
  changes.poll(incomplete_roots(), handed_until);
  show_status(state, folders, changes);
  if (state.stop) return;

  SteadyTime last_check = now_of(deps);
  SteadyTime last_poll = last_check;
  // The settings and the folders that appeared are looked at every receive_timeout, also while
  // a flood keeps the watcher busy. False when the cycle must be rebuilt.
  const auto check = [&](bool idle) {
    const SteadyTime t = now_of(deps);
    if (!idle && t - last_check < deps.receive_timeout) return true;
    last_check = t;
    const std::optional<Settings> now = load_for_check(deps);
    if (now && (!now->ransomware_protection_enabled ||
                folder_key(now->protected_folders) != folders.key())) {
      return false;
    }
    if (folders.pick_up_missing()) changes.set_roots(folders.roots(), folders.own());
    if (t - last_poll >= deps.poll_interval) {
      last_poll = t;
      changes.poll(incomplete_roots(), wall_now());
    }
    return true;
  };
  const auto received_error = [&](const platform::FileWatcher::Item& item, WallTime since) {
    log_line(deps, "ransomware: watcher error: " + item.error);
    if (!item.events_lost) return;
    log_line(deps,
             "ransomware: changes in the protected folders were lost; each is looked through for "
             "the files changed since");
    changes.catch_up_all(since);
  };

  for (;;) {
    // Changes waiting (or a look under way) are handed over at once; only an idle watcher waits.
    const bool busy = changes.busy();
    const WallTime before = handed_until;
    auto item = watcher->pop(busy ? std::chrono::milliseconds(0) : deps.receive_timeout);
    bool closed = item.what == platform::FileWatcher::Received::Closed;
    if (item.what == platform::FileWatcher::Received::Event) {
      changes.add(item.event);
    } else if (item.what == platform::FileWatcher::Received::Error) {
      received_error(item, before);
    }
    // Everything already waiting is read before the next batch, so the batch takes the user's
    // own folders' changes first, whatever floods another folder.
    if (item.what == platform::FileWatcher::Received::Event ||
        item.what == platform::FileWatcher::Received::Error) {
      for (std::size_t waiting = watcher->queued(); waiting > 0 && !closed; --waiting) {
        auto next = watcher->pop(std::chrono::milliseconds(0));
        if (next.what == platform::FileWatcher::Received::Event) {
          changes.add(next.event);
        } else if (next.what == platform::FileWatcher::Received::Error) {
          received_error(next, before);
        } else {
          closed = next.what == platform::FileWatcher::Received::Closed;
          break;
        }
      }
    }
    if (watcher->queued() == 0) handed_until = wall_now();
    if (const std::size_t lost = changes.take_lost(before); lost > 0) {
      log_line(deps, fmt::format("ransomware: {} changes were not kept: their protected folder "
                                 "already had {} waiting; it is looked through for the files "
                                 "changed since",
                                 lost, deps.queue_limit));
    }
    if (closed) return;
    if (!check(item.what == platform::FileWatcher::Received::Timeout && !busy)) return;

    ProtectedChanges::Batch batch = changes.next(deps.batch_limit, wall_now());
    show_status(state, folders, changes);
    if (!batch.paths.empty()) {
      // The writer is looked for where these changes were: the user's own folders apart from a
      // shared one's flood.
      const PidAttribution writer =
          deps.attribute ? deps.attribute(batch.roots) : attribute_pid(batch.roots);
      for (std::string& path : batch.paths) {
        const bool suspicious = is_suspicious_path(path);
        if (const auto firing =
                tracker.record(writer.pid, std::move(path), suspicious, now_of(deps))) {
          raise_alert(deps, writer, *firing);
        }
      }
    }
    // What a look starting from now on needs to know was handed over.
    changes.forget_before(before - deps.loss_margin - deps.poll_interval);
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
      clear_status(state);
    }
    clear_status(state);
  });
}

RansomwareDeps default_deps(std::shared_ptr<AppHandle> app) {
  RansomwareDeps deps;
  deps.app = std::move(app);
  deps.state = &global_state();
  return deps;
}

}  // namespace korvanel::realtime::ransomware
