/*
 * Works out where the current user's folders are, from environment variables, the user-dirs.dirs
 * file and fixed names under the home folder. An XDG variable or TMPDIR counts only when it holds
 * an absolute path; otherwise the default applies. Without a home folder, the lookups that depend
 * on it return none, except the data root, which throws. Results are not cached: each call reads
 * the environment again, so no other thread may be changing it at that time.
 */
#include "platform/user_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/private_files.h"
#include "util/error.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel::platform {
namespace {

// An unset, empty or relative value gives none, so callers handle all three as if the variable
// were not there.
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

// Reads lines of the form KEY="$HOME/sub" or KEY="/abs" without running a shell. A line that does
// not fit is skipped, not treated as an error, and a later valid line for the same key replaces an
// earlier one, as it would in a shell.
std::optional<std::filesystem::path> user_dirs_value(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home) {
  std::optional<std::filesystem::path> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The line is taken off `text` before it is parsed, so each `continue` below still moves on to
    // the next line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // This also turns away longer keys that merely begin with `key`, since their next character is
    // not '='.
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    std::string value;
    bool relative_to_home = false;
    if (line.starts_with("$HOME")) {
      const std::string_view rest = line.substr(5);
      // $HOME must end there: "$HOME/Music" and "$HOME" are accepted, while "$HOMEWORK/x" names
      // another variable and is skipped.
      if (!rest.empty() && rest.front() != '/' && rest.front() != '"') continue;
      line.remove_prefix(5);
      relative_to_home = true;
    } else if (!line.starts_with('/')) {
      continue;
    }
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
        closed = true;
        break;
      }
      // A backslash keeps the next character as it is, so \" puts a quote in the value instead of
      // ending it.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    if (!closed) continue;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    if (relative_to_home) {
      // `value` is what followed $HOME: "/Music" gives home / "Music". Its leading slash has to
      // go, because appending an absolute path would replace `home` altogether. For "$HOME" or
      // "$HOME/" the result is the home folder itself.
      found = value.empty() || value == "/" ? home : home / value.substr(1);
    } else {
      found = std::filesystem::path(value);
    }
  }
  return found;
}

namespace {

// The user's user-dirs.dirs text, when a folder and a file of the user's alone hold it.
std::optional<std::string> user_dirs_text() {
  std::filesystem::path config;
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) {
    config = *xdg;
  } else if (auto home = home_dir()) {
    config = *home / ".config";
  } else {
    return std::nullopt;
  }
  constexpr std::size_t kLimit = 64 * 1024;
  try {
    const auto folder = open_config_folder(config);
    if (!folder) return std::nullopt;
    return read_config_file_at(*folder, "user-dirs.dirs", kLimit);
  } catch (const std::exception& e) {
    // Another user's file would choose which folders are watched and scanned.
    std::fprintf(stderr, "[korvanel] user folders: not reading %s: %s\n",
                 text::path_text(config / "user-dirs.dirs").c_str(), e.what());
    return std::nullopt;
  }
}

}  // namespace

// The configured folder wins; the English name under home is used when the file can't be read or
// has no valid line for the key. Whether the folder exists is not checked.
std::optional<std::filesystem::path> user_folder(UserFolder folder) {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  const char* key = "XDG_DOWNLOAD_DIR";
  const char* fallback = "Downloads";
  switch (folder) {
    case UserFolder::Downloads:
      break;
    case UserFolder::Desktop:
      key = "XDG_DESKTOP_DIR", fallback = "Desktop";
      break;
    case UserFolder::Documents:
      key = "XDG_DOCUMENTS_DIR", fallback = "Documents";
      break;
    case UserFolder::Pictures:
      key = "XDG_PICTURES_DIR", fallback = "Pictures";
      break;
  }
  if (const auto text = user_dirs_text()) {
    if (auto configured = user_dirs_value(*text, key, *home)) return configured;
  }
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
  // With an error code passed in, an unreadable link, such as when /proc is not mounted, gives
  // none instead of an exception.
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

// Creates the missing folders from the top down: for /a/b it tries /a, then /a/b. New ones get
// mode 0700; those already there keep the mode they have. On failure it throws, and the folders
// made so far remain.
void create_private_dirs(const std::filesystem::path& dir) {
  std::string partial;
  const std::string& full = dir.native();
  std::size_t pos = 0;
  while (pos <= full.size()) {
    const std::size_t next = full.find('/', pos);
    partial = full.substr(0, next == std::string::npos ? full.size() : next);
    // One past the end finishes the loop after the last part; `pos` equal to the size happens
    // after a trailing slash and only checks the same folder again.
    pos = next == std::string::npos ? full.size() + 1 : next + 1;
    if (partial.empty()) continue;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    // Saved first, because the stat below may overwrite errno.
    const int error = errno;
    // Another thread may have created it in between.
    if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw os_error(error);
  }
}

}  // namespace korvanel::platform
