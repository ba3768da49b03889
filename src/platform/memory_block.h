// MemoryBlock: a large block of private memory whose pages are all put in place when it is made.
//
// Filling a freshly allocated buffer of tens of megabytes page by page costs a page fault per
// 4 KiB, which on a virtual machine takes longer than the work done on the bytes, and every
// later access through small pages misses the processor's address cache more often. A block of
// 2 MiB or more starts on a huge-page boundary and asks for huge pages (where the system allows
// them), and the operating system puts all its pages in place in one call. Its bytes start as
// zeros and belong to the owner alone (no file is behind them, so no other process can change
// them). Move-only; the bytes may be read from any number of threads once filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvanel::platform {

class MemoryBlock {
 public:
  MemoryBlock() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit MemoryBlock(std::size_t size);
  MemoryBlock(MemoryBlock&& other) noexcept;
  MemoryBlock& operator=(MemoryBlock&& other) noexcept;
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;
  ~MemoryBlock();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace korvanel::platform
