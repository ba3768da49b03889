#include "paths.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <mutex>
#include <system_error>

#include "platform/private_files.h"
#include "platform/user_dirs.h"
#include "util/error.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel {
namespace {

// Written once by start-up before any reader thread exists; the flag publishes it.
std::filesystem::path resource_dir_value;
std::atomic<bool> resource_dir_set{false};
std::once_flag resource_dir_once;

// Only "no such file" is absent: a candidate that could not be looked at for any other reason
// may be there, and goes to its check, which reads it or says why not.
bool resource_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool trusted_owner(std::uint32_t owner) { return owner == 0 || owner == ::geteuid(); }

// Empty when the existing candidate may be read; else why not, also written to `log`.
std::string accept_resource(const std::filesystem::path& candidate, std::ostream& log) {
  const std::string problem = resource_problem(candidate);
  if (problem.empty()) return {};
  log << fmt::format("[korvanel] resources: passing over {}: {}\n", text::path_text(candidate),
                     problem);
  log.flush();
  return fmt::format("{}: {}", text::path_text(candidate), problem);
}

}  // namespace

std::string resource_problem(const std::filesystem::path& candidate) {
  const auto shown = [](const std::filesystem::path& path) { return text::path_text(path); };
  try {
    const std::filesystem::path holder = candidate.parent_path();
    const platform::FolderHandle folder = platform::FolderHandle::open_without_links(holder);
    const std::optional<platform::FileIdentity> self = folder.entry(candidate.filename());
    if (!self) return fmt::format("{} is gone", shown(candidate));
    if (self->symlink) return fmt::format("{} is a symbolic link", shown(candidate));
    if (!trusted_owner(self->owner)) {
      return fmt::format("{} belongs to another user (uid {})", shown(candidate), self->owner);
    }
    // A rule folder others may add to is theirs as much as ours, sticky or not.
    if (platform::others_can_write(*self)) {
      return fmt::format("others can write to {} (mode {:04o})", shown(candidate), self->mode);
    }
    // Above it, a folder others may write to is safe only with the sticky bit (as /tmp), which
    // keeps them from renaming what is ours away and putting theirs in its place.
    std::filesystem::path above = holder;
    for (const platform::FileIdentity& id : folder.ancestry()) {
      if (!trusted_owner(id.owner)) {
        return fmt::format("{} belongs to another user (uid {})", shown(above), id.owner);
      }
      if (platform::others_can_write(id) && (id.mode & S_ISVTX) == 0) {
        return fmt::format("others can write to {} (mode {:04o})", shown(above), id.mode);
      }
      above = above.parent_path();
    }
  } catch (const platform::LinkOnPathError& e) {
    return fmt::format("the symbolic link {} is on the way", e.what());
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

platform::ReadFile open_resource_file(const std::filesystem::path& path) {
  const auto shown = [](const std::filesystem::path& p) { return text::path_text(p); };
  platform::ReadFile file = platform::open_regular_file(path);
  const platform::FileIdentity held = platform::identity_of_handle(file.native_handle());
  if (!trusted_owner(held.owner)) {
    throw platform::UnsafePathError(
        fmt::format("{} belongs to another user (uid {})", shown(path), held.owner));
  }
  if (platform::others_can_write(held)) {
    throw platform::UnsafePathError(
        fmt::format("others can write to {} (mode {:04o})", shown(path), held.mode));
  }
  // A link inside a chosen rule folder is walked as the folder it leads to: the file is judged
  // where it really is, and must be the very file the handle holds.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) throw os_error(ec.value());
  if (std::string problem = resource_problem(real); !problem.empty()) {
    throw platform::UnsafePathError(std::move(problem));
  }
  const auto there = platform::identity_of(real);
  if (!there || there->device != held.device || there->inode != held.inode) {
    throw platform::UnsafePathError(
        fmt::format("{} was replaced while it was opened", shown(path)));
  }
  return file;
}

std::string read_resource_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  for (int attempt = 1;; ++attempt) {
    platform::ReadFile file = open_resource_file(path);
    try {
      return platform::read_whole(file, max_bytes);
    } catch (const platform::ReadEndedEarlyError&) {
      if (attempt >= platform::kWholeReadAttempts) throw;
    }
  }
}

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
  return resources_dir_from(rel, executable, std::cerr);
}

std::filesystem::path resources_dir_from(std::string_view rel,
                                         const std::filesystem::path& executable,
                                         std::ostream& log) {
  return resources_dir_from(rel, executable, log, nullptr);
}

std::filesystem::path resources_dir_from(std::string_view rel,
                                         const std::filesystem::path& executable, std::ostream& log,
                                         std::string* passed_over) {
  std::optional<std::filesystem::path> refused;
  const auto take = [&](const std::filesystem::path& candidate) {
    if (!resource_exists(candidate)) return false;
    if (refused && *refused == candidate) return false;  // told once already
    std::string problem = accept_resource(candidate, log);
    if (problem.empty()) return true;
    refused = candidate;
    if (passed_over != nullptr) *passed_over = std::move(problem);
    return false;
  };
  if (resource_dir_set.load(std::memory_order_acquire)) {
    if (auto candidate = resource_dir_value / rel; take(candidate)) return candidate;
  }
  const auto source = std::filesystem::path(KORVANEL_SOURCE_RESOURCES) / rel;
  if (executable.has_parent_path() && !is_build_tree_executable(executable)) {
    // An installed copy reads only what was installed with it: a checkout or a resources folder
    // somewhere above it may belong to anyone.
    const auto installed = installed_resource_dir(executable) / rel;
    if (take(installed) || !resource_exists(installed)) return installed;
    return {};
  }
  // The tree this program was built from first: a folder that merely lies above the build
  // folder (/tmp, a shared folder) may be anyone's.
  if (take(source)) return source;
  if (executable.has_parent_path()) {
    for (std::filesystem::path folder = executable.parent_path();; folder = folder.parent_path()) {
      if (auto direct = folder / rel; take(direct)) return direct;
      if (auto nested = folder / "resources" / rel; take(nested)) return nested;
      if (folder == folder.parent_path() || !folder.has_parent_path()) break;
    }
  }
  // Missing everywhere: the source tree's path, for the caller to report; passed over anywhere:
  // none, as what is there is not missing.
  return refused || resource_exists(source) ? std::filesystem::path() : source;
}

std::filesystem::path resource_file_from(std::string_view rel,
                                         const std::filesystem::path& executable,
                                         std::ostream& log) {
  std::string why;
  std::filesystem::path path = resources_dir_from(rel, executable, log, &why);
  if (path.empty()) throw Error(fmt::format("the shipped {} was passed over: {}", rel, why));
  return path;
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

std::filesystem::path resource_file(std::string_view rel) {
  return resource_file_from(rel, platform::executable_path().value_or(std::filesystem::path()),
                            std::cerr);
}

}  // namespace korvanel
