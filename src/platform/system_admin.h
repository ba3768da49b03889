// The machine-wide facts web protection needs: where the system's hosts file is and whether this
// process may change it.
//
// Thread-safe; no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel::platform {

// The system's hosts file (it need not exist).
std::filesystem::path hosts_file_path();

// The lock every writer of the system's hosts file takes: a file in a folder only root may write
// (not /run/lock, where anyone may make files), so only root can open it.
std::filesystem::path hosts_lock_path();

// Whether an entry of `owner` with `mode` (its permission bits at least) is root's alone: root's,
// and writable by nobody else, or a folder others may write that is sticky when `sticky_counts`
// (where nobody else can rename root's entries). Every check of what only root may change asks
// this.
bool roots_alone(std::uint32_t owner, std::uint32_t mode, bool sticky_counts);

// Why the program file `path` could be changed by someone other than root, or nothing when only
// root can change it: the file must be a regular file owned by root and writable by root alone,
// and every folder on its way (links resolved, and each link itself) owned by root and writable
// by root alone, or sticky (where nobody else can rename root's entries). Running anything else
// with root's rights would let that someone choose what runs as root. The text names the path.
std::optional<std::string> root_only_problem(const std::filesystem::path& path);

// The folders the programs we run are taken from, in the system's order: root's own, never PATH,
// where a folder another user can write to would let her program run as the user.
inline constexpr const char* kSystemProgramFolders[] = {
    "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// The program `name` as a file root alone can change (root_only_problem): an absolute path as it
// is, a bare name the first such file of that name in kSystemProgramFolders. Throws Error naming
// the program and why none is taken ("… is not in the system's program folders", or the last
// candidate's problem).
std::filesystem::path system_program(std::string_view name);

// Whether the process runs with administrator rights (on Linux: effective user id 0).
bool is_administrator() noexcept;

}  // namespace korvanel::platform
