// FileList: the paths a scan collected, in walk order, kept as their bytes in one buffer, each with
// the size its file had when it was collected.
//
// A full scan may collect millions of files; one shared buffer plus an end offset and a size per
// path costs the path's bytes and sixteen more, where a vector of paths would add a heap block per
// file. The bytes are the real path, not its display text, so a name that is not valid UTF-8 still
// opens. Filled by one thread, then read by any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::scanner {

class FileList {
 public:
  void add(std::string_view path_bytes, std::uint64_t collected_size) {
    bytes_.append(path_bytes);
    ends_.push_back(bytes_.size());
    sizes_.push_back(collected_size);
  }

  // Makes room for `count` more paths of `bytes` bytes in all.
  void reserve(std::size_t count, std::size_t bytes) {
    bytes_.reserve(bytes_.size() + bytes);
    ends_.reserve(ends_.size() + count);
    sizes_.reserve(sizes_.size() + count);
  }
  // The bytes of all paths together.
  std::size_t path_bytes() const { return bytes_.size(); }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  // The bytes of the path at `index` (< size()); valid until the next add.
  std::string_view operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(begin, ends_[index] - begin);
  }

  std::filesystem::path path(std::size_t index) const {
    return std::filesystem::path((*this)[index]);
  }

  // The file's size as the walk saw it: no scan reads past it, so a file that grows or streams
  // (a kernel table reporting size 0) cannot hold a worker.
  std::uint64_t collected_size(std::size_t index) const { return sizes_[index]; }

  // Keeps, in order, the paths whose `keep` entry (one per path) is not 0, each with the size
  // size_of(its index before) gives, and drops the others. The list's own memory is reused: a
  // second list of millions of paths would cost as much again.
  template <typename SizeOf>
  void retain(const std::vector<char>& keep, const SizeOf& size_of) {
    std::size_t kept = 0;
    std::size_t written = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < ends_.size(); ++i) {
      const std::size_t end = ends_[i];
      if (keep[i] != 0) {
        std::memmove(bytes_.data() + written, bytes_.data() + begin, end - begin);
        written += end - begin;
        sizes_[kept] = size_of(i);
        ends_[kept++] = written;
      }
      begin = end;
    }
    bytes_.resize(written);
    ends_.resize(kept);
    sizes_.resize(kept);
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;  // one past each path's last byte
  std::vector<std::uint64_t> sizes_;
};

}  // namespace korvanel::scanner
