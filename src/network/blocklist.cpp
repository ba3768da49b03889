#include "network/blocklist.h"

#include <fmt/format.h>
#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>

#include "paths.h"
#include "platform/file_open.h"
#include "util/error.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel::network {
namespace {

constexpr std::string_view kMagic{"KVURL\0\0\0", 8};
constexpr std::size_t kHeaderSize = 16;

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One part of an address as a browser reads it: decimal, octal after a leading 0, hexadecimal
// after 0x. Nothing for an empty part or a stray character.
std::optional<std::uint64_t> address_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit = 0;
    if (is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xffffffffull) return std::nullopt;  // no address, however long the part
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t dot = host.find('.', at);
    parts.push_back(host.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

std::string dotted(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

// A browser takes a host whose last label is a number as an IPv4 address, in any of the forms
// address_number reads and with fewer than four parts ("0x7f.1" is 127.0.0.1), and refuses one
// that does not make an address. Nothing when the host is a name; an empty text when it ends in a
// number but is no address.
std::optional<std::string> url_address(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  const bool ends_in_number =
      (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) ||
      (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
       address_number(last));
  if (!ends_in_number) return std::nullopt;
  if (parts.size() > 4) return std::string();
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto number = address_number(parts[i]);
    if (!number) return std::string();
    const bool is_last = i + 1 == parts.size();
    if (!is_last) {
      if (*number > 255) return std::string();
      address |= *number << (8 * (3 - i));
    } else {
      if (*number >= (1ull << (8 * (4 - i)))) return std::string();
      address |= *number;
    }
  }
  return dotted(static_cast<std::uint32_t>(address));
}

// Four decimal parts of 0 to 255 without leading zeros: the only address a record or a text
// without http(s) scheme names.
bool is_dotted_quad(std::string_view host) {
  const std::vector<std::string_view> parts = split_dots(host);
  if (parts.size() != 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (!std::all_of(part.begin(), part.end(), is_digit)) return false;
    return std::stoi(std::string(part)) <= 255;
  });
}

// Checks a cut host and drops its one trailing dot: "evil.com." names the same host as
// "evil.com"; a second one would leave an empty label, which names no host. A name of digits and
// dots only is an address or nothing.
std::optional<std::string_view> checked_host(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.ends_with('.')) return std::nullopt;
  bool has_name_char = false;
  for (const char c : host) {
    if (!host_char(c)) return std::nullopt;
    if (c != '.' && !is_digit(c)) has_name_char = true;
  }
  if (!has_name_char && !is_dotted_quad(host)) return std::nullopt;
  return host;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) return (c | 0x20) - 'a' + 10;
  return -1;
}

// The length of "http:" or "https:" at the start of `text` (any letter case), else 0.
std::size_t http_scheme_length(std::string_view text) {
  for (const std::string_view scheme : {std::string_view("https:"), std::string_view("http:")}) {
    if (text.size() >= scheme.size() && text::ascii_iequals(text.substr(0, scheme.size()), scheme)) {
      return scheme.size();
    }
  }
  return 0;
}

// The host of an http(s) URL read the way a browser reads it, so a listed host cannot hide from
// the list behind a form the browser still visits: tabs and line breaks anywhere are dropped, any
// run of slashes and backslashes may follow the scheme ("http:evil.com" included), a backslash ends
// the authority like a slash, the host follows the last '@', and it is percent-decoded. An address
// in any of the browser's forms becomes its dotted form. The result is in `scratch` when it is not
// a piece of `text`.
std::optional<std::string_view> http_host(std::string_view text, std::string& scratch) {
  if (text.find_first_of("\t\n\r") != std::string_view::npos) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (const char c : text) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    scratch = std::move(cleaned);
    text = scratch;
  }
  std::string_view rest = text.substr(http_scheme_length(text));
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host.remove_prefix(at + 1);
  }
  if (host.starts_with('[')) return std::nullopt;  // an IPv6 address: never a list entry
  host = host.substr(0, host.find(':'));
  if (host.find('%') != std::string_view::npos) {
    std::string decoded;
    decoded.reserve(host.size());
    for (std::size_t i = 0; i < host.size(); ++i) {
      const int high = host[i] == '%' && i + 2 < host.size() ? hex_value(host[i + 1]) : -1;
      const int low = high >= 0 ? hex_value(host[i + 2]) : -1;
      if (low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
      } else {
        decoded.push_back(host[i]);
      }
    }
    scratch = std::move(decoded);
    host = scratch;
  }
  if (const auto address = url_address(host)) {
    if (address->empty()) return std::nullopt;
    scratch = *address;
    return std::string_view(scratch);
  }
  return checked_host(host);
}

// The host part of `text` in its original letter case, or nothing: a piece of `text`, or of
// `scratch` when reading it changed its bytes. Shared by lookups and the loader so both sides of a
// comparison are cut the same way.
std::optional<std::string_view> host_span(std::string_view text, std::string& scratch) {
  std::string_view rest = text::trim(text);
  if (rest.empty()) return std::nullopt;
  // Controls and spaces around a URL are dropped by a browser before it reads the scheme.
  while (!rest.empty() && static_cast<unsigned char>(rest.front()) <= 0x20) rest.remove_prefix(1);
  while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);
  if (http_scheme_length(rest) > 0) return http_host(rest, scratch);
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  return checked_host(rest.substr(0, rest.find_first_of("/?#:")));
}

enum class HostKind : std::uint8_t { Other, Name, Address };

// The bytes a normalized host is made of: 1 for digits and '.', 2 for lower-case letters and '-'.
constexpr std::array<std::uint8_t, 256> kHostBytes = [] {
  std::array<std::uint8_t, 256> table{};
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = 1;
  table['.'] = 1;
  for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = 2;
  table['-'] = 2;
  return table;
}();

// Name or Address when `record` is exactly what normalize_host gives for it, else Other (the
// record then takes the full reading).
HostKind normalized_kind(std::string_view record) {
  if (record.empty() || record.back() == '.') return HostKind::Other;
  std::uint8_t seen = 0;
  for (const char c : record) {
    const std::uint8_t kind = kHostBytes[static_cast<unsigned char>(c)];
    if (kind == 0) return HostKind::Other;
    seen |= kind;
  }
  if (seen & 2) return HostKind::Name;
  return is_dotted_quad(record) ? HostKind::Address : HostKind::Other;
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
  const std::string text = text::visible_text(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

bool is_address(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(),
                                      [](char c) { return c == '.' || is_digit(c); });
}

std::optional<std::string> normalize_host(std::string_view text) {
  std::string scratch;
  const auto host = host_span(text, scratch);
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
  // The index of views lives in a large buffer of its own too: a million hosts need 16 MB, which
  // a growing vector would fault in page by page.
  const std::size_t capacity = std::min<std::size_t>(count, (bytes.size() - kHeaderSize) / 4);
  list.index_ = platform::LargeBuffer(capacity * sizeof(std::string_view));
  std::string_view* const first_host = reinterpret_cast<std::string_view*>(list.index_.data());
  std::string_view* next_host = first_host;
  const auto add = [&next_host](std::string_view host) {
    next_host = ::new (static_cast<void*>(next_host)) std::string_view(host);
    ++next_host;
  };
  std::size_t at = kHeaderSize;
  std::size_t names = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (bytes.size() - at < 4) throw Error("record length overruns file");
    const std::uint32_t length = read_u32_le(bytes, at);
    at += 4;
    if (bytes.size() - at < length) throw Error("record body overruns file");
    const std::string_view record = bytes.substr(at, length);
    at += length;
    // The shipped list is written normalized: one pass over each record takes it as it is.
    if (const HostKind kind = normalized_kind(record); kind != HostKind::Other) {
      names += kind == HostKind::Name;
      add(record);
      continue;
    }
    if (!is_ascii(record) && !text::is_valid_utf8(record)) continue;
    std::string scratch;
    const auto host = host_span(record, scratch);
    if (!host) continue;
    if (host->data() >= record.data() && host->data() < record.data() + record.size()) {
      char* const first = buffer.data() + (host->data() - bytes.data());
      for (char* c = first; c != first + host->size(); ++c) *c = ascii_lower(*c);
      add(*host);
    } else {
      // A record the reading changed (a percent-encoded or numeric URL host) keeps a copy.
      std::string& copy = list.changed_.emplace_back(*host);
      for (char& c : copy) c = ascii_lower(c);
      add(copy);
    }
    names += !is_address(next_host[-1]);
  }
  // A list written sorted and each host once (as the shipped one is) is taken in one pass of
  // comparisons; any other is sorted on every core, since the first lookup waits for it, and its
  // repeats dropped.
  if (std::adjacent_find(first_host, next_host, std::greater_equal<std::string_view>()) !=
      next_host) {
    tbb::parallel_sort(first_host, next_host);
    next_host = std::unique(first_host, next_host);
    names = static_cast<std::size_t>(std::count_if(
        first_host, next_host, [](std::string_view host) { return !is_address(host); }));
  }
  list.hosts_ = std::span<std::string_view>(first_host, next_host);
  list.names_ = static_cast<std::uint32_t>(names);
  list.storage_ = std::move(buffer);
  return list;
}

Blocklist Blocklist::read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    // A file that could not be looked at may well be there.
    if (ec) throw Error(fmt::format("{}: {}", text::path_text(path), os_error_text(ec.value())));
    throw MissingBlocklistError(fmt::format("{} not found", text::path_text(path)));
  }
  // Reads stop at the size seen at open: one that grows is read as it was. One that comes short of
  // it (cut or rewritten under the reader) is read again, and then an error: its first part is not
  // the list.
  for (int attempt = 1;; ++attempt) {
    platform::ReadFile file = open_resource_file(path);
    if (file.info().size > kBlocklistMaxBytes) {
      throw Error(fmt::format("file larger than {} bytes", kBlocklistMaxBytes));
    }
    const auto size = static_cast<std::size_t>(file.info().size);
    platform::LargeBuffer bytes(size);
    std::size_t filled = 0;
    while (filled < size) {
      const std::size_t n = file.read(bytes.data() + filled, size - filled);
      if (n == 0) break;
      filled += n;
    }
    if (filled == size) return parse_buffer(std::move(bytes), filled);
    if (attempt >= platform::kWholeReadAttempts) {
      throw platform::ReadEndedEarlyError(
          fmt::format("{}: read ended after {} of {} bytes", text::path_text(path), filled, size));
    }
  }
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

BlocklistSource::BlocklistSource(std::function<std::filesystem::path()> path,
                                 std::function<void(std::string_view line)> report)
    : path_(std::move(path)), report_(std::move(report)) {}

const Blocklist& BlocklistSource::get() {
  if (const Blocklist* ready = ready_.load(std::memory_order_acquire)) return *ready;
  const std::lock_guard lock(mutex_);
  if (const Blocklist* ready = ready_.load(std::memory_order_relaxed)) return *ready;
  std::filesystem::path path;
  try {
    path = path_();
    list_ = std::make_unique<const Blocklist>(Blocklist::read_file(path));
  } catch (const MissingBlocklistError& e) {
    write_line(report_,
               fmt::format("[korvanel] blocklist load failed ({}); URL protection disabled",
                           e.what()));
    list_ = std::make_unique<const Blocklist>();
  } catch (const std::exception& e) {
    const std::string problem = fmt::format("the URL blocklist could not be read: {}", e.what());
    if (!failing_) write_line(report_, "[korvanel] " + problem);
    failing_ = true;
    throw Error(problem);
  }
  failing_ = false;
  ready_.store(list_.get(), std::memory_order_release);
  return *list_;
}

const Blocklist& blocklist() {
  static BlocklistSource source([] { return resource_file(kBlocklistResource); });
  return source.get();
}

bool is_blocked(std::string_view text) { return blocklist().is_blocked(text); }

}  // namespace korvanel::network
