#include "paths.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/private_files.h"
#include "platform/user_dirs.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel {
namespace {

// Written once by start-up before any reader thread exists; the flag publishes it.
std::filesystem::path resource_dir_value;
std::atomic<bool> resource_dir_set{false};
std::once_flag resource_dir_once;

bool resource_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::filesystem::path program_data_path() { return platform::user_data_root() / kAppIdentifier; }

std::optional<std::filesystem::path> program_cache_path() {
  auto root = platform::user_cache_root();
  if (!root) return std::nullopt;
  return *root / kAppIdentifier;
}

std::filesystem::path app_data_dir(const AppHandle& app) {
  std::filesystem::path dir;
  try {
    dir = app.app_data_path();
  } catch (const std::exception& e) {
    throw Error(std::string("app_data_dir: ") + e.what());
  }
  // Each time, as the folder is asked for afresh: one swapped for another user's meanwhile is
  // refused.
  platform::open_own_folder(dir);
  return dir;
}

void prepare_data_folder(const std::filesystem::path& dir) {
  try {
    platform::open_own_folder(dir);
    platform::check_own_tree(dir);
  } catch (const platform::UnsafePathError& e) {
    throw platform::UnsafePathError(fmt::format(
        "Korvanel will not use its data folder {}: {}. Another user of this computer could read "
        "or replace the settings, signatures and records kept there. Move the folder away (Korvanel "
        "makes a new one) or make it yours alone (chown, chmod go-w), or set XDG_DATA_HOME to a "
        "folder of your own, then start Korvanel again.",
        text::path_text(dir), e.what()));
  } catch (const std::exception& e) {
    throw DataFolderError(fmt::format(
        "Korvanel cannot make or open its data folder {}: {}. It keeps its settings, signatures "
        "and records there and cannot run without it. Remove or rename what is in its place, or "
        "set XDG_DATA_HOME to a folder of your own, then start Korvanel again.",
        text::path_text(dir), e.what()));
  }
}

void set_resource_dir(std::filesystem::path dir) {
  std::call_once(resource_dir_once, [&] {
    resource_dir_value = std::move(dir);
    resource_dir_set.store(true, std::memory_order_release);
  });
}

std::filesystem::path installed_resource_dir(const std::filesystem::path& executable) {
  return executable.parent_path().parent_path() / "share" / "korvanel";
}

std::filesystem::path build_root() { return KORVANEL_BUILD_ROOT; }

bool is_build_tree_executable(const std::filesystem::path& executable) {
  std::error_code ec;
  const auto root = std::filesystem::weakly_canonical(build_root(), ec);
  if (ec) return false;
  const auto program = std::filesystem::weakly_canonical(executable, ec);
  if (ec) return false;
  const auto [r, p] = std::mismatch(root.begin(), root.end(), program.begin(), program.end());
  return r == root.end() && p != program.end();
}

bool running_from_build_tree() {
  const auto program = platform::executable_path();
  return program && is_build_tree_executable(*program);
}

std::filesystem::path resources_dir_from(std::string_view rel,
                                         const std::filesystem::path& executable) {
  if (resource_dir_set.load(std::memory_order_acquire)) {
    auto candidate = resource_dir_value / rel;
    if (resource_exists(candidate)) return candidate;
  }
  if (!executable.has_parent_path()) return std::filesystem::path(KORVANEL_SOURCE_RESOURCES) / rel;
  const auto installed = installed_resource_dir(executable) / rel;
  // An installed copy reads only what was installed with it: a checkout or a resources folder
  // somewhere above it may belong to anyone.
  if (!is_build_tree_executable(executable)) return installed;
  for (std::filesystem::path folder = executable.parent_path();; folder = folder.parent_path()) {
    if (auto direct = folder / rel; resource_exists(direct)) return direct;
    if (auto nested = folder / "resources" / rel; resource_exists(nested)) return nested;
    if (folder == folder.parent_path() || !folder.has_parent_path()) break;
  }
  return std::filesystem::path(KORVANEL_SOURCE_RESOURCES) / rel;
}

std::filesystem::path hosts_helper_path_from(const std::filesystem::path& executable) {
  if (executable.has_parent_path() && !is_build_tree_executable(executable)) {
    return (executable.parent_path() / "../libexec/korvanel/korvanel-hosts-helper")
        .lexically_normal();
  }
  return KORVANEL_HOSTS_HELPER_BUILD_PATH;
}

std::filesystem::path hosts_helper_path() {
  return hosts_helper_path_from(platform::executable_path().value_or(std::filesystem::path()));
}

std::filesystem::path hosts_helper_blocklist_path(const std::filesystem::path& helper) {
  // The build's own helper (the tests') reads the source tree's list; an installed one only the
  // list installed with it, missing or not.
  if (is_build_tree_executable(helper)) {
    return std::filesystem::path(KORVANEL_SOURCE_RESOURCES) / "data/malicious_urls.bin";
  }
  return (helper.parent_path() / "../../share/korvanel/data/malicious_urls.bin").lexically_normal();
}

std::filesystem::path resources_dir(std::string_view rel) {
  return resources_dir_from(rel, platform::executable_path().value_or(std::filesystem::path()));
}

}  // namespace korvanel
