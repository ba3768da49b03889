// Where the program keeps its state and finds its read-only resources.
//
// app_data_dir is asked afresh by every component that needs the folder (nothing is cached);
// RESOURCE_DIR is set once by start-up and read without locks afterwards.
#pragma once

#include <filesystem>
#include <string_view>

#include "app_handle.h"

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

// Sets RESOURCE_DIR; only the first call has an effect. Call before starting any thread that reads
// resources.
void set_resource_dir(std::filesystem::path dir);

// The absolute location of a resource ("rules", "data/signatures.bin", ...): under RESOURCE_DIR;
// else in the installed layout beside the executable (<prefix>/bin/korvanel reads
// <prefix>/share/korvanel/rel); else the first of <folder>/rel and <folder>/resources/rel that
// exists, walking up from the executable's folder; else, for a program run from its build folder
// (or of unknown place), the source tree's resources folder, and for any other the installed
// location. An installed copy never reads a checkout that happens to remain where it was built.
// Never fails; the result need not exist.
std::filesystem::path resources_dir(std::string_view rel);

// The same search with the executable's path given, for tests.
std::filesystem::path resources_dir_from(std::string_view rel,
                                         const std::filesystem::path& executable);

// The privileged hosts helper (korvanel-hosts-helper) the window runs through pkexec: installed
// beside the program as <program folder>/../libexec/korvanel/korvanel-hosts-helper when that
// exists, else the one of the build tree. Never fails; the result need not exist.
std::filesystem::path hosts_helper_path();
std::filesystem::path hosts_helper_path_from(const std::filesystem::path& executable);

// The blocklist the helper writes, given the helper's own path: the installed
// <helper folder>/../../share/korvanel/data/malicious_urls.bin when that exists (the helper lives in
// libexec/korvanel/), else the source tree's. Never the caller's choice: RESOURCE_DIR and the
// upward search of resources_dir are not used, as the helper runs as root for another user.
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
