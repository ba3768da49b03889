#include "scanner/file_listing.h"

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/task_group.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "platform/dir_walker.h"
#include "platform/filesystems.h"
#include "util/os_error.h"

namespace korvanel::scanner {
namespace {

// One listed folder: its own files in listing order and, between them, its sub-folders.
struct Folder {
  std::string path;
  FileList files;
  // Each sub-folder with the number of this folder's files listed before it.
  std::vector<std::pair<std::size_t, std::unique_ptr<Folder>>> children;
};

class Lister {
 public:
  Lister(const std::atomic<bool>& cancel, platform::FolderSet& listed, ListingCounter* counter,
         const ListingFilter* leave_out)
      : cancel_(cancel), listed_(listed), counter_(counter), leave_out_(leave_out) {}

  std::size_t unlisted() const { return unlisted_.load(std::memory_order_relaxed); }

  // Lists `root` on the calling thread and its sub-folders on the pool; returns when all are.
  void run(Folder& root, FileList& out, std::vector<std::size_t>& starting) {
    try {
      list(root, true, &out, &starting);
    } catch (...) {
      tasks_.cancel();
      tasks_.wait();
      throw;
    }
    tasks_.wait();
  }

 private:
  // Lists one folder (a start's files and a root file go to `out`), spawning a task for each
  // sub-folder, or walks its whole subtree when its path is long.
  void list(Folder& folder, bool is_start, FileList* out, std::vector<std::size_t>* starting) {
    platform::WalkOptions options;
    options.follow_start_link = is_start;
    options.probe = &probes_.local();
    options.listed_folders = &listed_;
    if (leave_out_ != nullptr) options.prune = *leave_out_;
    const bool whole = folder.path.size() >= kWholeBelow;
    if (!whole) options.max_depth = 1;
    platform::DirWalker walker(folder.path, std::move(options));
    std::size_t starting_files = 0;
    while (const platform::WalkEntry* entry = walker.next()) {
      if (entry->is_error()) {
        // A folder gone since it was listed held nothing to scan; any other that could not be
        // read may hold anything.
        if (entry->error() != gone_) unlisted_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (cancel_.load(std::memory_order_relaxed)) break;
      if (entry->depth() == 0) {
        // The folder itself; a starting file is the whole listing.
        if (is_start && entry->is_file()) {
          starting->push_back(out->size());
          out->add(entry->path(), 0);
          ++starting_files;
        }
        continue;
      }
      if (entry->is_file()) {
        folder.files.add(entry->path(), 0);
      } else if (entry->is_dir() && !whole) {
        auto child = std::make_unique<Folder>();
        child->path = entry->path();
        Folder* const listed = child.get();
        folder.children.emplace_back(folder.files.size(), std::move(child));
        tasks_.run([this, listed] { list(*listed, false, nullptr, nullptr); });
      }
    }
    if (counter_ != nullptr) {
      const std::size_t found = folder.files.size() + starting_files;
      const std::uint64_t total =
          counter_->files.fetch_add(found, std::memory_order_relaxed) + found;
      if (counter_->on_folder) counter_->on_folder(total);
    }
  }

  const std::atomic<bool>& cancel_;
  platform::FolderSet& listed_;
  ListingCounter* counter_;
  const ListingFilter* leave_out_;
  const std::string gone_ = os_error_text(ENOENT);
  std::atomic<std::size_t> unlisted_{0};
  tbb::enumerable_thread_specific<platform::FilesystemProbe> probes_;
  // Last, so that its end (which waits for tasks still running after a failure) comes before the
  // probes they use are gone.
  tbb::task_group tasks_;
};

// Moves the files of `root` and its sub-folders to `out` in walk order, without recursion. Each
// folder's own list is freed once its files are out, so the paths are held about once at a time
// (the room reserved in `out` is taken up only as it is written).
void append_in_walk_order(Folder& root, FileList& out) {
  // Room for all of them first: growing a list of a million paths step by step copies it again
  // at every step.
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::vector<const Folder*> pending{&root};
  while (!pending.empty()) {
    const Folder* folder = pending.back();
    pending.pop_back();
    count += folder->files.size();
    bytes += folder->files.path_bytes();
    for (const auto& [position, child] : folder->children) pending.push_back(child.get());
  }
  out.reserve(count, bytes);

  struct Step {
    Folder* folder;
    std::size_t file = 0;
    std::size_t child = 0;
  };
  std::vector<Step> stack{{&root}};
  while (!stack.empty()) {
    Step& step = stack.back();
    Folder& folder = *step.folder;
    if (step.child < folder.children.size() && folder.children[step.child].first == step.file) {
      Folder* const next = folder.children[step.child++].second.get();
      stack.push_back({next});
      continue;
    }
    if (step.file < folder.files.size()) {
      out.add(folder.files[step.file++], 0);
      continue;
    }
    folder.files = FileList();
    folder.children.clear();  // emptied already, each when it was done
    folder.children.shrink_to_fit();
    stack.pop_back();
  }
}

}  // namespace

std::size_t list_files(const std::filesystem::path& root, const std::atomic<bool>& cancel,
                       FileList& out, std::vector<std::size_t>& starting) {
  platform::FolderSet listed;
  return list_files(root, cancel, out, starting, listed);
}

std::size_t list_files(const std::filesystem::path& root, const std::atomic<bool>& cancel,
                       FileList& out, std::vector<std::size_t>& starting,
                       platform::FolderSet& listed_folders, ListingCounter* counter,
                       const ListingFilter* leave_out) {
  Folder top;
  top.path = root.native();
  Lister lister(cancel, listed_folders, counter, leave_out);
  lister.run(top, out, starting);
  append_in_walk_order(top, out);
  return lister.unlisted();
}

}  // namespace korvanel::scanner
