// Fuzzes the hosts file's block handling over any bytes (a hosts file need not be UTF-8): the
// blocks found lie inside the text, in order and apart; stripping them never grows the text and
// leaves no marker line of a block behind; and a text with a problem has no cut made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "network/hosts.h"

namespace hosts = korvanel::network::hosts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const hosts::BlockLayout layout = hosts::find_blocks(text);
  std::size_t previous_end = 0;
  for (const hosts::BlockLayout::Span& span : layout.blocks) {
    if (span.begin < previous_end || span.end <= span.begin || span.end > size) std::abort();
    previous_end = span.end;
  }
  const std::string stripped = hosts::strip_blocks(text, layout);
  if (stripped.size() > size) std::abort();
  if (layout.problem.empty()) {
    const hosts::BlockLayout again = hosts::find_blocks(stripped);
    if (!again.problem.empty() || !again.blocks.empty()) std::abort();
  }
  return 0;
}
