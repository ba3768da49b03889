#include "scanner/package_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>

#include "platform/private_files.h"
#include "platform/system_admin.h"

namespace korvanel::package_files {
namespace {

constexpr std::string_view kListSuffix = ".md5sums";

// FNV-1a: a path's key in the index. Two paths sharing a key can only make a file look changed
// (its digest is compared with the other path's), never make a changed one pass.
std::uint64_t hash_of(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole list `name` of the folder `dir`, when it is one of root's own regular files that
// nobody else can write, of at most kMaxListSize bytes, read to the size its handle reports.
std::optional<std::string> read_list(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && platform::roots_alone(st.st_uid, st.st_mode, false) &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxListSize) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == bytes.size()) text = std::move(bytes);
  }
  ::close(fd);
  return text;
}

// The folder `info_dir` opened by a walk that follows no link, each folder on the way root's and
// writable by nobody else (sticky where others may write, but not the folder itself).
std::optional<platform::FolderHandle> open_info_dir(const std::filesystem::path& info_dir) {
  try {
    const std::filesystem::path target = info_dir.lexically_normal();
    platform::FolderHandle folder = platform::FolderHandle::walk_without_links(
        target, false, [&](const std::filesystem::path& at, const platform::FileIdentity& id) {
          if (!platform::roots_alone(id.owner, id.mode, at != target)) {
            throw platform::UnsafePathError(at.string());
          }
        });
    return folder;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether every folder above `path` (or a link on the way) is root's and writable by nobody
// else, as every folder dpkg installs into is: for a file anywhere else (a home, /tmp, a USB
// stick) the lists are not even read.
bool in_roots_folders(const std::filesystem::path& path) {
  for (std::filesystem::path folder = path.parent_path();; folder = folder.parent_path()) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    if (!(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) || st.st_uid != 0) return false;
    if (S_ISDIR(st.st_mode) && !platform::roots_alone(st.st_uid, st.st_mode, false)) return false;
    if (folder == folder.root_path() || !folder.has_relative_path()) return true;
  }
}

// The paths under /usr that the merged /usr also shows at the top ("usr/lib/x" and "lib/x").
constexpr std::array<std::string_view, 6> kMergedTops = {"bin/",   "sbin/",  "lib/",
                                                         "lib32/", "lib64/", "libx32/"};

}  // namespace

namespace {
bool installed_unchanged_or_throw(const std::filesystem::path& path, std::string_view bytes,
                                  const std::filesystem::path& info_dir);
}  // namespace

Md5 md5_of(std::string_view bytes) {
  Md5 digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

void Index::parse(std::string_view list) {
  while (!list.empty()) {
    const std::size_t end = list.find('\n');
    const std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    // "<32 hex digits>  <path>": the path is the rest of the line, spaces and all.
    if (line.size() < 35 || line[32] != ' ' || line[33] != ' ') continue;
    Entry entry{hash_of(line.substr(34)), {}};
    bool valid = true;
    for (std::size_t i = 0; i < 16 && valid; ++i) {
      const int high = hex_value(line[2 * i]);
      const int low = hex_value(line[2 * i + 1]);
      valid = high >= 0 && low >= 0;
      entry.md5[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    if (valid) entries_.push_back(entry);
  }
}

Index Index::load(const std::filesystem::path& info_dir) {
  Index index;
  const auto folder = open_info_dir(info_dir);
  if (!folder) return index;
  const int listing = ::openat(folder->native_handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return index;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return index;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= kListSuffix.size() || !name.ends_with(kListSuffix)) continue;
    if (const auto list = read_list(folder->native_handle(), entry->d_name)) index.parse(*list);
  }
  ::closedir(dir);
  index.sort();
  return index;
}

Index Index::from_lists(const std::vector<std::string_view>& lists) {
  Index index;
  for (const std::string_view list : lists) index.parse(list);
  index.sort();
  return index;
}

void Index::sort() {
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.path_hash < b.path_hash; });
}

std::optional<Md5> Index::find(std::string_view relative) const {
  const std::uint64_t key = hash_of(relative);
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& e, std::uint64_t k) { return e.path_hash < k; });
  if (it == entries_.end() || it->path_hash != key) return std::nullopt;
  // Two lists naming one path (a file moved between packages) may disagree: take neither.
  if (std::next(it) != entries_.end() && std::next(it)->path_hash == key &&
      std::next(it)->md5 != it->md5) {
    return std::nullopt;
  }
  return it->md5;
}

std::optional<Md5> Index::recorded(const std::filesystem::path& path) const {
  const std::string normal = path.lexically_normal().string();
  if (normal.size() < 2 || normal[0] != '/') return std::nullopt;
  const std::string_view relative = std::string_view(normal).substr(1);
  if (auto md5 = find(relative)) return md5;
  for (const std::string_view top : kMergedTops) {
    if (relative.starts_with(top)) return find("usr/" + std::string(relative));
    if (relative.starts_with("usr/") && relative.substr(4).starts_with(top)) {
      return find(relative.substr(4));
    }
  }
  return std::nullopt;
}

bool installed_unchanged(const std::filesystem::path& path, std::string_view bytes,
                         const std::filesystem::path& info_dir) noexcept {
  try {
    return installed_unchanged_or_throw(path, bytes, info_dir);
  } catch (const std::exception&) {
    return false;  // out of memory, or no working folder for a relative path
  }
}

namespace {
bool installed_unchanged_or_throw(const std::filesystem::path& path, std::string_view bytes,
                                  const std::filesystem::path& info_dir) {
  struct Kept {
    std::shared_ptr<const Index> index;
    struct timespec changed {};
  };
  static std::mutex mutex;
  static std::map<std::filesystem::path, Kept> kept;

  const std::filesystem::path absolute = std::filesystem::absolute(path);
  if (!in_roots_folders(absolute)) return false;
  struct stat st {};
  if (::stat(info_dir.c_str(), &st) != 0) return false;
  std::shared_ptr<const Index> index;
  {
    const std::lock_guard lock(mutex);
    const auto it = kept.find(info_dir);
    if (it != kept.end() && it->second.changed.tv_sec == st.st_mtim.tv_sec &&
        it->second.changed.tv_nsec == st.st_mtim.tv_nsec) {
      index = it->second.index;
    }
  }
  if (!index) {
    // Read outside the lock: two workers may both read a changed folder, never wait on it.
    index = std::make_shared<const Index>(Index::load(info_dir));
    const std::lock_guard lock(mutex);
    kept[info_dir] = Kept{index, st.st_mtim};
  }
  const std::optional<Md5> recorded = index->recorded(absolute);
  return recorded && *recorded == md5_of(bytes);
}
}  // namespace

}  // namespace korvanel::package_files
