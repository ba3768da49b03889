// Where the program keeps its state and finds its read-only resources.
//
// app_data_dir is asked afresh by every component that needs the folder (nothing is cached);
// RESOURCE_DIR is set once by start-up and read without locks afterwards.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "platform/file_open.h"
#include "util/error.h"

namespace korvanel {

// The application identifier: it names the data folder and the log folder.
inline constexpr std::string_view kAppIdentifier = "com.korvanel.app";

// Where the running program keeps its data: the per-user data root's kAppIdentifier folder, as
// the window shell's AppHandle reports it; not created here. Throws Error("unknown path").
std::filesystem::path program_data_path();

// The application-data folder, created (mode 0700, with missing parents) when absent. Throws Error:
// "app_data_dir: " and the shell's text when the folder cannot be resolved, or the OS error text
// when it cannot be created.
std::filesystem::path app_data_dir(const AppHandle& app);

// The program's cache folder: the per-user cache root's kAppIdentifier folder; none without a
// cache root (no HOME and no XDG_CACHE_HOME). Not created here: whoever writes into it opens it
// with platform::open_own_folder, which refuses a folder another user made.
std::optional<std::filesystem::path> program_cache_path();

// Readies the data folder `dir` for a start, before anything in it is read: creates it privately
// when missing and checks it, everything in it and the folders above it (platform::check_own_tree),
// since settings, signatures, the token and the stores kept there must be the user's alone. Throws
// platform::UnsafePathError with the text shown to the user: what is wrong, with its path, and
// what to do about it. A folder that cannot be made or opened (something else has its name, a
// folder above it is not ours to write) throws DataFolderError, also with the text to show: the
// program cannot run without it either.
void prepare_data_folder(const std::filesystem::path& dir);

class DataFolderError : public Error {
 public:
  using Error::Error;
};

// Sets RESOURCE_DIR; only the first call has an effect. Call before starting any thread that reads
// resources.
void set_resource_dir(std::filesystem::path dir);

// The absolute location of a resource ("rules", "data/signatures.bin", ...). Only a candidate
// that passes resource_problem is taken; one that exists and fails is passed over with one line
// on standard error naming it and why. The candidates, the first acceptable one winning:
// RESOURCE_DIR's; for an installed program (one outside build_root()), the installed layout
// beside the executable (<prefix>/bin/korvanel reads <prefix>/share/korvanel/rel) and nowhere
// else, so it never reads a checkout or a resources folder that happens to lie above it; for a
// program run from its build folder (or of unknown place), the source tree it was built from,
// then the first of <folder>/rel and <folder>/resources/rel, walking up from the executable's
// folder. Never fails; the result need not exist (nothing found: the installed or the source
// tree's path), and is empty when a copy that exists was passed over and none taken.
std::filesystem::path resources_dir(std::string_view rel);

// The same search with the executable's path given, for tests; the last form writes its lines
// to `log`.
std::filesystem::path resources_dir_from(std::string_view rel,
                                         const std::filesystem::path& executable);
std::filesystem::path resources_dir_from(std::string_view rel,
                                         const std::filesystem::path& executable,
                                         std::ostream& log);
// The same, and when a copy was passed over and none taken, why ("<path>: <reason>" of the last
// one passed over) in `passed_over`.
std::filesystem::path resources_dir_from(std::string_view rel,
                                         const std::filesystem::path& executable, std::ostream& log,
                                         std::string* passed_over);

// resources_dir for a file the program cannot do without reading (the shipped signatures, the
// URL blocklist): one that was passed over is an error ("the shipped R was passed over: <path>:
// <reason>"), so that a copy we refuse to read is never taken for a missing one; a missing one
// is its path.
std::filesystem::path resource_file(std::string_view rel);
std::filesystem::path resource_file_from(std::string_view rel,
                                         const std::filesystem::path& executable,
                                         std::ostream& log);

// Why the existing resource `candidate` must not be read, empty when it may: it and every folder
// above it must be reached with no symbolic link on the way, owned by root or the user, and
// writable by nobody else (platform::others_can_write); a folder above it
// that others may write to passes with the sticky bit, which keeps them from putting another in
// the place of ours.
std::string resource_problem(const std::filesystem::path& candidate);

// Opens a resource file for reading: one resource_file chose, or a file inside a folder that
// resources_dir chose (a rule file, also one reached through a link in that folder). The file
// where it really is (links resolved) and the folders above it must pass resource_problem,
// and the opened handle, the one every byte is read through, is checked again the same way (owned
// by root or the user, writable by nobody else), so a file swapped or rewritten after the look is
// not read. Throws platform::UnsafePathError naming the file and what is wrong with it, or Error
// with the OS text (that of ENOENT for a file gone or a link to nothing, of EISDIR or EINVAL when
// it is not a regular file).
platform::ReadFile open_resource_file(const std::filesystem::path& path);

// open_resource_file and platform::read_whole: the whole checked file, opened and read again while
// its read ends early (platform::kWholeReadAttempts times), then the last attempt's error.
std::string read_resource_file(const std::filesystem::path& path,
                               std::uint64_t max_bytes = platform::kNoReadLimit);

// The privileged hosts helper (korvanel-hosts-helper) the window runs through pkexec: for an
// installed program <program folder>/../libexec/korvanel/korvanel-hosts-helper, missing or not;
// for one run from its build folder (or of unknown place), the build's. Never fails; the result
// need not exist.
std::filesystem::path hosts_helper_path();
std::filesystem::path hosts_helper_path_from(const std::filesystem::path& executable);

// The blocklist the helper writes, given the helper's own path: for an installed helper
// <helper folder>/../../share/korvanel/data/malicious_urls.bin (the helper lives in
// libexec/korvanel/), missing or not; for the build's helper the source tree's. Never the caller's
// choice: RESOURCE_DIR and the upward search of resources_dir are not used, as the helper runs as
// root for another user.
std::filesystem::path hosts_helper_blocklist_path(const std::filesystem::path& helper);

// <prefix>/share/korvanel for <prefix>/bin/korvanel: where an installed program keeps its
// resources.
std::filesystem::path installed_resource_dir(const std::filesystem::path& executable);

// The build folder this program was built in.
std::filesystem::path build_root();

// Whether `executable` lies inside build_root(): a developer's run, scripts/run or a test, rather
// than an installed copy.
bool is_build_tree_executable(const std::filesystem::path& executable);

// is_build_tree_executable for the running program; false when its path is unknown.
bool running_from_build_tree();

}  // namespace korvanel
