// A whole file, or its first bytes, mapped read-only into memory.
//
// The mapping stays valid for the object's lifetime even when the file is renamed over or
// deleted meanwhile (the signature updater replaces signatures.bin that way while scans hold the
// old one). A file truncated by another process while mapped makes reads past its new end fault;
// only code that can survive that (the YARA scanner catches such faults) maps files that others
// may rewrite in place. Move-only; the bytes may be read from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/file_open.h"

namespace korvanel::platform {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // Maps the whole regular file at `path` (opened as open_regular_file does). An empty file gives
  // an empty mapping. Throws Error with the OS text when it cannot be opened or mapped.
  static MappedFile open(const std::filesystem::path& path);

  // Maps the first min(file size as the handle reported it, max_bytes) bytes of an open file.
  // The mapping does not need `file` to stay open. Throws Error with the OS text.
  static MappedFile map(const ReadFile& file, std::uint64_t max_bytes);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void release() noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace korvanel::platform
