// Shared by the quarantine tests: a key wrapping that needs no key store.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "platform/key_wrap.h"
#include "records/store_fixture.h"  // error_of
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

}  // namespace korvanel::testing
