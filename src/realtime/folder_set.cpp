/*
 * Keeps the set of folders the real-time watcher covers and answers which of them a path belongs
 * to. The constructor sorts the configured folders into missing, the user's own and shared ones,
 * and hands the existing ones to the watcher, the user's own first. Later calls to pick_up_missing
 * add folders that have appeared since, through watch. Each watched root keeps two spellings: the
 * real path, used with the watcher and for matching, and the configured one, used in the lists of
 * folders.
 */
#include "realtime/folder_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "paths.h"
#include "platform/private_files.h"
#include "platform/process_files.h"
#include "realtime/realtime_state.h"
#include "util/text.h"

namespace korvanel::realtime {
namespace {

// The error code keeps this from throwing. A folder that cannot be examined, for example below one
// the user may not enter, reads as absent and so lands among the missing ones that are tried
// again.
bool exists(const std::string& folder) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(folder), ec);
}

}  // namespace

// Any doubt answers false, whether no identity comes back or the look throws. The folder is then
// still watched, but under the shared budget.
bool users_own_folder(const std::string& real) {
  try {
    const std::optional<platform::FileIdentity> identity = platform::identity_of(real);
    return identity && identity->owner == platform::current_user_id() &&
           !platform::others_can_write(*identity);
  } catch (const std::exception&) {
    return false;  // not known to be the user's alone
  }
}

FolderSet::FolderSet(platform::FileWatcher& watcher, const std::vector<std::string>& configured,
                     std::string log_prefix, Log log, WatchBudget budget)
    : watcher_(watcher),
      log_prefix_(std::move(log_prefix)),
      log_(std::move(log)),
      key_(folder_key(configured)),
      budget_(std::move(budget)),
      configured_count_(configured.size()) {
  // Only what the caller left empty is filled in, so a given ownership test or limit stands. This
  // must come before the loops below, which use both.
  if (!budget_.is_own) budget_.is_own = users_own_folder;
  if (!budget_.limit) budget_.limit = platform::inotify_watch_limit();
  // The user's own folders first, so the watches they need are theirs before a shared tree's.
  std::vector<std::pair<std::size_t, platform::ResolvedRoot>> shared;
  // The index is the folder's place in `configured`; it lets the order be restored after the two
  // groups have been watched one after the other.
  std::vector<std::pair<std::size_t, platform::ResolvedRoot>> own;
  for (std::size_t i = 0; i < configured.size(); ++i) {
    const std::string& folder = configured[i];
    if (!exists(folder)) {
      missing_.push_back(folder);
      continue;
    }
    try {
      platform::ResolvedRoot root = platform::resolve_root(folder);
      (budget_.is_own(root.real) ? own : shared).emplace_back(i, std::move(root));
    } catch (const std::exception& e) {
      // A folder that exists but fails here, or in the watch below, is logged and left out of both
      // `missing_` and `roots_`, so pick_up_missing does not try it again. The other folders carry
      // on.
      log_(fmt::format("{}failed to watch {}: {}", log_prefix_, folder, e.what()));
    }
  }
  std::vector<std::pair<std::size_t, platform::ResolvedRoot>> watched;
  for (auto* group : {&own, &shared}) {
    for (auto& [index, root] : *group) {
      const bool is_own = group == &own;
      try {
        watcher_.watch(root.real, false,
                       is_own ? std::nullopt : std::optional<std::size_t>(shared_budget()));
        // Must run before the next line, which moves `root` away and its real path with it.
        if (is_own) own_.insert(root.real);
        watched.emplace_back(index, std::move(root));
      } catch (const std::exception& e) {
        log_(fmt::format("{}failed to watch {}: {}", log_prefix_, root.configured, e.what()));
      }
    }
  }
  // Listed in the order they were configured.
  std::sort(watched.begin(), watched.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : watched) roots_.push_back(std::move(entry.second));
}

std::size_t FolderSet::shared_budget() const {
  // Half of the limit, shared out among the configured folders; the rest stays for the user's
  // own folders and whatever else of the user's watches.
  const std::size_t limit = budget_.limit.value_or(8192);
  // With a limit of 8192 and four configured folders each shared one gets 8192 / 8 = 1024. The
  // inner maximum avoids dividing by zero when nothing is configured, and the outer one leaves at
  // least one watch when the division gives 0. Missing folders count too, so the share stays the
  // same when they turn up.
  return std::max<std::size_t>(1, limit / (2 * std::max<std::size_t>(1, configured_count_)));
}

bool FolderSet::watch(const std::string& folder, bool report_existing) {
  try {
    platform::ResolvedRoot root = platform::resolve_root(folder);
    const bool is_own = budget_.is_own(root.real);
    watcher_.watch(root.real, report_existing,
                   is_own ? std::nullopt : std::optional<std::size_t>(shared_budget()));
    if (is_own) own_.insert(root.real);
    // Recorded only after the watcher has accepted the folder, so a failure leaves no entry
    // behind. Folders added here go to the end, whatever their place in the configuration.
    roots_.push_back(std::move(root));
    return true;
  } catch (const std::exception& e) {
    log_(fmt::format("{}failed to watch {}: {}", log_prefix_, folder, e.what()));
    return false;
  }
}

std::vector<std::string> FolderSet::watched() const {
  std::vector<std::string> folders;
  folders.reserve(roots_.size());
  for (const platform::ResolvedRoot& root : roots_) folders.push_back(root.configured);
  return folders;
}

// Each folder that now exists leaves `missing_` whether or not watching it worked; the answer is
// true only if at least one is really watched.
bool FolderSet::pick_up_missing(bool report_existing) {
  bool added = false;
  for (auto it = missing_.begin(); it != missing_.end();) {
    if (!exists(*it)) {
      ++it;
      continue;
    }
    // Tried once it exists; a folder that cannot be watched is logged once, not every 2 seconds.
    if (watch(*it, report_existing)) added = true;
    it = missing_.erase(it);
  }
  return added;
}

namespace {

// The watcher knows each folder by the real path it was given.
bool listed(const std::vector<std::filesystem::path>& paths, const platform::ResolvedRoot& root) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::filesystem::path& p) { return p.native() == root.real; });
}

}  // namespace

std::vector<std::string> FolderSet::fully_watched() const {
  // Taken once, so all roots are judged against the same answer from the watcher. Folders still
  // missing are not in `roots_` and appear in neither this list nor the next.
  const auto incomplete = watcher_.incomplete();
  std::vector<std::string> folders;
  for (const platform::ResolvedRoot& root : roots_) {
    if (!listed(incomplete, root)) folders.push_back(root.configured);
  }
  return folders;
}

std::vector<std::string> FolderSet::not_fully_watched() const {
  const auto incomplete = watcher_.incomplete();
  std::vector<std::string> folders;
  for (const platform::ResolvedRoot& root : roots_) {
    if (listed(incomplete, root)) folders.push_back(root.configured);
  }
  return folders;
}

namespace {

const platform::ResolvedRoot* root_of(const std::vector<platform::ResolvedRoot>& roots,
                                      std::string_view path) {
  const platform::ResolvedRoot* best = nullptr;
  for (const platform::ResolvedRoot& root : roots) {
    const std::string& real = root.real;
    if (real.empty() || real.size() > path.size()) continue;
    if (!text::ascii_iequals(real, path.substr(0, real.size()))) continue;
    // Of nested roots the longest wins: with "/home/u" and "/home/u/Docs" watched,
    // "/home/u/Docs/a.txt" belongs to the second, whichever was added first.
    if (best == nullptr || real.size() > best->real.size()) best = &root;
  }
  return best;
}

}  // namespace

// Answers the folder as the user configured it, while watched_root_of answers the resolved path;
// the two differ when the configured path leads through a link.
std::optional<std::string> watched_folder_of(const std::vector<platform::ResolvedRoot>& roots,
                                             std::string_view path) {
  const platform::ResolvedRoot* root = root_of(roots, path);
  if (root == nullptr) return std::nullopt;
  return root->configured;
}

std::optional<std::string> watched_root_of(const std::vector<platform::ResolvedRoot>& roots,
                                           std::string_view path) {
  const platform::ResolvedRoot* root = root_of(roots, path);
  if (root == nullptr) return std::nullopt;
  return root->real;
}

std::optional<std::string> own_folder_prefix(const AppHandle& app) {
  try {
    // The closing slash keeps a prefix test from also matching a sibling whose name merely begins
    // the same way.
    return text::path_text(platform::resolve_root(app_data_dir(app)).real) + "/";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace korvanel::realtime
