// A strict JSON reader with the error texts the front end and peers see.
//
// `parse` reads one JSON text into a Value that keeps numbers in their exact kind (unsigned,
// negative or floating point) and every object member in text order, duplicates included, and
// remembers where each value and key ended so that errors found while reading a record can name
// the place ("... at line 1 column 14"). A byte-order mark is not white space, text after the value
// is refused, nesting is limited to 128 levels.
//
// TextRecordReader reads one record straight from a text that may be large: unknown keys are
// checked and skipped without being built, and a field's value is built only as far as its reader
// needs (a list of strings is read item by item).
//
// The read_* functions turn Values into typed data and throw json::Error with texts such as
// "invalid type: integer `-1`, expected a string", "invalid value: integer `-1`, expected u32",
// "missing field `theme`", "duplicate field `theme`" and
// "unknown variant `x`, expected one of `a`, `b`". A Value built from an in-memory Json has no
// positions, and its errors carry none.
//
// All functions are thread-safe; Values are plain data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace korvanel::json {

// A place in the text: 1-based line, and the column of the last byte read on it. Line 0 means
// "no position" (values built from in-memory JSON).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
};

// The reader's error: `message` without the position, what() with " at line L column C" appended
// when the position is known.
class Error : public korvanel::Error {
 public:
  Error(std::string message, Position at,
        std::source_location where = std::source_location::current());
  const std::string& message() const { return message_; }
  Position position() const { return position_; }

 private:
  std::string message_;
  Position position_;
};

struct Value;
struct Member;

namespace detail {
class Parser;
}

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;  // Kind::UInt: a non-negative integer
  std::int64_t sint = 0;   // Kind::Int: a negative integer
  double real = 0;         // Kind::Float: a fraction, an exponent, or an integer out of range
  std::string string;      // Kind::String (valid UTF-8)
  std::vector<Value> items;     // Kind::Array
  std::vector<Member> members;  // Kind::Object, in text order, duplicates kept
  Position end;                 // the value's last byte

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
};

struct Member {
  std::string key;
  Position key_end;  // the key's closing quote
  Value value;
};

// Parses one JSON text. Throws Error with the syntax error's text and position.
Value parse(std::string_view text);

// The same for an already parsed value (no positions). Later duplicates of a key cannot exist.
Value from_json(const Json& json);

// Back to nlohmann form; for duplicate keys the last one wins.
Json to_json(const Value& value);

// How a value is named in error texts: "null", "boolean `true`", "integer `-1`",
// "floating point `2.0`", "string \"a\\\"b\"", "sequence", "map".
std::string describe(const Value& value);

// Error builders; `at` is where the offending value or key ended.
Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error missing_field(std::string_view field, Position at);
Error duplicate_field(std::string_view field, Position at);
Error unknown_variant(const Value& found, std::span<const std::string_view> variants);

// Typed reads: each throws Error (invalid type or value) unless the value has exactly that type.
bool read_bool(const Value& v);                       // expected "a boolean"
std::string read_string(const Value& v);              // expected "a string"
std::uint32_t read_u32(const Value& v);               // expected "u32"
std::uint64_t read_u64(const Value& v);               // expected "u64"
std::int64_t read_i64(const Value& v);                // expected "i64"
std::vector<std::string> read_string_list(const Value& v);  // "a sequence", items "a string"

// One of `variants`, given as a string. Anything else: invalid type, expected `expected`.
std::size_t read_variant(const Value& v, std::span<const std::string_view> variants,
                         std::string_view expected = "string or map");

// Reads a record (a struct) field by field, the way the reader's texts expect:
//
//   static constexpr std::string_view kFields[] = {"path", "hash"};
//   json::RecordReader record(value, "struct Thing", kFields);
//   record.read([&](std::size_t field, const json::Value& v) { ... read_string(v) ... });
//   record.require({{0, 1}});
//
// For an object, the callback runs for every member whose key is one of `fields` (compared
// exactly), in text order; other keys are skipped; a field given twice throws
// "duplicate field `x`". When `allow_array`, a JSON array holding the fields in order is read as
// well (more elements than fields: "invalid length N, expected fewer elements in array"). Anything
// else throws invalid type, expected `expecting`.
class RecordReader {
 public:
  RecordReader(const Value& record, std::string_view expecting,
               std::span<const std::string_view> fields, bool allow_array = true);

  void read(const std::function<void(std::size_t field, const Value& value)>& visit);

  // Whether field `index` was given.
  bool has(std::size_t index) const { return seen_.at(index); }

  // Throws for the first field of `required` (indexes, tested in the order given) that was not
  // given: "missing field `x`" at the end of an object, "invalid length N, expected <expecting>
  // with M elements" for an array.
  void require(std::span<const std::size_t> required) const;

 private:
  const Value& record_;
  std::string_view expecting_;
  std::span<const std::string_view> fields_;
  std::vector<bool> seen_;
};

// The value of one record field as a record reader hands it over: a Value of a tree, or the
// field's place in a text still being read. Read it once, one way: value() or read_string_list().
class FieldValue {
 public:
  explicit FieldValue(const Value& value) : tree_(&value) {}
  FieldValue(const FieldValue&) = delete;
  FieldValue& operator=(const FieldValue&) = delete;

  // The value as a tree (built from the text on first use).
  const Value& value();

  // read_string_list of the value; from a text, the strings are read one at a time without a
  // tree of the list.
  std::vector<std::string> read_string_list();

 private:
  friend class TextRecordReader;
  FieldValue(detail::Parser& parser, int depth) : parser_(&parser), depth_(depth) {}
  // Moves the text past the value when the callback did not read it.
  void finish();

  const Value* tree_ = nullptr;
  detail::Parser* parser_ = nullptr;
  int depth_ = 0;
  bool consumed_ = false;
  Value built_;
};

// RecordReader for a whole JSON text, with parse's rules and the same errors: the object's members
// are read from the text one at a time, keys that are not fields are skipped without being built,
// and when reading fails the whole text is checked, so that a syntax error anywhere comes before
// an error of the record, as with parse. A text whose value is not an object is parsed and read by
// RecordReader. `text` must outlive the reader.
class TextRecordReader {
 public:
  // For a text that is not an object: throws parse's Error, or RecordReader's invalid type.
  TextRecordReader(std::string_view text, std::string_view expecting,
                   std::span<const std::string_view> fields, bool allow_array = true);
  TextRecordReader(const TextRecordReader&) = delete;
  TextRecordReader& operator=(const TextRecordReader&) = delete;

  // As RecordReader::read, with parse's errors for a text that is not one JSON value; call it once.
  void read(const std::function<void(std::size_t field, FieldValue& value)>& visit);
  bool has(std::size_t index) const;
  void require(std::span<const std::size_t> required) const;

 private:
  std::string_view text_;
  std::span<const std::string_view> fields_;
  std::optional<Value> tree_;  // a text that is not an object
  std::optional<RecordReader> tree_reader_;
  std::vector<bool> seen_;
  Position end_;  // the object's closing brace, once read
};

}  // namespace korvanel::json
