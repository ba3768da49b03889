// Listing the files of a tree with the folders listed on the worker pool.
//
// A walk's time goes to the system calls of each folder (open, list, close), one folder after
// another; a tree of many small folders is listed several times faster when the pool lists its
// folders side by side. The result is exactly what one DirWalker walk gives: the same files in
// the same order (each folder's entries in the order the system lists them, a folder's subtree in
// its place), links inside the tree not followed, pseudo file systems pruned. Each folder is listed
// once, however many bind mounts reach it; where a tree does reach one folder twice, its files
// come under the path the listing took first, which on the pool need not be the first in walk
// order. A folder met in a
// listing is listed by a walker of its own, which refuses it if it was swapped for a link since.
// Deep in a tree (paths of more than kWholeBelow bytes) a folder's subtree is walked whole by one
// walker, which reaches past PATH_MAX. Thread-safe; blocks until the listing is done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/dir_walker.h"
#include "scanner/file_list.h"

namespace korvanel::scanner {

// Folders whose path is at least this long are walked whole, not split further.
inline constexpr std::size_t kWholeBelow = 2048;

// How far a listing has got, for a caller that shows it while the listing runs: `files` counts
// the files listed so far (over every listing given the same counter), and `on_folder`, when set,
// runs with that count after each folder, on whichever thread listed it.
struct ListingCounter {
  std::atomic<std::uint64_t> files{0};
  std::function<void(std::uint64_t files)> on_folder;
};

// Appends the regular files (as their listing reports them) under `root` to `out`, with size 0,
// in walk order. A root that is itself a file (a link to one followed) is appended, and its index
// added to `starting`. Folders that cannot be listed are left out and counted: returns how many
// (a folder gone since its parent was listed is not counted). Once `cancel` is set, folders not
// yet listed are left out.
std::size_t list_files(const std::filesystem::path& root, const std::atomic<bool>& cancel,
                       FileList& out, std::vector<std::size_t>& starting);
// What a listing leaves out: true for an entry (a file, or a folder with everything below it),
// the root included. Called on the listing threads, so it must be thread-safe.
using ListingFilter = std::function<bool(const platform::WalkEntry& entry)>;

// The same, with the folders listed so far by the scan (its other roots): those are not listed
// again, and the ones this listing takes are added. `counter`, when given, follows the listing;
// `leave_out`, when given, drops the entries it answers true for.
std::size_t list_files(const std::filesystem::path& root, const std::atomic<bool>& cancel,
                       FileList& out, std::vector<std::size_t>& starting,
                       platform::FolderSet& listed_folders, ListingCounter* counter = nullptr,
                       const ListingFilter* leave_out = nullptr);

}  // namespace korvanel::scanner
