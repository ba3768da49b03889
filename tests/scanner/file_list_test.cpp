/*
 * Checks that FileList::retain drops the unmarked paths, keeps the others in order and takes their
 * sizes from the callback. Each pattern of marks runs on a fresh list and is compared with a plain
 * loop over the same marks.
 */
#include "scanner/file_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanel::scanner {
namespace {

TEST(FileList, RetainKeepsTheMarkedPathsInOrderWithTheirNewSizes) {
  // Uneven lengths, an empty path and bytes that are not valid UTF-8.
  const std::vector<std::string> paths = {"/a", "/bb/longer name", "", "/ccc", "/d/\xff\xfe", "/e"};
  const std::vector<std::vector<char>> patterns = {
      {1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 1}, {0, 1, 0, 1, 0, 1}, {1, 0, 1, 1, 0, 0},
  };
  for (const std::vector<char>& keep : patterns) {
    FileList list;
    for (const std::string& path : paths) list.add(path, 0);
    // The callback gets the index from before the removal: marks 0,1,0,1,0,1 give sizes 101, 103,
    // 105.
    list.retain(keep, [](std::size_t i) { return 100 + i; });
    std::vector<std::string> got;
    std::vector<std::string> expected;
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> expected_sizes;
    for (std::size_t i = 0; i < list.size(); ++i) {
      got.emplace_back(list[i]);
      sizes.push_back(list.collected_size(i));
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (keep[i] == 0) continue;
      expected.push_back(paths[i]);
      expected_sizes.push_back(100 + i);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(sizes, expected_sizes);
    // The list goes on as a list after it.
    list.add("/after", 7);
    EXPECT_EQ(list[list.size() - 1], "/after");
  }
}

}  // namespace
}  // namespace korvanel::scanner
