// The directory walker over a tree the input builds: deep chains, links to the tree's own folders,
// to the root and to nowhere, FIFOs, unreadable folders and names of any bytes. The walk must end,
// never leave the tree, never list a link's target, keep its depths consistent and see every file
// once. The mount-table reader gets the same bytes as a mountinfo text.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_walker.h"
#include "platform/filesystems.h"

namespace {

namespace fs = std::filesystem;

void remove_tree(const fs::path& root);

// One folder per fuzzing process, removed when the process exits.
const fs::path& scratch() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-walk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  static const bool cleaned_at_exit = [] {
    return std::atexit([] { remove_tree(scratch()); }) == 0;
  }();
  (void)cleaned_at_exit;
  return folder;
}

// Gives write and search rights back so the tree can be removed.
void remove_tree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(root, ec);
}

// A name from the input: one to eight bytes, never empty, "." or "..", and without '/' or NUL.
std::string take_name(std::string_view& in) {
  std::string name;
  const std::size_t length = in.empty() ? 1 : 1 + static_cast<unsigned char>(in[0]) % 8;
  if (!in.empty()) in.remove_prefix(1);
  for (std::size_t i = 0; i < length && !in.empty(); ++i) {
    char c = in[0];
    in.remove_prefix(1);
    if (c == '/' || c == '\0') c = '_';
    name.push_back(c);
  }
  if (name.empty() || name == "." || name == "..") name = "n";
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanel::platform;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)devtmpfs_devices(in);

  const fs::path root = scratch() / "t";
  remove_tree(root);
  fs::create_directory(root);
  std::vector<std::string> folders = {root.string()};
  std::set<std::string> files;
  while (!in.empty() && folders.size() < 400) {
    const unsigned op = static_cast<unsigned char>(in[0]) % 8;
    in.remove_prefix(1);
    const std::string& here = folders[in.empty() ? 0 : static_cast<unsigned char>(in[0]) % folders.size()];
    if (!in.empty()) in.remove_prefix(1);
    const std::string path = here + "/" + take_name(in);
    switch (op) {
      case 0:
      case 1:
        if (::mkdir(path.c_str(), 0700) == 0) folders.push_back(path);
        break;
      case 2:
      case 3: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
          ::close(fd);
          files.insert(path);
        }
        break;
      }
      case 4:
        (void)::symlink(folders[folders.size() / 2].c_str(), path.c_str());  // a folder of the tree
        break;
      case 5:
        (void)::symlink(path.size() % 2 ? "/" : "..", path.c_str());
        (void)::symlink("/nowhere/at/all", (path + "x").c_str());
        break;
      case 6:
        (void)::mkfifo(path.c_str(), 0600);
        break;
      default:
        if (folders.size() > 1) (void)::chmod(folders.back().c_str(), 0);
        break;
    }
  }

  std::set<std::string> seen;
  std::size_t steps = 0;
  DirWalker walker(root);
  const std::string prefix = root.string();
  while (const WalkEntry* entry = walker.next()) {
    if (++steps > 100'000) std::abort();  // links were followed or the walk loops
    const std::string_view path = entry->path();
    if (path.substr(0, prefix.size()) != prefix) std::abort();
    std::size_t slashes = 0;
    for (const char c : path.substr(prefix.size())) slashes += c == '/';
    if (slashes != entry->depth()) std::abort();
    if (entry->is_file() && !seen.insert(std::string(path)).second) std::abort();
  }
  for (const std::string& file : seen) {
    if (files.count(file) == 0) std::abort();  // a file reached through a link
  }
  remove_tree(root);
  return 0;
}
