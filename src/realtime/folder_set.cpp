#include "realtime/folder_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "paths.h"
#include "realtime/realtime_state.h"
#include "util/text.h"

namespace korvanel::realtime {
namespace {

bool exists(const std::string& folder) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(folder), ec);
}

}  // namespace

FolderSet::FolderSet(platform::FileWatcher& watcher, const std::vector<std::string>& configured,
                     std::string log_prefix, Log log)
    : watcher_(watcher),
      log_prefix_(std::move(log_prefix)),
      log_(std::move(log)),
      key_(folder_key(configured)) {
  for (const std::string& folder : configured) {
    if (!exists(folder)) {
      missing_.push_back(folder);
    } else if (watch(folder)) {
      watched_.push_back(folder);
    }
  }
}

bool FolderSet::watch(const std::string& folder, bool report_existing) {
  try {
    watcher_.watch(folder, report_existing);
    return true;
  } catch (const std::exception& e) {
    log_(fmt::format("{}failed to watch {}: {}", log_prefix_, folder, e.what()));
    return false;
  }
}

bool FolderSet::pick_up_missing(bool report_existing) {
  bool added = false;
  for (auto it = missing_.begin(); it != missing_.end();) {
    if (!exists(*it)) {
      ++it;
      continue;
    }
    // Tried once it exists; a folder that cannot be watched is logged once, not every 2 seconds.
    if (watch(*it, report_existing)) {
      watched_.push_back(*it);
      added = true;
    }
    it = missing_.erase(it);
  }
  return added;
}

namespace {

bool listed(const std::vector<std::filesystem::path>& paths, const std::string& folder) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::filesystem::path& p) { return p.native() == folder; });
}

}  // namespace

std::vector<std::string> FolderSet::fully_watched() const {
  const auto incomplete = watcher_.incomplete();
  std::vector<std::string> folders;
  for (const std::string& folder : watched_) {
    if (!listed(incomplete, folder)) folders.push_back(folder);
  }
  return folders;
}

std::vector<std::string> FolderSet::not_fully_watched() const {
  const auto incomplete = watcher_.incomplete();
  std::vector<std::string> folders;
  for (const std::string& folder : watched_) {
    if (listed(incomplete, folder)) folders.push_back(folder);
  }
  return folders;
}

std::optional<std::string> own_folder_prefix(const AppHandle& app) {
  try {
    return text::path_text(app_data_dir(app)) + "/";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace korvanel::realtime
