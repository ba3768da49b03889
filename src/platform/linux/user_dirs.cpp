#include "platform/user_dirs.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "util/error.h"
#include "util/os_error.h"

namespace korvanel::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::filesystem::path(home);
}

std::optional<std::filesystem::path> user_folder(UserFolder folder) {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  GUserDirectory directory = G_USER_DIRECTORY_DOWNLOAD;
  const char* fallback = "Downloads";
  switch (folder) {
    case UserFolder::Downloads:
      break;
    case UserFolder::Desktop:
      directory = G_USER_DIRECTORY_DESKTOP, fallback = "Desktop";
      break;
    case UserFolder::Documents:
      directory = G_USER_DIRECTORY_DOCUMENTS, fallback = "Documents";
      break;
    case UserFolder::Pictures:
      directory = G_USER_DIRECTORY_PICTURES, fallback = "Pictures";
      break;
  }
  const char* configured = g_get_user_special_dir(directory);
  if (configured != nullptr && configured[0] == '/') return std::filesystem::path(configured);
  return *home / fallback;
}

std::filesystem::path user_data_root() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data;
  if (auto home = home_dir()) return *home / ".local" / "share";
  throw Error("unknown path");
}

std::optional<std::filesystem::path> user_cache_root() {
  if (auto cache = absolute_env("XDG_CACHE_HOME")) return cache;
  if (auto home = home_dir()) return *home / ".cache";
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  if (auto tmp = absolute_env("TMPDIR")) return *tmp;
  return "/tmp";
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

void create_private_dirs(const std::filesystem::path& dir) {
  std::string partial;
  const std::string& full = dir.native();
  std::size_t pos = 0;
  while (pos <= full.size()) {
    const std::size_t next = full.find('/', pos);
    partial = full.substr(0, next == std::string::npos ? full.size() : next);
    pos = next == std::string::npos ? full.size() + 1 : next + 1;
    if (partial.empty()) continue;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int error = errno;
    // Another thread may have created it in between.
    if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw os_error(error);
  }
}

}  // namespace korvanel::platform
