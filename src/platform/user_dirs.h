// The user's folders: home, the well-known document folders, the per-user data root, the
// temporary folder and the running executable.
//
// Read from the environment on every call (tests point HOME and XDG_* at temporary folders), so
// the functions are cheap but not free; all are thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvanel::platform {

enum class UserFolder { Downloads, Desktop, Documents, Pictures };

// The user's home folder from HOME; none when HOME is unset or empty.
std::optional<std::filesystem::path> home_dir();

// A well-known folder: the user's configured one (XDG user directories), else home/<Name>
// ("Downloads", "Desktop", "Documents", "Pictures"); none when there is no home folder. The folder
// need not exist. The configuration (user-dirs.dirs in XDG_CONFIG_HOME, else ~/.config) is read
// only from a folder and a file that are the user's alone (platform::open_config_folder and
// read_config_file_at): one that another user could have written chooses nothing, and the
// fallback is used with one line on standard error saying why.
std::optional<std::filesystem::path> user_folder(UserFolder folder);

// The folder user-dirs.dirs text `text` gives for `key` ("XDG_DOWNLOAD_DIR"), as the XDG user
// directories read it: the last line `KEY="$HOME/..."` or `KEY="/..."` (backslashes escaping the
// next character, trailing slashes dropped) with `home` put for $HOME; none when no line sets it
// in that form.
std::optional<std::filesystem::path> user_dirs_value(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

// The per-user data root: XDG_DATA_HOME when it is an absolute path, else home/.local/share.
// Throws Error("unknown path") when neither can be had.
std::filesystem::path user_data_root();

// The per-user cache root: XDG_CACHE_HOME when it is an absolute path, else home/.cache; none
// when neither can be had.
std::optional<std::filesystem::path> user_cache_root();

// TMPDIR when set and absolute, else /tmp.
std::filesystem::path temp_dir();

// The running program's own file; none when it cannot be determined.
std::optional<std::filesystem::path> executable_path();

// Creates `dir` and its missing parents with mode 0700; an existing folder is fine. Throws Error
// with the OS text.
void create_private_dirs(const std::filesystem::path& dir);

}  // namespace korvanel::platform
