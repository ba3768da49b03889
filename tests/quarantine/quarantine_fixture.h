// Shared by the quarantine tests: a key wrapping that needs no key store, and the folders a
// store and the files it takes in live in.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/key_wrap.h"
#include "quarantine/quarantine_store.h"
#include "records/store_fixture.h"  // error_of
#include "support/test_support.h"
#include "util/error.h"

namespace korvanel::testing {

// Wraps by prefixing "fake:"; unwrap gives back what follows, or `unwrap_result` when set.
class FakeKeyWrapper final : public key_wrap::KeyWrapper {
 public:
  key_wrap::WrappedKey wrap(std::string_view secret) override {
    ++wraps;
    if (fail_wrap) throw Error("no key store");
    return {key_wrap::KekSource::KeyFile, "fake:" + std::string(secret)};
  }
  std::string unwrap(key_wrap::KekSource, std::string_view wrapped) override {
    if (unwrap_result) return *unwrap_result;
    if (!wrapped.starts_with("fake:")) throw Error("not ours");
    return std::string(wrapped.substr(5));
  }

  bool fail_wrap = false;
  std::optional<std::string> unwrap_result;
  std::atomic<int> wraps{0};
};

// A store's data folder and a folder of files to quarantine, both the test's own.
class QuarantineFolders : public ::testing::Test {
 protected:
  quarantine::QuarantineStore open() { return quarantine::QuarantineStore::open(base_, wrapper_); }

  std::string make_file(const std::string& name, const std::string& content) {
    const std::filesystem::path path = files_ / name;
    write_text(path, content);
    return path.string();
  }

  TempDir dir_;
  std::filesystem::path base_ = dir_ / "app-data";
  std::filesystem::path files_ = dir_ / "files";
  FakeKeyWrapper wrapper_;
};

}  // namespace korvanel::testing
