// What the updater reads from the network: the update record, the minisign signature it carries
// (also base64-wrapped) and that signature's trusted comment. Any bytes must give a value or an
// Error, never a crash or a read past the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/minisign.h"
#include "shell/update.h"
#include "util/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto release = korvanel::shell::update::parse_release(text, "linux-x86_64");
    (void)korvanel::shell::update::is_newer(release.version, "0.1.3");
  } catch (const korvanel::Error&) {
  }
  try {
    korvanel::shell::update::check_signed_version(text, "0.2.0");
  } catch (const korvanel::Error&) {
  }
  try {
    const auto signature = korvanel::shell::minisign::parse_signature(text);
    korvanel::shell::minisign::PublicKey key;
    key.key_id = signature.key_id;
    korvanel::shell::minisign::verify(key, signature, text);
  } catch (const korvanel::Error&) {
  }
  try {
    (void)korvanel::shell::minisign::parse_public_key(text);
  } catch (const korvanel::Error&) {
  }
  (void)korvanel::shell::update::parse_version(text);
  (void)korvanel::shell::minisign::base64_decode(text);
  return 0;
}
