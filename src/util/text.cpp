#include "util/text.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace korvanel::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at s[i], or 0 when the bytes there are not one.
// `maximal` receives the length of the maximal invalid prefix to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& maximal) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  maximal = 1;
  if (b0 < 0x80) return 1;

  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }

  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    maximal = k + 1;
  }
  return need + 1;
}

// Decodes the well-formed sequence at s[i] of length len.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
             (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

// The Unicode White_Space property (PropList.txt); stable across Unicode versions since 6.3.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The characters visible_text writes out.
bool is_hidden_control(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The bytes with each maximal invalid sequence replaced (lossy_utf8); with `write_out_hidden`, each
// hidden control written out too (visible_text).
std::string replace_invalid(std::string_view bytes, bool write_out_hidden) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal = 1;
    const std::size_t len = sequence_length(bytes, i, maximal);
    if (len == 0) {
      out += kReplacement;
      i += maximal;
      continue;
    }
    const char32_t c = write_out_hidden ? decode(bytes, i, len) : char32_t{0};
    if (write_out_hidden && is_hidden_control(c)) {
      char code[16];
      std::snprintf(code, sizeof code, "[U+%04X]", static_cast<unsigned>(c));
      out += code;
    } else {
      out.append(bytes.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) { return replace_invalid(bytes, false); }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal = 1;
    const std::size_t len = sequence_length(bytes, i, maximal);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string visible_text(std::string_view bytes) { return replace_invalid(bytes, true); }

std::string escape_markup(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (quotes) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

namespace {

bool is_ascii(std::string_view s) noexcept {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void append_char(std::string& out, gunichar c) {
  char buffer[8];
  out.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(c, buffer)));
}

}  // namespace

// GLib's whole-string mappings pick Turkish or Lithuanian rules from the process locale, so the
// lower-casing is done here character by character from GLib's locale-free tables, with the two
// untailored special cases of the full mapping (U+0130 and the final sigma).
std::string unicode_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  const std::string valid = is_valid_utf8(s) ? std::string(s) : lossy_utf8(s);
  std::string out;
  out.reserve(valid.size() + 8);
  const char* p = valid.data();
  const char* const end = p + valid.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char(p);
    p = g_utf8_next_char(p);
    if (c == 0x130) {
      out += "i\xCC\x87";  // LATIN CAPITAL LETTER I WITH DOT ABOVE: i + COMBINING DOT ABOVE
    } else if (c == 0x3A3) {
      // Sigma before a letter is medial, anywhere else final (the test GLib and ICU use).
      const bool medial = p < end && g_unichar_isalpha(g_utf8_get_char(p));
      append_char(out, medial ? 0x3C3 : 0x3C2);
    } else {
      append_char(out, g_unichar_tolower(c));
    }
  }
  return out;
}

// The tailorings of upper-casing touch only ASCII "i" and a combining dot right after it, so ASCII
// is mapped here and each run of other characters goes to GLib's full mapping (ß -> SS) alone.
std::string unicode_upper(std::string_view s) {
  const std::string valid = is_valid_utf8(s) ? std::string(s) : lossy_utf8(s);
  std::string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    std::size_t j = i;
    if (static_cast<unsigned char>(valid[i]) < 0x80) {
      while (j < valid.size() && static_cast<unsigned char>(valid[j]) < 0x80) {
        const char c = valid[j++];
        out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
      }
    } else {
      while (j < valid.size() && static_cast<unsigned char>(valid[j]) >= 0x80) ++j;
      std::unique_ptr<gchar, decltype(&g_free)> upper(
          g_utf8_strup(valid.data() + i, static_cast<gssize>(j - i)), &g_free);
      out += upper ? std::string_view(upper.get()) : std::string_view(valid).substr(i, j - i);
    }
    i = j;
  }
  return out;
}

std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t maximal = 1;
    const std::size_t len = sequence_length(s, begin, maximal);
    if (len == 0 || !is_white_space(decode(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t maximal = 1;
    const std::size_t len = sequence_length(s, start, maximal);
    if (len != end - start || !is_white_space(decode(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> runs;
  std::size_t i = 0;
  std::size_t run_start = 0;
  while (i < s.size()) {
    std::size_t maximal = 1;
    const std::size_t len = sequence_length(s, i, maximal);
    const std::size_t step = len == 0 ? maximal : len;
    if (len != 0 && is_white_space(decode(s, i, len))) {
      if (i > run_start) runs.push_back(s.substr(run_start, i - run_start));
      run_start = i + step;
    }
    i += step;
  }
  if (s.size() > run_start) runs.push_back(s.substr(run_start));
  return runs;
}

std::optional<std::string_view> file_name(std::string_view path) noexcept {
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // "." components do not name anything: "a/." is "a".
    if (name == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      continue;
    }
    if (name.empty() || name == "..") return std::nullopt;
    return name;
  }
}

std::optional<std::string_view> extension(std::string_view path) noexcept {
  const auto name = file_name(path);
  if (!name || *name == ".." || *name == ".") return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

}  // namespace korvanel::text
