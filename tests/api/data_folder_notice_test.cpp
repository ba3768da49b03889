// The window's notice of a data folder it can read but not change.
#include <gtest/gtest.h>

#include <memory>

#include "api/dispatch_helpers.h"
#include "support/test_support.h"

namespace korvanel::api {
namespace {

// No notice while the folder can be written. (Its read-only state is platform::
// on_read_only_file_system's, measured at each ask; the answer's form for it is
// {"read_only_folder": <path>}.)
TEST(DataFolderNotice, IsNullWhileTheFolderCanBeWritten) {
  testing::TempDir dir;
  auto app = std::make_shared<HeadlessAppHandle>(dir / "data");
  const auto answer = testing::call(app, "data_folder_notice", "{}");
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->text : "declined");
  EXPECT_EQ(answer->text, "null");
}

}  // namespace
}  // namespace korvanel::api
