// Fuzzes the local API's byte check of a request head: the end of a head is found the same
// wherever the bytes are split across reads, and a head that passes has an Authorization value
// that is a slice of the head without control bytes (so no NUL can cut it short).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "api/local_server.h"

namespace local_server = korvanel::api::local_server;

namespace {

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says where the bytes are split, as two reads would bring them.
  const std::size_t split = data[0] % size;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t end = local_server::find_head_end(bytes, 0);
  const std::size_t early = local_server::find_head_end(bytes.substr(0, split), 0);
  const std::size_t resumed =
      early != std::string_view::npos ? early : local_server::find_head_end(bytes, split);
  if (resumed != end) std::abort();
  if (end == std::string_view::npos) return 0;
  if (end > bytes.size() || bytes[end - 1] != '\n') std::abort();

  const std::string_view head = bytes.substr(0, end);
  const std::optional<local_server::RawHead> raw = local_server::check_head(head);
  if (!raw) return 0;
  if (head.size() < 4 || !head.ends_with("\r\n\r\n")) std::abort();
  const std::string_view value = raw->authorization;
  if (!value.empty()) {
    if (value.data() < head.data() || value.data() + value.size() > head.data() + head.size()) {
      std::abort();
    }
    for (const char c : value) {
      if (is_control(c)) std::abort();
    }
    if (value.front() == ' ' || value.front() == '\t') std::abort();
  }
  for (const char c : head) {
    if (c == '\0') std::abort();
  }
  return 0;
}
