// A fixture for the scans whose roots are the quick scan's folders in the test's own home: those
// folders and the exclusions start empty and are cleared again after each test, and the program's
// handle keeps its data in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app_handle.h"
#include "records/exclusions.h"
#include "scanner/scan_fixtures.h"
#include "support/test_support.h"

namespace korvanel::testing {

class QuickScanHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_stores();
    EXCLUSIONS_CACHE.replace({});
    home_ = test_home();
    clear_folders();
    app_ = std::make_shared<HeadlessAppHandle>(dir_ / "appdata");
  }
  void TearDown() override {
    EXCLUSIONS_CACHE.replace({});
    clear_folders();
  }
  void clear_folders() {
    for (const char* name : {"Downloads", "Desktop", "Documents"}) {
      std::filesystem::remove_all(home_ / name);
    }
  }

  TempDir dir_;
  std::filesystem::path home_;
  std::shared_ptr<HeadlessAppHandle> app_;
};

}  // namespace korvanel::testing
