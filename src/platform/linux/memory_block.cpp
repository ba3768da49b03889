#include "platform/memory_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

namespace korvanel::platform {
namespace {

// The size of the system's transparent huge pages on x86-64 and most arm64 kernels.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t round_up(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

// Puts every page of [start, start + length) in place in one call. Without huge pages a virtual
// machine takes several microseconds per 4 KiB fault, more than copying the page's bytes costs.
// Kernels before 5.14 lack the call; their pages come in as they are first touched.
void populate(std::uint8_t* start, std::size_t length) {
#ifdef MADV_POPULATE_WRITE
  ::madvise(start, length, MADV_POPULATE_WRITE);
#else
  (void)start;
  (void)length;
#endif
}

}  // namespace

MemoryBlock::MemoryBlock(std::size_t size) : size_(size) {
  if (size == 0) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t length = round_up(size, page);
  if (length < kHugePage) {
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(block);
    return;
  }
  // A huge page can only back a whole aligned 2 MiB of the block, so the block starts on such a
  // boundary: reserve one huge page more and give back what lies outside. The length stays a
  // multiple of the small page, so the part past the last boundary costs no more than its size.
  void* reserved = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) throw std::bad_alloc();
  auto* const base = static_cast<std::uint8_t*>(reserved);
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  auto* const start = base + (round_up(address, kHugePage) - address);
  if (start != base) ::munmap(base, static_cast<std::size_t>(start - base));
  auto* const end = base + length + kHugePage;
  if (start + length != end)
    ::munmap(start + length, static_cast<std::size_t>(end - start - length));
  // Advice only: where huge pages are turned off the block works the same with small pages.
  ::madvise(start, length, MADV_HUGEPAGE);
  populate(start, length);
  data_ = start;
}

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MemoryBlock::~MemoryBlock() { release(); }

void MemoryBlock::release() noexcept {
  // munmap rounds the length up to whole pages, as the mapping was made.
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace korvanel::platform
