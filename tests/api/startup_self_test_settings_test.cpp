// The start-up self-test runs only on settings it could read: one it cannot read may be the
// user's choice to have none.
#include <gtest/gtest.h>

#include <filesystem>

#include "api/self_test.h"
#include "app_handle.h"
#include "records/settings.h"
#include "support/test_support.h"
#include "util/runtime.h"

namespace korvanel::api::self_test {
namespace {

class NoWait final : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds) override { return true; }
  void stop() override {}
};

TEST(StartupSelfTestSettings, SettingsThatCannotBeReadRunNoSelfTest) {
  testing::TempDir dir;
  HeadlessAppHandle app(dir / "data");
  // Something that is there but cannot be read as a file.
  std::filesystem::create_directories(settings::settings_path(app) / "x");
  ASSERT_ANY_THROW(settings::load_settings(app)) << "the fixture's settings were read";
  bool ran = false;
  NoWait sleeper;
  ::testing::internal::CaptureStderr();
  run_startup_self_test(app, sleeper, [&] {
    ran = true;
    return Environment{};
  });
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(app.notifications().empty());
  EXPECT_NE(logged.find("self_test: settings could not be read: "), std::string::npos) << logged;
}

}  // namespace
}  // namespace korvanel::api::self_test
