#include "platform/memory_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvanel::platform {
namespace {

TEST(MemoryBlock, EveryByteStartsAtZeroAndCanBeWritten) {
  // Small blocks, and blocks on either side of the size from which the start is moved to a
  // huge-page boundary and the reservation around it given back.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{4096}, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 4097, 6 * kMiB + 1}) {
    MemoryBlock block(size);
    ASSERT_NE(block.data(), nullptr) << size;
    ASSERT_EQ(block.size(), size);
    EXPECT_TRUE(std::all_of(block.data(), block.data() + size, [](std::uint8_t b) {
      return b == 0;
    })) << size;
    std::memset(block.data(), 0xa5, size);
    EXPECT_EQ(block.data()[size - 1], 0xa5) << size;
  }
}

TEST(MemoryBlock, MovesOwnershipAndStartsEmpty) {
  EXPECT_EQ(MemoryBlock().data(), nullptr);
  EXPECT_EQ(MemoryBlock(0).size(), 0u);

  MemoryBlock first(3u << 20);
  first.data()[0] = 7;
  MemoryBlock second(std::move(first));
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.data()[0], 7);

  MemoryBlock third(4096);
  third = std::move(second);
  EXPECT_EQ(second.data(), nullptr);
  EXPECT_EQ(third.size(), 3u << 20);
  EXPECT_EQ(third.data()[0], 7);
}

}  // namespace
}  // namespace korvanel::platform
