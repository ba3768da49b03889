#include "paths.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

#include "platform/user_dirs.h"
#include "util/error.h"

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

std::filesystem::path app_data_dir(const AppHandle& app) {
  std::filesystem::path dir;
  try {
    dir = app.app_data_path();
  } catch (const std::exception& e) {
    throw Error(std::string("app_data_dir: ") + e.what());
  }
  platform::create_private_dirs(dir);
  return dir;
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
  if (resource_exists(installed)) return installed;
  for (std::filesystem::path folder = executable.parent_path();; folder = folder.parent_path()) {
    if (auto direct = folder / rel; resource_exists(direct)) return direct;
    if (auto nested = folder / "resources" / rel; resource_exists(nested)) return nested;
    if (folder == folder.parent_path() || !folder.has_parent_path()) break;
  }
  if (is_build_tree_executable(executable)) {
    return std::filesystem::path(KORVANEL_SOURCE_RESOURCES) / rel;
  }
  return installed;
}

std::filesystem::path hosts_helper_path_from(const std::filesystem::path& executable) {
  if (executable.has_parent_path()) {
    const std::filesystem::path installed =
        executable.parent_path() / "../libexec/korvanel/korvanel-hosts-helper";
    if (resource_exists(installed)) return installed.lexically_normal();
  }
  return KORVANEL_HOSTS_HELPER_BUILD_PATH;
}

std::filesystem::path hosts_helper_path() {
  return hosts_helper_path_from(platform::executable_path().value_or(std::filesystem::path()));
}

std::filesystem::path hosts_helper_blocklist_path(const std::filesystem::path& helper) {
  if (helper.has_parent_path()) {
    const std::filesystem::path installed =
        helper.parent_path() / "../../share/korvanel/data/malicious_urls.bin";
    if (resource_exists(installed)) return installed.lexically_normal();
  }
  return std::filesystem::path(KORVANEL_SOURCE_RESOURCES) / "data/malicious_urls.bin";
}

std::filesystem::path resources_dir(std::string_view rel) {
  return resources_dir_from(rel, platform::executable_path().value_or(std::filesystem::path()));
}

}  // namespace korvanel
