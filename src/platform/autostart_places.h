// Where this system keeps the things that start by themselves, and the two reads the persistence
// scan needs that differ by system: a folder listing with each entry's creation time, and the
// values of a Run key of the registry.
//
// The places are taken from the environment on every call; the functions keep no state and are
// safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::platform {

// A folder whose files start at log-in, and the source kind its entries are reported under.
struct StartupFolder {
  std::string source;  // "StartupFolder_User" or "StartupFolder_AllUsers"
  std::filesystem::path path;
};

struct AutostartPlaces {
  // The user's autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) and the
  // system's (/etc/xdg/autostart).
  std::vector<StartupFolder> startup_folders;
  // The user's crontab in the cron spool; none when the user's name is unknown. Its file name is
  // the user's name. The spool is not readable by its users (root:crontab 1730 on Debian): the
  // crontab program below reads it for them, and the file is read directly only without one.
  std::optional<std::filesystem::path> user_crontab;
  // The crontab program (`crontab -l` lists the user's crontab); none when cron is not installed.
  std::optional<std::filesystem::path> crontab_program;
  // systemd unit folders, highest precedence first (a unit in an earlier folder hides one of the
  // same name in a later one): the system's, then the user's.
  std::vector<std::filesystem::path> system_unit_folders;
  std::vector<std::filesystem::path> user_unit_folders;
};

AutostartPlaces autostart_places();

// One entry of a folder.
struct FolderFile {
  std::filesystem::path path;
  bool regular = false;  // a regular file once links are followed
  // The entry's own creation time (of the link itself, for a link) in whole Unix seconds; none
  // when the file system does not record it or it lies before 1970.
  std::optional<std::int64_t> created;
};

// The entries directly in `folder` (sub-folders not entered), in listing order; entries whose
// metadata cannot be read are left out. Throws Error with the OS text when the folder
// cannot be listed.
std::vector<FolderFile> list_folder_files(const std::filesystem::path& folder);

// A value of a Run key: its name and its raw data.
struct RegistryValue {
  std::string name;
  std::string data;
};

// The values of `key` under `hive` ("HKCU" or "HKLM") in the 64-bit view; none when the key cannot
// be opened. This system has no registry, so every key reads as one that cannot be opened.
std::optional<std::vector<RegistryValue>> read_registry_values(std::string_view hive,
                                                               std::string_view key);

}  // namespace korvanel::platform
