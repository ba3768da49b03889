// The command channel reads whatever text the page posts: it must give a message or nothing,
// never a crash, and the answer built from any text must stay a well-formed script.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message =
      korvanel::shell::parse_page_message(text, "0123456789abcdef0123456789abcdef");
  if (message && message->cmd.empty() && message->id == 0) (void)message->args.kind;
  const std::string script = korvanel::shell::answer_script(text, 1, false, text);
  for (const char c : script) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) std::abort();  // only printable ASCII may reach the page
  }
  (void)korvanel::shell::event_script(text, text);
  (void)korvanel::shell::is_app_uri(text);
  return 0;
}
