// The page sends any JSON it likes as a command's arguments: every typed reader (the argument
// reader itself, the onboarding choices, the settings merge and the save path) must give a value
// or one of its error texts, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/dispatcher.h"
#include "records/onboarding.h"
#include "records/settings.h"

namespace {

using korvanel::api::Args;

template <typename Read>
void attempt(Read read) {
  try {
    read();
  } catch (const korvanel::Error&) {
    // An error text is a valid answer.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korvanel::json::Value value;
  try {
    value = korvanel::json::parse(text);
  } catch (const korvanel::json::Error&) {
    return 0;
  }
  const korvanel::api::CommandRequest request{
      "fuzz", value, false, korvanel::api::Responder([](bool, std::string) {}), nullptr};
  const Args args("fuzz", request);
  for (const std::string_view key : {"limit", "id", "enabled", "path", "value", "preferences", "s"}) {
    attempt([&] { (void)args.u32(key); });
    attempt([&] { (void)args.i64(key); });
    attempt([&] { (void)args.boolean(key); });
    attempt([&] { (void)args.optional_text(key); });
    attempt([&] { (void)args.optional_boolean(key); });
    attempt([&] {
      const std::string path = args.path(key);
      if (path.find('\0') != std::string::npos) std::abort();  // a NUL must never pass
    });
  }
  attempt([&] {
    (void)args.record<korvanel::OnboardingChoices>("preferences", korvanel::onboarding::read_choices);
  });
  attempt([&] { (void)korvanel::settings::from_value(value); });
  return 0;
}
