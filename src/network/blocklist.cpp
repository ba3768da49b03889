#include "network/blocklist.h"

#include <fmt/format.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "paths.h"
#include "platform/file_open.h"
#include "util/error.h"
#include "util/text.h"

namespace korvanel::network {
namespace {

constexpr std::string_view kMagic{"KVURL\0\0\0", 8};
constexpr std::size_t kHeaderSize = 16;

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// The host part of `text` in its original letter case, or nothing. Shared by lookups and the
// loader so both sides of a comparison are cut the same way.
std::optional<std::string_view> host_span(std::string_view text) {
  std::string_view rest = text::trim(text);
  if (rest.empty()) return std::nullopt;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#:"));
  // "evil.com." names the same host as "evil.com"; without this a trailing dot walks past the list.
  // A second one would leave an empty label, which names no host.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.ends_with('.')) return std::nullopt;
  bool has_name_char = false;
  for (const char c : host) {
    if (!host_char(c)) return std::nullopt;
    if (c != '.' && (c < '0' || c > '9')) has_name_char = true;
  }
  if (!has_name_char) return std::nullopt;
  return host;
}

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::uint32_t read_u32_le(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

void write_line(const std::function<void(std::string_view)>& report, const std::string& line) {
  if (report) {
    report(line);
    return;
  }
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

std::optional<std::string> normalize_host(std::string_view text) {
  const auto host = host_span(text);
  if (!host) return std::nullopt;
  std::string out(*host);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

Blocklist Blocklist::parse(std::string_view bytes) {
  platform::LargeBuffer buffer(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer.data());
  return parse_buffer(std::move(buffer), bytes.size());
}

Blocklist Blocklist::parse_buffer(platform::LargeBuffer buffer, std::size_t size) {
  const std::string_view bytes(buffer.data(), size);
  if (bytes.size() < kHeaderSize) throw Error("file too small for header");
  if (bytes.substr(0, kMagic.size()) != kMagic) throw Error("bad magic");
  const std::uint32_t version = read_u32_le(bytes, 8);
  if (version != 1) throw Error(fmt::format("unsupported version {}", version));
  const std::uint32_t count = read_u32_le(bytes, 12);

  // The hosts stay where they are in the file's bytes, lower-cased there, so loading copies no
  // text (each page of a large list is touched once).
  Blocklist list;
  list.hosts_.reserve(std::min<std::size_t>(count, (bytes.size() - kHeaderSize) / 4));
  std::size_t at = kHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - at < 4) throw Error("record length overruns file");
    const std::uint32_t length = read_u32_le(bytes, at);
    at += 4;
    if (bytes.size() - at < length) throw Error("record body overruns file");
    const std::string_view record = bytes.substr(at, length);
    at += length;
    if (!is_ascii(record) && !text::is_valid_utf8(record)) continue;
    if (const auto host = host_span(record)) {
      char* const first = buffer.data() + (host->data() - bytes.data());
      for (char* c = first; c != first + host->size(); ++c) *c = ascii_lower(*c);
      list.hosts_.push_back(*host);
    }
  }
  // A list written sorted (as the shipped one is) skips the sort; a large unsorted one is sorted
  // on every core, since the first lookup waits for it.
  if (!std::is_sorted(list.hosts_.begin(), list.hosts_.end())) {
    tbb::parallel_sort(list.hosts_.begin(), list.hosts_.end());
  }
  list.hosts_.erase(std::unique(list.hosts_.begin(), list.hosts_.end()), list.hosts_.end());
  list.storage_ = std::move(buffer);
  return list;
}

Blocklist Blocklist::read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    throw Error(fmt::format("{} not found", text::path_text(path)));
  }
  platform::ReadFile file = platform::open_regular_file(path);
  if (file.info().size > kBlocklistMaxBytes) {
    throw Error(fmt::format("file larger than {} bytes", kBlocklistMaxBytes));
  }
  const auto size = static_cast<std::size_t>(file.info().size);
  platform::LargeBuffer bytes(size);
  std::size_t filled = 0;
  // Reads stop at the size seen at open: a file that shrinks gives fewer bytes, one that grows
  // is read as it was.
  while (filled < size) {
    const std::size_t n = file.read(bytes.data() + filled, size - filled);
    if (n == 0) break;
    filled += n;
  }
  return parse_buffer(std::move(bytes), filled);
}

std::string encode_blocklist(std::span<const std::string_view> records) {
  std::string bytes(kMagic);
  const auto put_u32 = [&bytes](std::size_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
      bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }
  };
  put_u32(1);
  put_u32(records.size());
  for (const std::string_view record : records) {
    put_u32(record.size());
    bytes.append(record);
  }
  return bytes;
}

Blocklist Blocklist::from_texts(std::span<const std::string_view> texts) {
  return parse(encode_blocklist(texts));
}

bool Blocklist::contains(std::string_view host) const {
  return std::binary_search(hosts_.begin(), hosts_.end(), host);
}

bool Blocklist::is_blocked(std::string_view text) const {
  const auto host = normalize_host(text);
  return host && contains(*host);
}

Blocklist load_blocklist(const std::function<void(std::string_view line)>& report) {
  try {
    return Blocklist::read_file(resources_dir(kBlocklistResource));
  } catch (const std::exception& e) {
    write_line(report,
               fmt::format("[korvanel] blocklist load failed ({}); URL protection disabled",
                           e.what()));
    return Blocklist();
  }
}

const Blocklist& blocklist() {
  static const Blocklist list = load_blocklist();
  return list;
}

bool is_blocked(std::string_view text) { return blocklist().is_blocked(text); }

}  // namespace korvanel::network
