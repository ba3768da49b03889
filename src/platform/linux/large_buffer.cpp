#include "platform/large_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

#include "util/os_error.h"

namespace korvanel::platform {
namespace {

// Below this the heap is cheaper than a mapping of its own.
constexpr std::size_t kMapFrom = 4u << 20;

}  // namespace

LargeBuffer::LargeBuffer(std::size_t size) : size_(size) {
  if (size < kMapFrom) {
    data_ = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (data_ == nullptr) throw std::bad_alloc();
    return;
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw last_os_error();
  // Advice only: without huge pages the buffer works the same, just with more page faults.
  ::madvise(mapped, size, MADV_HUGEPAGE);
  // Every byte is written soon after (a file read into it): the pages are made in one call rather
  // than one fault each, which on a virtual machine costs far more than the clearing itself.
  // Kernels before 5.14 refuse the advice and fault as before.
  ::madvise(mapped, size, MADV_POPULATE_WRITE);
  data_ = static_cast<char*>(mapped);
  mapped_ = size;
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    LargeBuffer old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

LargeBuffer::~LargeBuffer() {
  if (data_ == nullptr) return;
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
}

}  // namespace korvanel::platform
