/*
 * Pins how errno values become text, the system's message followed by the number, for a given code
 * and for the current errno.
 */
#include "util/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace korvanel {
namespace {

TEST(OsError, MessageFollowedByNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  errno = EEXIST;
  EXPECT_STREQ(last_os_error().what(), "File exists (os error 17)");
}

}  // namespace
}  // namespace korvanel
