/*
 * Collects the places from which Linux starts programs by itself, and lists the entries of one
 * such folder. autostart_places builds its folder paths from the environment, the home folder and
 * the user database without looking whether they exist, and leaves out a per-user place whose base
 * cannot be found. list_folder_files throws when a folder cannot be opened, so a caller has to
 * expect that for a folder that is absent.
 */
#include "platform/autostart_places.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/system_admin.h"
#include "platform/user_dirs.h"
#include "util/error.h"
#include "util/os_error.h"

namespace korvanel::platform {
namespace {

// Only an absolute XDG_CONFIG_HOME counts. Unset, empty or relative (such as "conf") falls back to
// .config in the home folder, since a relative path would change meaning with the working folder.
std::optional<std::filesystem::path> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const auto home = home_dir()) return *home / ".local/share";
  return std::nullopt;
}

std::optional<std::string> user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr) {
    return std::nullopt;
  }
  // pw_name points into `buffer`, so the name is copied out before the buffer goes.
  return std::string(found->pw_name);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

AutostartPlaces autostart_places() {
  AutostartPlaces places;
  if (const auto config = config_home()) {
    places.startup_folders.push_back({"StartupFolder_User", *config / "autostart"});
  }
  places.startup_folders.push_back({"StartupFolder_AllUsers", "/etc/xdg/autostart"});
  if (const auto name = user_name()) {
    places.user_crontab = std::filesystem::path("/var/spool/cron/crontabs") / *name;
  }
  // Only the system's own places, never a search of PATH, and only a copy root alone can change.
  try {
    places.crontab_program = system_program("crontab");
  } catch (const Error&) {
    // No cron, or none that is root's alone: the spool file is read directly instead.
  }
  places.system_unit_folders = {"/etc/systemd/system", "/run/systemd/system",
                                "/usr/local/lib/systemd/system", "/usr/lib/systemd/system"};
  if (const auto config = config_home())
    places.user_unit_folders.push_back(*config / "systemd/user");
  places.user_unit_folders.push_back("/etc/systemd/user");
  if (const auto data = data_home()) places.user_unit_folders.push_back(*data / "systemd/user");
  places.user_unit_folders.push_back("/usr/lib/systemd/user");
  return places;
}

std::vector<FolderFile> list_folder_files(const std::filesystem::path& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) throw last_os_error();
  const int dir_fd = ::dirfd(dir.get());
  std::vector<FolderFile> files;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    FolderFile file{folder / entry->d_name, false, std::nullopt};
    struct stat target {};
    // Flag 0 follows links, so a link to a regular file counts as regular. A dangling link fails
    // here but passes the second look and is listed with `regular` false; only an entry that fails
    // both is dropped.
    if (::fstatat(dir_fd, entry->d_name, &target, 0) == 0) {
      file.regular = S_ISREG(target.st_mode);
    } else if (::fstatat(dir_fd, entry->d_name, &target, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone since the listing
    }
    struct statx own {};
    // The creation time is the entry's own, not that of a link's target. statx can succeed on a
    // file system that keeps no such time, so the returned mask decides whether the field was
    // filled.
    if (::statx(dir_fd, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &own) == 0 &&
        (own.stx_mask & STATX_BTIME) != 0 && own.stx_btime.tv_sec >= 0) {
      file.created = own.stx_btime.tv_sec;
    }
    files.push_back(std::move(file));
  }
  return files;
}

// Linux has no registry, so the answer is nothing rather than an empty list.
std::optional<std::vector<RegistryValue>> read_registry_values(std::string_view, std::string_view) {
  return std::nullopt;
}

}  // namespace korvanel::platform
