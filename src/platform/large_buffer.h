// Large, short-lived byte buffers (a whole data file read into memory) that the system backs with
// huge pages where it can, so filling one costs a few page faults instead of one per 4 KiB.
//
// Anonymous memory only: nothing is mapped from a file, so a file that shrinks cannot fault.
// Move-only; the bytes belong to one owner at a time.
#pragma once

#include <cstddef>

namespace korvanel::platform {

class LargeBuffer {
 public:
  LargeBuffer() = default;
  // `size` writable bytes (contents unspecified). Throws Error with the OS text.
  explicit LargeBuffer(std::size_t size);
  LargeBuffer(LargeBuffer&& other) noexcept;
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // 0 when the bytes came from the heap
};

}  // namespace korvanel::platform
