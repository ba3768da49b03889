// FileWatcher on inotify: one watch descriptor per folder, a map from descriptor to folder path
// kept right across renames, and a drain thread that turns records into events.
#include "platform/file_watcher.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/dir_walker.h"
#include "util/error.h"
#include "util/os_error.h"

namespace korvanel::platform {
namespace {

// Changes only: no IN_ACCESS, IN_OPEN or IN_CLOSE_NOWRITE, so our own reads stay silent.
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

using Clock = std::chrono::steady_clock;

// The kernel counts a user's watches in the user's namespace against user.max_inotify_watches
// there (in the first namespace it is fs.inotify.max_user_watches under another name), so that is
// the limit a failed watch ran into.
std::string max_inotify_watches() {
  const std::optional<std::size_t> limit = inotify_watch_limit();
  return limit ? std::to_string(*limit) : std::string("unknown");
}

std::string limit_text(std::string_view root, std::string_view folder,
                       std::optional<std::size_t> budget) {
  if (budget) {
    return fmt::format(
        "watch budget reached ({} folders for this tree, so that it leaves the watches other "
        "folders need): {} is not fully watched, {} and the folders below it are not",
        *budget, root, folder);
  }
  return fmt::format(
      "inotify watch limit reached (user.max_inotify_watches = {}): {} is not fully watched, {} "
      "and the folders below it are not; they are watched as soon as watches free up",
      max_inotify_watches(), root, folder);
}

// How often a tree left incomplete at the watch limit is tried again, and at least how long apart
// tries are when watches were freed.
constexpr auto kRetryInterval = std::chrono::seconds(5);
constexpr auto kRetryAfterFree = std::chrono::milliseconds(200);

bool under(std::string_view path, std::string_view folder) {
  return !folder.empty() && path.size() >= folder.size() &&
         path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

struct FileWatcher::Impl {
  WatcherOptions options;
  int inotify_fd = -1;
  int wake_fd = -1;
  std::thread drain;

  // A watched tree. One left incomplete at the watch limit remembers the first folder that could
  // not be watched, the cheap test of whether a retry can get further.
  // A tree given a budget counts the watches it holds.
  struct Root {
    std::string path;
    std::optional<std::string> blocked_at;
    std::optional<std::size_t> budget;
    std::size_t watches = 0;
    bool over_budget = false;  // what blocked it was its budget, not the system's limit
  };

  std::mutex map_mutex;
  std::unordered_map<int, std::string> folders;     // guarded by map_mutex
  std::vector<Root> roots;                          // guarded by map_mutex, only ever appended to
  std::unordered_map<int, std::size_t> root_of_wd;  // guarded by map_mutex: index in roots
  std::unordered_set<int> dropped;  // guarded by map_mutex: watches taken back over a budget
  std::atomic<std::uint64_t> coverage_changes{0};
  Clock::time_point last_retry;  // drain thread only
  bool watches_freed = false;    // drain thread only

  // Files written while open: when each was last reported, and whether it was written since. Used
  // by the drain thread alone.
  struct OpenWrite {
    Clock::time_point reported;
    bool pending = false;
  };
  std::unordered_map<std::string, OpenWrite> open_writes;

  mutable std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::deque<Item> queue;         // guarded by queue_mutex
  bool closed = false;            // guarded by queue_mutex
  bool overflow_pending = false;  // guarded by queue_mutex
  bool rescan_wanted = false;     // guarded by queue_mutex

  // Reports a full queue once there is room for the report again. queue_mutex held.
  void report_overflow() {
    if (!overflow_pending || queue.size() >= options.queue_limit) return;
    overflow_pending = false;
    rescan_wanted = options.rescan_on_overflow;
    queue.push_back(Item{Received::Error, {}, "file event queue full; events were lost", true});
    queue_ready.notify_one();
  }

  void push(Item item) {
    std::lock_guard lock(queue_mutex);
    report_overflow();
    if (queue.size() >= options.queue_limit) {
      overflow_pending = true;
      return;
    }
    queue.push_back(std::move(item));
    queue_ready.notify_one();
  }

  void push_event(WatchEventKind kind, std::string path) {
    Item item;
    item.what = Received::Event;
    item.event.kind = kind;
    item.event.paths.emplace_back(std::move(path));
    push(std::move(item));
  }

  void push_error(std::string text) { push(Item{Received::Error, {}, std::move(text)}); }

  std::uint32_t mask() const { return kMask | (options.report_open_writes ? IN_MODIFY : 0u); }

  // A write to a file that may stay open: reported once first_write_hold is over, unless the
  // file is closed before (its close reports it, so a file written and closed at once is scanned
  // once, not twice); after that at most once per open_write_interval (report_due_writes), so what
  // the writer left last is always seen.
  void note_write(std::string path) {
    const auto now = Clock::now();
    const auto [it, added] = open_writes.try_emplace(path, OpenWrite{now, false});
    if (added) {
      // Dated so that report_due_writes finds it due once the hold is over.
      const auto hold = std::min(options.first_write_hold, options.open_write_interval);
      it->second = OpenWrite{now - (options.open_write_interval - hold), true};
      return;
    }
    if (now - it->second.reported < options.open_write_interval) {
      it->second.pending = true;
      return;
    }
    it->second = OpenWrite{now, false};
    push_event(WatchEventKind::Modified, std::move(path));
  }

  void report_due_writes() {
    const auto now = Clock::now();
    for (auto it = open_writes.begin(); it != open_writes.end();) {
      OpenWrite& write = it->second;
      if (now - write.reported < options.open_write_interval) {
        ++it;
      } else if (write.pending) {
        write = OpenWrite{now, false};
        push_event(WatchEventKind::Modified, it->first);
        ++it;
      } else {
        it = open_writes.erase(it);
      }
    }
  }

  struct Added {
    int error = 0;  // 0, or the errno of the failure
    bool new_watch = false;
  };

  // The tree `folder` belongs to: the longest root it lies under. map_mutex held.
  std::optional<std::size_t> root_index(const std::string& folder) const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (under(folder, roots[i].path) &&
          (!best || roots[i].path.size() > roots[*best].path.size())) {
        best = i;
      }
    }
    return best;
  }

  // A watch that is gone: its tree has it no more. map_mutex held.
  void forget_wd(int wd) {
    folders.erase(wd);
    if (const auto it = root_of_wd.find(wd); it != root_of_wd.end()) {
      --roots[it->second].watches;
      root_of_wd.erase(it);
    }
  }

  // Adds one folder's watch; adding it again keeps the watch it has. A new watch past its tree's
  // budget is taken back, and the folder is refused as at the watch limit.
  Added add_one(const std::string& folder, bool follow) {
    const int wd =
        inotify_add_watch(inotify_fd, folder.c_str(), mask() | (follow ? 0u : IN_DONT_FOLLOW));
    if (wd < 0) return {errno, false};
    std::lock_guard lock(map_mutex);
    const auto [it, added] = folders.insert_or_assign(wd, folder);
    if (!added) return {0, false};
    if (const auto index = root_index(folder)) {
      Root& root = roots[*index];
      if (root.budget && root.watches >= *root.budget) {
        folders.erase(it);
        dropped.insert(wd);
        inotify_rm_watch(inotify_fd, wd);
        root.over_budget = true;
        return {ENOSPC, false};
      }
      ++root.watches;
      root_of_wd[wd] = *index;
    }
    return {0, true};
  }

  enum class Report { Nothing, AllFiles, FilesOfNewWatches };

  // Watches every folder below `root` (not `root` itself) and reports entries that are not folders
  // as created, as `report` says. Returns the folder at which the watch limit stopped it.
  std::optional<std::string> add_below(const std::string& root, Report report) {
    DirWalker walker(root);
    std::unordered_set<std::string> fresh;  // folders this walk watched first
    while (const WalkEntry* entry = walker.next()) {
      if (entry->is_error() || entry->depth() == 0) continue;
      const std::string path(entry->path());
      if (entry->is_dir()) {
        const Added added = add_one(path, false);
        if (added.error == ENOSPC) return path;
        if (added.new_watch) fresh.insert(path);
        if (added.error != 0 && added.error != ENOENT && added.error != ENOTDIR) {
          push_error(fmt::format("failed to watch {}: {}", path, os_error_text(added.error)));
        }
      } else if (report == Report::AllFiles ||
                 (report == Report::FilesOfNewWatches &&
                  fresh.count(path.substr(0, path.rfind('/'))) != 0)) {
        push_event(WatchEventKind::Created, path);
      }
    }
    return std::nullopt;
  }

  // The watch limit stopped the tree holding `folder` at `folder`: remembered, and logged once.
  void limit_reached(const std::string& folder) {
    std::string root_path;
    std::optional<std::size_t> budget;
    {
      std::lock_guard lock(map_mutex);
      Root* root = nullptr;
      for (Root& r : roots) {
        if (under(folder, r.path) && (!root || r.path.size() > root->path.size())) root = &r;
      }
      if (!root) return;
      const bool was_complete = !root->blocked_at;
      root->blocked_at = folder;
      if (!was_complete) return;
      root_path = root->path;
      if (root->over_budget) budget = root->budget;
    }
    coverage_changes.fetch_add(1);
    push_error(limit_text(root_path, folder, budget));
  }

  // A folder that appeared: watch it and everything below, and report what it already holds.
  void add_new_tree(const std::string& folder) {
    const Added added = add_one(folder, false);
    if (added.error == ENOSPC) {
      limit_reached(folder);
      return;
    }
    if (added.error != 0) return;  // gone again, or not a folder after all
    if (const auto blocked = add_below(folder, Report::AllFiles)) limit_reached(*blocked);
  }

  // Tries the trees left incomplete again, each first at the folder that stopped it. Whatever a
  // retry watches is walked, and the files in folders watched only now are reported as created,
  // since their changes were not seen.
  void retry_incomplete() {
    std::vector<Root> incomplete;
    {
      std::lock_guard lock(map_mutex);
      for (const Root& root : roots) {
        if (root.blocked_at) incomplete.push_back(root);
      }
    }
    for (const Root& root : incomplete) {
      const std::string& at = *root.blocked_at;
      const bool root_itself = at == root.path;
      const Added first = add_one(at, root_itself);
      if (first.error == ENOSPC) continue;            // still no room
      if (root_itself && first.error != 0) continue;  // the root itself is gone
      // The walk below does not see this folder as new any more.
      const bool report = options.report_files_of_new_watches;
      if (first.new_watch && report) add_files_of(at);
      const auto blocked =
          add_below(root.path, report ? Report::FilesOfNewWatches : Report::Nothing);
      {
        std::lock_guard lock(map_mutex);
        for (Root& r : roots) {
          if (r.path == root.path) r.blocked_at = blocked;
        }
      }
      if (!blocked) coverage_changes.fetch_add(1);
    }
  }

  // Reports the files directly in `folder` as created.
  void add_files_of(const std::string& folder) {
    WalkOptions one_level;
    one_level.max_depth = 1;
    DirWalker walker(folder, one_level);
    while (const WalkEntry* entry = walker.next()) {
      if (entry->is_error() || entry->depth() == 0 || entry->is_dir()) continue;
      push_event(WatchEventKind::Created, std::string(entry->path()));
    }
  }

  void maybe_retry() {
    const auto now = Clock::now();
    const auto since = now - last_retry;
    if (since < (watches_freed ? std::chrono::duration_cast<Clock::duration>(kRetryAfterFree)
                               : std::chrono::duration_cast<Clock::duration>(kRetryInterval))) {
      return;
    }
    {
      std::lock_guard lock(map_mutex);
      if (std::none_of(roots.begin(), roots.end(), [](const Root& r) { return r.blocked_at; })) {
        watches_freed = false;
        return;
      }
    }
    last_retry = now;
    watches_freed = false;
    retry_incomplete();
  }

  void rename_prefix(const std::string& from, const std::string& to) {
    std::lock_guard lock(map_mutex);
    for (auto& [wd, path] : folders) {
      if (under(path, from)) path = to + path.substr(from.size());
    }
  }

  // A folder moved out of the watched trees: its watches would report under stale paths.
  void forget_tree(const std::string& folder) {
    std::lock_guard lock(map_mutex);
    for (auto it = folders.begin(); it != folders.end();) {
      if (under(it->second, folder)) {
        inotify_rm_watch(inotify_fd, it->first);
        if (const auto root = root_of_wd.find(it->first); root != root_of_wd.end()) {
          --roots[root->second].watches;
          root_of_wd.erase(root);
        }
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  void rescan() {
    std::vector<Root> copy;
    {
      std::lock_guard lock(map_mutex);
      copy = roots;
    }
    for (const Root& root : copy) {
      if (root.blocked_at || root.path.empty()) continue;  // its retry walks it, or never watched
      if (const auto blocked = add_below(root.path, Report::AllFiles)) limit_reached(*blocked);
    }
  }

  std::optional<std::string> folder_of(int wd) {
    std::lock_guard lock(map_mutex);
    const auto it = folders.find(wd);
    if (it == folders.end()) return std::nullopt;
    return it->second;
  }

  void handle_buffer(const char* data, std::size_t size) {
    std::map<std::uint32_t, std::string> moved_from;  // folder renames waiting for their other half
    std::size_t at = 0;
    while (size - at >= sizeof(inotify_event)) {
      inotify_event header;
      std::memcpy(&header, data + at, sizeof header);
      if (header.len > size - at - sizeof header) break;
      const char* name_start = data + at + sizeof header;
      at += sizeof header + header.len;
      const std::string name(name_start, strnlen(name_start, header.len));

      if (header.mask & IN_Q_OVERFLOW) {
        push(Item{Received::Error, {}, "file event queue overflowed; events were lost", true});
        if (options.rescan_on_overflow) rescan();
        continue;
      }
      if (header.mask & IN_IGNORED) {
        std::lock_guard lock(map_mutex);
        // A watch taken back over its tree's budget frees nothing another tree was waiting for.
        if (dropped.erase(header.wd) == 0) {
          forget_wd(header.wd);
          watches_freed = true;
        }
        continue;
      }
      const auto folder = folder_of(header.wd);
      if (!folder || name.empty()) continue;
      std::string path = *folder + "/" + name;
      const bool is_dir = (header.mask & IN_ISDIR) != 0;

      if (header.mask & IN_CREATE) {
        if (is_dir) {
          push_event(WatchEventKind::Created, path);
          add_new_tree(path);
          continue;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        // An empty new file is almost always still being written: its close reports it.
        if (S_ISREG(st.st_mode) && st.st_size == 0) continue;
        push_event(WatchEventKind::Created, std::move(path));
      } else if (header.mask & IN_CLOSE_WRITE) {
        // The close reports the file's final state; a write still waiting is covered by it.
        open_writes.erase(path);
        push_event(WatchEventKind::Modified, std::move(path));
      } else if (header.mask & IN_MODIFY) {
        if (!is_dir) note_write(std::move(path));
      } else if (header.mask & IN_DELETE) {
        open_writes.erase(path);
        push_event(WatchEventKind::Removed, std::move(path));
      } else if (header.mask & IN_MOVED_FROM) {
        open_writes.erase(path);
        push_event(WatchEventKind::Modified, path);
        if (is_dir) moved_from[header.cookie] = std::move(path);
      } else if (header.mask & IN_MOVED_TO) {
        push_event(WatchEventKind::Modified, path);
        if (!is_dir) continue;
        const auto it = moved_from.find(header.cookie);
        if (it != moved_from.end()) {
          rename_prefix(it->second, path);
          moved_from.erase(it);
        } else {
          add_new_tree(path);
        }
      }
    }
    for (const auto& [cookie, path] : moved_from) forget_tree(path);
  }

  void run() {
    alignas(inotify_event) static thread_local char buffer[64 * 1024];
    for (;;) {
      bool rescan_now = false;
      {
        std::lock_guard lock(queue_mutex);
        report_overflow();
        rescan_now = rescan_wanted && queue.size() < options.queue_limit / 2;
        if (rescan_now) rescan_wanted = false;
      }
      if (rescan_now) rescan();
      report_due_writes();
      maybe_retry();

      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, open_writes.empty() ? 200 : 50);
      if (ready < 0) {
        if (errno == EINTR) continue;
        push_error(fmt::format("file watcher stopped: {}", os_error_text(errno)));
        break;
      }
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t got = ::read(inotify_fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        push_error(fmt::format("file watcher stopped: {}", os_error_text(errno)));
        break;
      }
      handle_buffer(buffer, static_cast<std::size_t>(got));
    }
    std::lock_guard lock(queue_mutex);
    closed = true;
    queue_ready.notify_all();
  }
};

FileWatcher::FileWatcher(WatcherOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->inotify_fd < 0) throw last_os_error();
  impl_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wake_fd < 0) {
    const int error = errno;
    ::close(impl_->inotify_fd);
    throw os_error(error);
  }
  impl_->drain = std::thread([impl = impl_.get()] { impl->run(); });
}

FileWatcher::~FileWatcher() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t wrote = ::write(impl_->wake_fd, &one, sizeof one);
  impl_->drain.join();
  ::close(impl_->wake_fd);
  ::close(impl_->inotify_fd);
}

std::optional<std::size_t> inotify_watch_limit() {
  std::ifstream in("/proc/sys/user/max_inotify_watches");
  std::size_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

void FileWatcher::watch(const std::filesystem::path& root, bool report_existing,
                        std::optional<std::size_t> budget) {
  const std::string folder = root.native();
  {
    // Listed first, so its own watch counts against its budget.
    std::lock_guard lock(impl_->map_mutex);
    impl_->roots.push_back(Impl::Root{folder, std::nullopt, budget, 0, false});
  }
  const Impl::Added added = impl_->add_one(folder, true);
  if (added.error != 0 && added.error != ENOSPC) {
    std::lock_guard lock(impl_->map_mutex);
    // Never watched: it holds no watch, so nothing refers to it; a budget of 0 keeps it inert.
    impl_->roots.back().budget = 0;
    impl_->roots.back().path.clear();
    throw os_error(added.error);
  }
  if (added.error == ENOSPC) {
    impl_->limit_reached(folder);
  } else if (const auto blocked = impl_->add_below(
                 folder, report_existing ? Impl::Report::AllFiles : Impl::Report::Nothing)) {
    impl_->limit_reached(*blocked);
  }
}

std::vector<std::filesystem::path> FileWatcher::incomplete() const {
  std::vector<std::filesystem::path> paths;
  std::lock_guard lock(impl_->map_mutex);
  for (const Impl::Root& root : impl_->roots) {
    if (root.blocked_at) paths.emplace_back(root.path);
  }
  return paths;
}

std::uint64_t FileWatcher::coverage_changes() const { return impl_->coverage_changes.load(); }

FileWatcher::Item FileWatcher::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->queue_mutex);
  impl_->queue_ready.wait_for(lock, timeout,
                              [&] { return !impl_->queue.empty() || impl_->closed; });
  if (impl_->queue.empty())
    return Item{impl_->closed ? Received::Closed : Received::Timeout, {}, {}};
  Item item = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  // The loss is told as soon as it fits, behind what waits: a consumer that reads everything
  // waiting learns of it before it finds the queue empty.
  impl_->report_overflow();
  return item;
}

std::size_t FileWatcher::queued() const {
  std::lock_guard lock(impl_->queue_mutex);
  return impl_->queue.size();
}

}  // namespace korvanel::platform
