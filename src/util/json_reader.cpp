/*
 * Reads JSON text by recursive descent and turns it into typed values, with errors that carry a
 * line and column. parse builds a Value tree, and the read_ functions check a Value's kind and
 * range and place their errors at its last byte. RecordReader matches a tree's members to a list
 * of field names. TextRecordReader does the same for an object straight from the text, building
 * just what its visitor asks for. In both, read must run before require, which looks at the flags
 * that read sets.
 */
#include "util/json_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "util/text.h"

namespace korvanel::json {
namespace {

// Each nested array or object costs several stack frames, so the depth is bounded: 128 open
// containers are accepted, the 129th is refused.
constexpr int kMaxDepth = 128;

std::string with_position(const std::string& message, Position at) {
  if (!at.known()) return message;
  return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

}  // namespace

namespace detail {

// Recursive-descent reader over the bytes. Lines only change in white space (strings may not hold
// raw control characters), so the line start is tracked there. Every value can be built or only
// checked; both go through the same grammar code, so a checked text fails exactly where parse
// would.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Value parse_document() {
    Value value = parse_value(0);
    finish_document();
    return value;
  }

  void check_document() {
    skip_value(0);
    finish_document();
  }

  // Refuses anything but white space after the value just read.
  void finish_document() {
    skip_white_space();
    if (pos_ < text_.size()) fail_here("trailing characters");
  }

  // The first byte of the next value, or '\0' at the end of the text.
  char peek() {
    // Consumes the white space but not the byte itself. A zero byte in the text looks the same as
    // the end, so callers compare the result with an opening character instead of testing for
    // '\0'.
    skip_white_space();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  Value parse_value(int depth) {
    skip_white_space();
    if (pos_ >= text_.size()) fail_eof("a value");
    const char c = text_[pos_];
    switch (c) {
      case 'n':
        return parse_literal("null", Value{});
      case 't': {
        Value v;
        v.kind = Value::Kind::Bool;
        v.boolean = true;
        return parse_literal("true", std::move(v));
      }
      case 'f': {
        Value v;
        v.kind = Value::Kind::Bool;
        return parse_literal("false", std::move(v));
      }
      case '"': {
        Value v;
        v.kind = Value::Kind::String;
        read_string(&v.string);
        // read_string has stepped past the closing quote, so the last byte of the value is one
        // back.
        v.end = at(pos_ - 1);
        return v;
      }
      case '[': {
        Value v;
        v.kind = Value::Kind::Array;
        v.end = read_array(depth + 1, [&] { v.items.push_back(parse_value(depth + 1)); });
        return v;
      }
      case '{': {
        Value v;
        v.kind = Value::Kind::Object;
        std::string key;
        v.end = read_object(depth + 1, key, [&](Position key_end) {
          // Braced initialisers run left to right, so the key is moved out before its value is
          // read. A repeated key gives a second member; RecordReader is what refuses it for the
          // fields it knows.
          Member member{std::move(key), key_end, parse_value(depth + 1)};
          v.members.push_back(std::move(member));
          // A moved-from string has unspecified contents, and read_string appends to what is
          // there.
          key.clear();
        });
        return v;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        fail_here("expected value");
    }
  }

  // parse_value without building anything: the same checks and errors, no allocation.
  void skip_value(int depth) {
    skip_white_space();
    if (pos_ >= text_.size()) fail_eof("a value");
    switch (text_[pos_]) {
      case '"':
        read_string(nullptr);
        return;
      case '[':
        read_array(depth + 1, [&] { skip_value(depth + 1); });
        return;
      case '{': {
        std::string key;  // keys are only checked; this stays empty
        read_object(depth + 1, key, [&](Position) { skip_value(depth + 1); }, false);
        return;
      }
      default:
        (void)parse_value(depth);  // a scalar: nothing to allocate
    }
  }

  // Reads a string starting at its opening quote into *out (when given); leaves pos_ after the
  // closing quote.
  void read_string(std::string* out) {
    ++pos_;
    std::size_t run_start = pos_;  // start of the raw bytes not yet copied
    unsigned char run_bits = 0;    // every byte of the run OR-ed: ASCII runs need no UTF-8 check
    const auto flush = [&] {
      const std::string_view raw = text_.substr(run_start, pos_ - run_start);
      // The run ends at a quote, a backslash or a control character. These are ASCII bytes that
      // cannot occur inside a multi-byte sequence, so checking run by run never splits a valid
      // character.
      if ((run_bits & 0x80) != 0 && !text::is_valid_utf8(raw)) {
        fail_at("invalid unicode code point", at(pos_ - 1));
      }
      if (out != nullptr) out->append(raw);
    };
    const auto put = [&](char c) {
      if (out != nullptr) *out += c;
    };
    while (true) {
      while (pos_ < text_.size()) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters in the comparison below.
        const auto byte = static_cast<unsigned char>(text_[pos_]);
        if (byte == '"' || byte == '\\' || byte < 0x20) break;
        run_bits |= byte;
        ++pos_;
      }
      if (pos_ >= text_.size()) fail_eof("a string");
      const char c = text_[pos_];
      if (c == '"') {
        flush();
        ++pos_;
        return;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      flush();  // at a backslash
      ++pos_;
      if (pos_ >= text_.size()) fail_eof("a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': put('"'); break;
        case '\\': put('\\'); break;
        case '/': put('/'); break;
        case 'b': put('\b'); break;
        case 'f': put('\f'); break;
        case 'n': put('\n'); break;
        case 'r': put('\r'); break;
        case 't': put('\t'); break;
        case 'u': {
          unsigned code = parse_hex4();
          // A low surrogate counts only as the second half of a pair, which the code below reads
          // together with its first half.
          if (code >= 0xDC00 && code <= 0xDFFF) fail_at("lone leading surrogate in hex escape", at(pos_ - 1));
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              fail_at("lone leading surrogate in hex escape", at(pos_ - 1));
            }
            pos_ += 2;
            const unsigned low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail_at("lone leading surrogate in hex escape", at(pos_ - 1));
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out != nullptr) text::append_utf8(*out, static_cast<char32_t>(code));
          break;
        }
        default:
          fail_at("invalid escape", at(pos_ - 1));
      }
      // The next run starts after the escape, with its bits cleared so that an ASCII run following
      // a non-ASCII one skips the UTF-8 check.
      run_start = pos_;
      run_bits = 0;
    }
  }

  // Reads an array starting at its '['; `item` reads each element. Returns the ']' position.
  template <typename ReadItem>
  Position read_array(int depth, ReadItem&& item) {
    // The position is taken on the closing bracket, then pos_ steps past it. An empty array
    // returns here without calling `item`.
    if (open_is_closed(depth, ']')) return at(pos_++);
    do {
      item();
    } while (!next_is_close(']', "a list", "expected `,` or `]`"));
    return at(pos_++);
  }

  // Reads an object starting at its '{'. Each key goes into `key` (when `keep_keys`), then
  // `member(key_end)` reads the value after the ':'. Returns the '}' position.
  template <typename ReadMember>
  Position read_object(int depth, std::string& key, ReadMember&& member, bool keep_keys = true) {
    if (open_is_closed(depth, '}')) return at(pos_++);
    do {
      skip_white_space();
      if (pos_ >= text_.size()) fail_eof("an object");
      if (text_[pos_] != '"') fail_here("key must be a string");
      // The key is appended, so `member` has to leave `key` empty before the next one is read.
      read_string(keep_keys ? &key : nullptr);
      const Position key_end = at(pos_ - 1);
      skip_white_space();
      if (pos_ >= text_.size()) fail_eof("an object");
      if (text_[pos_] != ':') fail_here("expected `:`");
      ++pos_;
      member(key_end);
    } while (!next_is_close('}', "an object", "expected `,` or `}`"));
    return at(pos_++);
  }

 private:
  // The position of the byte at `offset` (1-based column).
  Position at(std::size_t offset) const {
    // Columns count bytes, not characters, so a two-byte letter moves the column by two. The
    // offset must lie on the current line, since the starts of earlier lines are not kept.
    return {line_, static_cast<std::uint32_t>(offset - line_start_ + 1)};
  }
  // The position after the last byte read, used for errors at the end of the text.
  Position at_end() const {
    // For "[1" pos_ is 2, which gives column 2, the last byte. Right after a newline the column is
    // 0.
    return {line_, static_cast<std::uint32_t>(pos_ - line_start_)};
  }

  [[noreturn]] void fail_at(std::string message, Position where) const {
    throw Error(std::move(message), where);
  }
  // Errors on the byte at pos_, or at the end when there is none.
  [[noreturn]] void fail_here(std::string message) const {
    fail_at(std::move(message), pos_ < text_.size() ? at(pos_) : at_end());
  }
  [[noreturn]] void fail_eof(std::string_view what) const {
    fail_at(fmt::format("EOF while parsing {}", what), at_end());
  }

  // Steps into an array or object at its opening byte; whether it closes right away (pos_ then
  // stands on `close`).
  bool open_is_closed(int depth, char close) {
    // Tested before stepping in, so the error points at the bracket that goes too deep.
    if (depth > kMaxDepth) fail_here("recursion limit exceeded");
    ++pos_;
    skip_white_space();
    // The end of the text counts as not closed; the read of the first element or key then raises
    // the EOF error.
    return pos_ < text_.size() && text_[pos_] == close;
  }

  // After an element or member: true on `close` (pos_ stands on it), false past a comma.
  bool next_is_close(char close, std::string_view container, std::string_view expected) {
    skip_white_space();
    if (pos_ >= text_.size()) fail_eof(container);
    if (text_[pos_] == close) return true;
    if (text_[pos_] != ',') fail_here(std::string(expected));
    ++pos_;
    skip_white_space();
    // The closing byte is looked for here so that "[1,]" is called a trailing comma and not a
    // missing value. If the text ends after the comma, the next read reports it.
    if (pos_ < text_.size() && text_[pos_] == close) fail_here("trailing comma");
    return false;
  }

  void skip_white_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        // line_ and line_start_ change together, or the columns after a line break would be wrong.
        // A lone '\r' starts no new line.
        line_start_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  Value parse_literal(std::string_view word, Value value) {
    // Compares letter by letter, so "nul" is an EOF error and "nulx" fails on the x. "nullx" reads
    // as null, and the x is refused by whatever looks for the next byte.
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (pos_ >= text_.size()) fail_eof("a value");
      if (text_[pos_] != word[k]) fail_here("expected ident");
      ++pos_;
    }
    value.end = at(pos_ - 1);
    return value;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Value parse_number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size()) fail_eof("a value");
    if (!is_digit(text_[pos_])) fail_here("invalid number");

    bool integer_overflow = false;
    std::uint64_t magnitude = 0;
    if (text_[pos_] == '0') {
      ++pos_;
      // A leading zero stands alone: "0" and "0.5" pass, "01" does not.
      if (pos_ < text_.size() && is_digit(text_[pos_])) fail_here("invalid number");
    } else {
      while (pos_ < text_.size() && is_digit(text_[pos_])) {
        const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
        // Tests before multiplying, so the sum cannot wrap. With magnitude 1844674407370955161 a
        // digit 5 still fits and gives the largest 64-bit value, while a 6 lowers the limit to
        // ...160 and sets the flag. From then on the digits are just stepped over, and the flag
        // keeps a later small digit from being added.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          integer_overflow = true;
        } else if (!integer_overflow) {
          magnitude = magnitude * 10 + digit;
        }
        ++pos_;
      }
    }

    // An integer too large for 64 bits is read again from its text as a double, at the cost of its
    // low digits.
    bool is_float = integer_overflow;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= text_.size()) fail_eof("a value");
      if (!is_digit(text_[pos_])) fail_here("invalid number");
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (pos_ >= text_.size()) fail_eof("a value");
      if (!is_digit(text_[pos_])) fail_here("invalid number");
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }

    Value v;
    v.end = at(pos_ - 1);
    if (!is_float && !negative) {
      v.kind = Value::Kind::UInt;
      v.uint = magnitude;
      return v;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // A negative integer below -2^63 falls through to the double as well.
    if (!is_float && magnitude <= kMinMagnitude) {
      // "-0" gets the kind UInt, so the kind Int stands for numbers below zero. from_json keeps
      // the same rule and read_integer relies on it.
      v.kind = magnitude == 0 ? Value::Kind::UInt : Value::Kind::Int;
      // 2^63 has no positive int64 counterpart, so the minimum is named directly instead of being
      // negated.
      v.sint = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
      return v;
    }
    double real = 0;
    const char* first = text_.data() + start;
    // from_chars ignores the locale, so the decimal point is a dot whatever the process has set.
    const auto [ptr, ec] = std::from_chars(first, text_.data() + pos_, real);
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone when out of range; strtod tells overflow (infinite)
      // from underflow (zero, which is what such a number reads as).
      const std::string token(first, text_.data() + pos_);
      // strtod needs a terminated string, which a slice of the text is not. "1e400" comes back
      // infinite and is refused; "-1e-400" reads as -0.0.
      if (!std::isfinite(std::strtod(token.c_str(), nullptr))) {
        fail_at("number out of range", at(start));
      }
      real = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != text_.data() + pos_ || !std::isfinite(real)) {
      fail_at("number out of range", at(start));
    }
    v.kind = Value::Kind::Float;
    v.real = real;
    return v;
  }

  // Reads four hex digits of either case and leaves pos_ after them: "00e9" gives 0xE9. The result
  // is at most 0xFFFF, so surrogates are left to the caller.
  unsigned parse_hex4() {
    unsigned code = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) fail_eof("a string");
      const char c = text_[pos_];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail_here("invalid escape");
      }
      code = code * 16 + digit;
      ++pos_;
    }
    return code;
  }

  std::string_view text_;
  // Offset of the next unread byte; it moves forward only.
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  // Offset of the first byte of line_, from which columns are counted.
  std::size_t line_start_ = 0;
};

}  // namespace detail

namespace {

// A double as the reader's texts show it: plain decimal, shortest digits that read back, and
// ".0" when it would otherwise look like an integer.
std::string format_float(double d) {
  // The parser refuses such numbers, but a tree made by from_json can hold them.
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  // Fixed notation gets long: the largest double has 309 digits before the point and the smallest
  // reaches 324 places after it. 400 bytes hold both.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
  std::string out(buffer, result.ptr);
  // 3.0 comes out of to_chars as "3" and is shown as "3.0", so a message tells it from the integer
  // 3.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// The base class is initialised first, so the full text is composed before the message is moved
// into message_.
Error::Error(std::string message, Position at, std::source_location where)
    : korvanel::Error(with_position(message, at), where),
      message_(std::move(message)),
      position_(at) {}

Value parse(std::string_view text) { return detail::Parser(text).parse_document(); }

// Copies a nlohmann value into the reader's own tree, giving a number the kind it would have if
// parsed from text. There is no text behind it, so the positions keep their defaults.
Value from_json(const Json& json) {
  Value v;
  switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
    case Json::value_t::boolean:
      v.kind = Value::Kind::Bool;
      v.boolean = json.get<bool>();
      break;
    case Json::value_t::number_unsigned:
      v.kind = Value::Kind::UInt;
      v.uint = json.get<std::uint64_t>();
      break;
    case Json::value_t::number_integer: {
      const auto i = json.get<std::int64_t>();
      if (i < 0) {
        v.kind = Value::Kind::Int;
        v.sint = i;
      } else {
        // A signed 5 becomes UInt 5, as the parser would make it.
        v.kind = Value::Kind::UInt;
        v.uint = static_cast<std::uint64_t>(i);
      }
      break;
    }
    case Json::value_t::number_float:
      v.kind = Value::Kind::Float;
      v.real = json.get<double>();
      break;
    case Json::value_t::string:
      v.kind = Value::Kind::String;
      v.string = json.get_ref<const std::string&>();
      break;
    case Json::value_t::array:
    case Json::value_t::binary:
      v.kind = Value::Kind::Array;
      // Binary data has no elements to convert and gives an empty array.
      if (json.is_array()) {
        for (const auto& item : json) v.items.push_back(from_json(item));
      }
      break;
    case Json::value_t::object:
      v.kind = Value::Kind::Object;
      for (const auto& [key, item] : json.items()) {
        v.members.push_back(Member{key, {}, from_json(item)});
      }
      break;
  }
  return v;
}

Json to_json(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return value.boolean;
    case Value::Kind::UInt: return value.uint;
    case Value::Kind::Int: return value.sint;
    case Value::Kind::Float: return value.real;
    case Value::Kind::String: return value.string;
    case Value::Kind::Array: {
      Json out = Json::array();
      for (const auto& item : value.items) out.push_back(to_json(item));
      return out;
    }
    case Value::Kind::Object: {
      Json out = Json::object();
      // When a key is repeated the last value wins but keeps the first one's place: a=1, b=2, a=3
      // becomes a=3, b=2.
      for (const auto& m : value.members) out[m.key] = to_json(m.value);
      return out;
    }
  }
  return nullptr;
}

// Names a value for the error texts. Scalars are shown with their contents, arrays and objects by
// kind alone, so a message does not carry a whole subtree.
std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", value.boolean);
    case Value::Kind::UInt: return fmt::format("integer `{}`", value.uint);
    case Value::Kind::Int: return fmt::format("integer `{}`", value.sint);
    case Value::Kind::Float: return fmt::format("floating point `{}`", format_float(value.real));
    case Value::Kind::String: return "string " + debug_string(value.string);
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "null";
}

// For a value of the wrong kind, as in: invalid type: string "x", expected u32. A number of a
// fitting kind but outside the range goes to invalid_value instead.
Error invalid_type(const Value& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected), found.end);
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(found), expected), found.end);
}

Error missing_field(std::string_view field, Position at) {
  return Error(fmt::format("missing field `{}`", field), at);
}

Error duplicate_field(std::string_view field, Position at) {
  return Error(fmt::format("duplicate field `{}`", field), at);
}

// Expects a string value, since it prints found.string. For "slow" against quick and full it
// reads: unknown variant `slow`, expected one of `quick`, `full`.
Error unknown_variant(const Value& found, std::span<const std::string_view> variants) {
  std::string expected;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i]);
  }
  const std::string message =
      variants.empty() ? fmt::format("unknown variant `{}`, there are no variants", found.string)
                       : fmt::format("unknown variant `{}`, expected one of {}", found.string,
                                     expected);
  return Error(message, found.end);
}

bool read_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) throw invalid_type(v, "a boolean");
  return v.boolean;
}

std::string read_string(const Value& v) {
  if (v.kind != Value::Kind::String) throw invalid_type(v, "a string");
  return v.string;
}

namespace {

// Shared by the fixed-width readers; `name` is what the message says was expected. 4294967296 read
// as u32 is an invalid value, while 1.0 is an invalid type, because doubles are not converted even
// when they are whole.
template <typename T>
T read_integer(const Value& v, std::string_view name) {
  if (v.kind == Value::Kind::UInt) {
    // Compares in 64 bits before narrowing; after the cast an excess could no longer be seen.
    if (v.uint > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      throw invalid_value(v, name);
    }
    return static_cast<T>(v.uint);
  }
  if (v.kind == Value::Kind::Int) {
    if constexpr (std::is_unsigned_v<T>) {
      // An Int is below zero, so no unsigned type can hold it and no comparison is needed.
      throw invalid_value(v, name);
    } else {
      if (v.sint < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        throw invalid_value(v, name);
      }
      return static_cast<T>(v.sint);
    }
  }
  throw invalid_type(v, name);
}

}  // namespace

std::uint32_t read_u32(const Value& v) { return read_integer<std::uint32_t>(v, "u32"); }
std::uint64_t read_u64(const Value& v) { return read_integer<std::uint64_t>(v, "u64"); }
std::int64_t read_i64(const Value& v) { return read_integer<std::int64_t>(v, "i64"); }

std::vector<std::string> read_string_list(const Value& v) {
  if (v.kind != Value::Kind::Array) throw invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items.size());
  // A wrong element is reported at its own position, not at that of the list.
  for (const auto& item : v.items) out.push_back(read_string(item));
  return out;
}

// Returns the index of the matching name; case matters. `expected` is used just for values that
// are not strings, as an unmatched string gets the list of variants.
std::size_t read_variant(const Value& v, std::span<const std::string_view> variants,
                         std::string_view expected) {
  if (v.kind != Value::Kind::String) throw invalid_type(v, expected);
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (v.string == variants[i]) return i;
  }
  throw unknown_variant(v, variants);
}

RecordReader::RecordReader(const Value& record, std::string_view expecting,
                           std::span<const std::string_view> fields, bool allow_array)
    : record_(record), expecting_(expecting), fields_(fields), seen_(fields.size(), false) {
  // With allow_array a record may also be a plain array, whose element i is field i.
  if (!record.is_object() && !(allow_array && record.is_array())) {
    throw invalid_type(record, expecting);
  }
}

void RecordReader::read(const std::function<void(std::size_t, const Value&)>& visit) {
  if (record_.is_array()) {
    // Too many elements are refused here. Too few pass, and require decides whether the absent
    // ones matter.
    if (record_.items.size() > fields_.size()) {
      throw Error(fmt::format("invalid length {}, expected fewer elements in array",
                              record_.items.size()),
                  record_.end);
    }
    for (std::size_t i = 0; i < record_.items.size(); ++i) {
      seen_[i] = true;
      visit(i, record_.items[i]);
    }
    return;
  }
  // Visits in the order of the text, not of fields_. A key that matches no field is passed over,
  // even when repeated.
  for (const auto& member : record_.members) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (member.key != fields_[i]) continue;
      // The second occurrence is refused before the visitor sees it, though the first has already
      // been delivered. The flags are not reset, so a second read of the same object would fail
      // here too.
      if (seen_[i]) throw duplicate_field(member.key, member.key_end);
      seen_[i] = true;
      visit(i, member.value);
      break;
    }
  }
}

void RecordReader::require(std::span<const std::size_t> required) const {
  for (const std::size_t index : required) {
    if (seen_.at(index)) continue;
    if (record_.is_array()) {
      // An array has no names to report, so the message gives lengths: two elements for three
      // required fields say "invalid length 2", expected with 3 elements.
      throw Error(fmt::format("invalid length {}, expected {} with {} elements",
                              record_.items.size(), expecting_, fields_.size()),
                  record_.end);
    }
    // An absent field has no place of its own; the error points at the closing brace.
    throw missing_field(fields_[index], record_.end);
  }
}

const Value& FieldValue::value() {
  // Set from the start when the field comes from a tree, or by an earlier call that built the
  // value from the text. Repeated calls therefore return the same value.
  if (tree_ != nullptr) return *tree_;
  if (consumed_) throw std::logic_error("json::FieldValue read twice");
  // The parser moves forward only, so the value is kept in built_ for later calls.
  built_ = parser_->parse_value(depth_);
  consumed_ = true;
  tree_ = &built_;
  return built_;
}

// Reads the strings straight from the text into the result, with no Value for each one. The checks
// and messages match those of the tree version.
std::vector<std::string> FieldValue::read_string_list() {
  if (tree_ != nullptr) return json::read_string_list(*tree_);
  // The wrong value is still parsed in full, because the message describes it and needs its end
  // position.
  if (parser_->peek() != '[') throw invalid_type(value(), "a sequence");
  if (consumed_) throw std::logic_error("json::FieldValue read twice");
  consumed_ = true;
  std::vector<std::string> out;
  parser_->read_array(depth_ + 1, [&] {
    if (parser_->peek() != '"') throw invalid_type(parser_->parse_value(depth_ + 1), "a string");
    // The new element is empty, as read_string needs, and is filled in place.
    parser_->read_string(&out.emplace_back());
  });
  return out;
}

void FieldValue::finish() {
  // A visitor may ignore its field. The parser would then still stand before the value where the
  // object reader expects a comma or a brace, so the value is checked and stepped over here.
  if (tree_ == nullptr && !consumed_) parser_->skip_value(depth_);
}

TextRecordReader::TextRecordReader(std::string_view text, std::string_view expecting,
                                   std::span<const std::string_view> fields, bool allow_array)
    : text_(text), fields_(fields), seen_(fields.size(), false) {
  // Looks at the first byte alone. An object is left for read, so its syntax errors appear there;
  // anything else is parsed at once, and the tree's RecordReader accepts or refuses it.
  if (detail::Parser(text).peek() != '{') {
    tree_.emplace(parse(text));
    tree_reader_.emplace(*tree_, expecting, fields, allow_array);
  }
}

void TextRecordReader::read(const std::function<void(std::size_t, FieldValue&)>& visit) {
  if (tree_reader_) {
    tree_reader_->read([&](std::size_t field, const Value& v) {
      FieldValue value(v);
      visit(field, value);
    });
    return;
  }
  detail::Parser parser(text_);
  std::string key;
  try {
    (void)parser.peek();
    // Depth 1 is what parse gives the outermost object, so the nesting limit falls at the same
    // place on both paths. The closing brace is kept for require.
    end_ = parser.read_object(1, key, [&](Position key_end) {
      std::size_t field = 0;
      while (field < fields_.size() && key != fields_[field]) ++field;
      if (field == fields_.size()) {
        // Unknown fields are not delivered, but their syntax is still checked.
        parser.skip_value(1);
      } else {
        if (seen_[field]) throw duplicate_field(key, key_end);
        seen_[field] = true;
        FieldValue value(parser, 1);
        visit(field, value);
        value.finish();
      }
      key.clear();
    });
    parser.finish_document();
  } catch (const Error&) {
    // parse refuses a text with a syntax error before any error of the record is found, so the
    // first syntax error anywhere in the text wins over the error met on the way.
    detail::Parser(text_).check_document();
    // Reached when the text as a whole is well formed. For a duplicate field followed later by a
    // missing comma, check_document has already thrown the comma's error in place of this one.
    throw;
  }
}

bool TextRecordReader::has(std::size_t index) const {
  return tree_reader_ ? tree_reader_->has(index) : seen_.at(index);
}

void TextRecordReader::require(std::span<const std::size_t> required) const {
  if (tree_reader_) {
    tree_reader_->require(required);
    return;
  }
  for (const std::size_t index : required) {
    // Arrays took the tree path, so a missing field can be named here. end_ is set when read
    // completes.
    if (!seen_.at(index)) throw missing_field(fields_[index], end_);
  }
}

}  // namespace korvanel::json
