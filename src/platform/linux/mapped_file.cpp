/*
 * Maps a file's leading bytes read-only and owns the mapping, which moves hand over and release()
 * ends. An empty file or a zero limit gives an object without a mapping.
 */
#include "platform/mapped_file.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "util/os_error.h"

namespace korvanel::platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // The current mapping has to go before its address and length are overwritten, or nothing
    // could unmap it.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
  if (data_ != nullptr) {
    ::munmap(const_cast<std::uint8_t*>(data_), size_);
    // Clearing both fields makes a repeated release() do nothing.
    data_ = nullptr;
    size_ = 0;
  }
}

MappedFile MappedFile::open(const std::filesystem::path& path) {
  const ReadFile file = open_regular_file(path);
  // The mapping stays valid without the descriptor, so `file` need not outlive this call.
  return map(file, std::numeric_limits<std::uint64_t>::max());
}

MappedFile MappedFile::map(const ReadFile& file, std::uint64_t max_bytes) {
  const std::uint64_t wanted = std::min(file.info().size, max_bytes);
  if (wanted == 0) return MappedFile();  // mmap refuses a zero length
  // Matters where size_t is 32 bits: a 5 GiB length would otherwise be cut to 1 GiB by the cast
  // below.
  if (wanted > std::numeric_limits<std::size_t>::max()) throw os_error(ENOMEM);
  const auto length = static_cast<std::size_t>(wanted);
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.native_handle(), 0);
  if (address == MAP_FAILED) throw last_os_error();
  return MappedFile(static_cast<const std::uint8_t*>(address), length);
}

}  // namespace korvanel::platform
