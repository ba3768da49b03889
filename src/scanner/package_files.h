// Files the system's package manager installed: a file whose content is what dpkg recorded for
// its path when it installed it is the distribution's, not something a user fetched, and the
// heuristic layers do not report it (signatures still do). wine's DLLs, mingw's and mono's
// libraries and the EFI loaders are Windows images that score like malware by design: they
// implement the very functions the weights look for.
//
// dpkg keeps one "<package>.md5sums" list per package in /var/lib/dpkg/info, a line per file:
// 32 hex digits, two spaces, the path without its leading "/". The lists are read only from a
// folder reached from "/" without links, owned by root on every step and writable by nobody
// else (a world-writable folder on the way only when sticky), each list a regular file owned by
// root, writable by nobody else and at most kMaxListSize bytes; anything else is left out, so a
// user can never make a file of theirs pass for an installed one. The lists are read once into
// an index of the paths' digests (a few MiB for a whole desktop system) and again only when the
// folder changes. All functions are safe to call from many threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvanel::package_files {

inline constexpr std::uint64_t kMaxListSize = 64ull << 20;

using Md5 = std::array<std::uint8_t, 16>;

// The digests recorded by one folder of md5sums lists.
class Index {
 public:
  // Reads every "*.md5sums" list of `info_dir` that passes the checks above; a folder that
  // cannot be opened or fails them gives an empty index.
  static Index load(const std::filesystem::path& info_dir);

  // The digest recorded for `path` (absolute), if any list names it; a path under /bin, /sbin or
  // /lib* is also looked up under /usr and the other way round, as the merged /usr makes them
  // one file.
  std::optional<Md5> recorded(const std::filesystem::path& path) const;

  std::size_t size() const { return entries_.size(); }

  // An index of lists already read, in the lists' format (malformed lines are left out).
  static Index from_lists(const std::vector<std::string_view>& lists);

 private:
  struct Entry {
    std::uint64_t path_hash;
    Md5 md5;
  };
  std::optional<Md5> find(std::string_view relative) const;
  void parse(std::string_view list);
  void sort();

  std::vector<Entry> entries_;  // sorted by path hash
};

// Whether `bytes` are what the package manager recorded for `path` in `info_dir`'s lists. Only
// a file whose folders up to "/" are all root's and writable by nobody else is looked up (dpkg
// installs nowhere else), so a file in a home folder costs a few looks at its folders and never
// the reading of the lists. The index is kept between calls and read again when the folder's
// modification time changes.
bool installed_unchanged(const std::filesystem::path& path, std::string_view bytes,
                         const std::filesystem::path& info_dir = "/var/lib/dpkg/info") noexcept;

// The MD5 digest of `bytes`.
Md5 md5_of(std::string_view bytes);

}  // namespace korvanel::package_files
