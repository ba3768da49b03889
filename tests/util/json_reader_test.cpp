/*
 * Pins down the JSON reader's results together with the exact text and place of its errors. Small
 * helpers turn a thrown Error into its text, so that a refused input is checked by one string
 * comparison. Typed reads and RecordReader work on the tree that parse builds, while
 * TextRecordReader takes a record straight from the text. Both ways feed the same read_list_field,
 * and one test demands that they agree on each of its cases, errors included.
 */
#include "util/json_reader.h"

#include <gtest/gtest.h>

#include <array>

namespace korvanel::json {
namespace {

std::string parse_error(std::string_view text) {
  try {
    parse(text);
  } catch (const Error& e) {
    return e.what();
  }
  // Matches no expected error, so an input that is wrongly accepted fails the comparison.
  return "(parsed)";
}

struct ErrorCase {
  std::string_view text;
  std::string_view error;
};

TEST(JsonParse, SyntaxErrorsNameThePlace) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a BOM is not white space
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, DeepNestingIsRefusedNotOverflowed) {
  const std::string deep(100'000, '[');
  // 128 levels are allowed, so the 129th bracket is refused and the rest of the 100,000 is never
  // entered.
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  // Exactly at the limit, to catch a bound that is off by one.
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_NO_THROW(parse(ok));
}

TEST(JsonParse, KeepsNumberKindsAndMembersInOrder) {
  const Value v = parse(R"({"b": 18446744073709551615, "a": -9223372036854775808,
                            "c": 1.0, "d": 18446744073709551616, "a": "\u00e9\ud83d\ude00"})");
  // Five, not four: both members named "a" are kept.
  ASSERT_EQ(v.members.size(), 5u);
  // The largest unsigned 64-bit number still keeps its exact value; d, one higher, no longer fits
  // and becomes a Float below.
  EXPECT_EQ(v.members[0].value.kind, Value::Kind::UInt);
  EXPECT_EQ(v.members[0].value.uint, 18446744073709551615u);
  EXPECT_EQ(v.members[1].value.kind, Value::Kind::Int);
  EXPECT_EQ(v.members[1].value.sint, INT64_MIN);
  // A fraction makes a Float even when the value is whole.
  EXPECT_EQ(v.members[2].value.kind, Value::Kind::Float);
  EXPECT_EQ(v.members[3].value.kind, Value::Kind::Float);
  EXPECT_EQ(v.members[4].key, "a");
  EXPECT_EQ(v.members[4].value.string, "\xC3\xA9\xF0\x9F\x98\x80");
  // The minus sign alone does not make an Int.
  EXPECT_EQ(parse("-0").kind, Value::Kind::UInt);
}

struct DescribeCase {
  std::string_view text;
  std::string_view description;
};

TEST(JsonDescribe, NamesValuesAsErrorTextsShowThem) {
  // Floats show a fraction even when whole, so 1e3 reads `1000.0`. Strings are escaped again,
  // while lists and objects are named without their content.
  const DescribeCase cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"-1", "integer `-1`"},
      {"42", "integer `42`"},
      {"2.0", "floating point `2.0`"},
      {"2.5", "floating point `2.5`"},
      {"1e3", "floating point `1000.0`"},
      {"0.1", "floating point `0.1`"},
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(parse(c.text)), c.description) << c.text;
}

// Drops what the read returns; only its error matters here, and "(read)" means there was none.
std::string read_error(const std::function<void()>& read) {
  try {
    read();
  } catch (const Error& e) {
    return e.what();
  }
  return "(read)";
}

// The read's result, or its error's text.
std::string read_error_or(const std::function<std::string()>& read) {
  try {
    return read();
  } catch (const Error& e) {
    return e.what();
  }
}

TEST(JsonTypedReads, ExactTypesAndRanges) {
  EXPECT_EQ(read_u32(parse("4294967295")), 4294967295u);
  EXPECT_EQ(read_i64(parse("-9223372036854775808")), INT64_MIN);
  // A whole number out of range is an invalid value, while another kind is an invalid type, even
  // 1.0 where 1 would do. The column is where the value ends: 2 for "-1", 10 for the ten digits
  // below.
  EXPECT_EQ(read_error([] { read_u32(parse("-1")); }),
            "invalid value: integer `-1`, expected u32 at line 1 column 2");
  EXPECT_EQ(read_error([] { read_u32(parse("4294967296")); }),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(read_error([] { read_u32(parse("1.0")); }),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 3");
  EXPECT_EQ(read_error([] { read_i64(parse("9223372036854775808")); }),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(read_error([] { read_string(parse("null")); }),
            "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(read_error([] { read_bool(parse("\"true\"")); }),
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
  // The error names the element, not the list: the 1 is the seventh character.
  EXPECT_EQ(read_error([] { read_string_list(parse("[\"a\", 1]")); }),
            "invalid type: integer `1`, expected a string at line 1 column 7");
  EXPECT_EQ(read_error([] { read_string_list(parse("\"a\"")); }),
            "invalid type: string \"a\", expected a sequence at line 1 column 3");
}

TEST(JsonTypedReads, VariantsAreExact) {
  constexpr std::array<std::string_view, 2> kVariants = {"off", "by_severity"};
  // The result is the index into kVariants.
  EXPECT_EQ(read_variant(parse("\"by_severity\""), kVariants), 1u);
  EXPECT_EQ(read_error([&] { read_variant(parse("\"BySeverity\""), kVariants); }),
            "unknown variant `BySeverity`, expected one of `off`, `by_severity` at line 1 column 12");
  // A value made by from_json has no place in a text, so the error ends without a line and column.
  EXPECT_EQ(read_error([&] { read_variant(from_json(Json(3)), kVariants); }),
            "invalid type: integer `3`, expected string or map");
}

constexpr std::array<std::string_view, 2> kFields = {"url", "source"};
// Indexes into kFields, as RecordReader::require takes them.
constexpr std::array<std::size_t, 2> kBoth = {0, 1};

// Writes each field as index=value in the order the reader hands them over, so the result shows
// that order too. The check for missing fields comes after the read, when it is known which ones
// were seen.
std::string read_pair(const Value& v) {
  std::string out;
  RecordReader record(v, "struct Req", kFields);
  record.read([&](std::size_t field, const Value& item) {
    out += std::to_string(field) + "=" + read_string(item) + ";";
  });
  record.require(kBoth);
  return out;
}

TEST(JsonRecords, ReadsObjectsAndArraysByField) {
  // Members arrive in the order of the text, so source (1) comes before url (0), and the unknown
  // "extra" is skipped with all it holds.
  EXPECT_EQ(read_pair(parse(R"({"source":"s","extra":[1,{}],"url":"u"})")), "1=s;0=u;");
  // In an array the position alone decides the field.
  EXPECT_EQ(read_pair(parse(R"(["u","s"])")), "0=u;1=s;");
  EXPECT_EQ(read_pair(from_json(Json::parse(R"({"url":"u","source":"s"})"))), "0=u;1=s;");
}

TEST(JsonRecords, RefusesDuplicatesMissingFieldsAndOtherTypes) {
  // A duplicate is reported at the end of the second key, column 16 here, before its value. When
  // several fields are missing, the first required one is named: url for "{}".
  const ErrorCase cases[] = {
      {R"({"url":"a","url":"b","source":"s"})",
       "duplicate field `url` at line 1 column 16"},
      {R"({"url":"a"})", "missing field `source` at line 1 column 11"},
      {"{}", "missing field `url` at line 1 column 2"},
      {R"(["u"])", "invalid length 1, expected struct Req with 2 elements at line 1 column 5"},
      {R"(["u","s","x"])", "invalid length 3, expected fewer elements in array at line 1 column 13"},
      {"null", "invalid type: null, expected struct Req at line 1 column 4"},
      {R"({"url":1,"source":"s"})", "invalid type: integer `1`, expected a string at line 1 column 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error([&] { read_pair(parse(c.text)); }), c.error) << c.text;
  }
  EXPECT_EQ(read_error([] { read_pair(from_json(Json::parse("{}"))); }), "missing field `url`");
}

// One record read both ways: from parse's tree by RecordReader, and straight from the text.
constexpr std::array<std::string_view, 3> kListFields = {"name", "paths", "count"};
// Only the name is required, so records without paths or count are read without error.
constexpr std::array<std::size_t, 1> kName = {0};

// Shared by both readers, so a difference in the output can only come from how they hand over
// fields. The list goes through read_string_list and the single values through value(), which
// covers both ways of taking a field.
void read_list_field(std::string& out, std::size_t field, FieldValue& v) {
  switch (field) {
    case 0: out += "name=" + read_string(v.value()) + ";"; break;
    case 1:
      for (const std::string& path : v.read_string_list()) out += "path=" + path + ";";
      break;
    default: out += "count=" + std::to_string(read_u32(v.value())) + ";"; break;
  }
}

std::string read_from_tree(std::string_view text) {
  // An error leaves the lambda and takes the place of the result, so fields read before it do not
  // show.
  return read_error_or([&] {
    // The whole text is parsed before any field is read, so a syntax error anywhere wins over an
    // error of the record.
    const Value value = parse(text);
    RecordReader record(value, "struct List", kListFields);
    std::string out;
    record.read([&](std::size_t field, const Value& v) {
      // Wraps the tree's value in the type that TextRecordReader hands out, so that
      // read_list_field can serve both.
      FieldValue in_tree(v);
      read_list_field(out, field, in_tree);
    });
    record.require(kName);
    return out;
  });
}

std::string read_from_text(std::string_view text) {
  return read_error_or([&] {
    TextRecordReader record(text, "struct List", kListFields);
    std::string out;
    record.read([&](std::size_t field, FieldValue& v) { read_list_field(out, field, v); });
    record.require(kName);
    return out;
  });
}

TEST(JsonTextRecords, ReadLikeTheTreeWithTheSameErrorsInTheSameOrder) {
  // The 200 brackets pass the limit of 128 inside a field the record does not know, so skipping a
  // value must keep the limit too.
  const std::string too_deep = R"({"name":"n","x":)" + std::string(200, '[');
  const std::string_view cases[] = {
      R"({"name":"n","paths":["/a","/b\u00e9\n"],"count":3})",
      R"({"skip":{"a":[1,2.5e3,true,null,{"b":"\\"}]},"name":"n","paths":[]})",
      R"({"count":1,"name":"n"})",
      R"(["n",["/a"],2])",
      // Errors of the record.
      R"({"paths":["/a"]})",
      R"({"name":"n","name":"m"})",
      R"({"name":"n","na\u006de":"m"})",
      R"({"name":"n","paths":["/a",7,"/c"]})",
      R"({"name":"n","paths":["/a",{"x":[1]}]})",
      R"({"name":"n","paths":"/a"})",
      R"({"name":"n",
          "paths": null})",
      R"({"name":"n","count":-1})",
      R"(["n",["/a"],2,4])",
      R"(["n"])",
      "42",
      R"("text")",
      // Syntax errors come first, even after an error of the record.
      R"({"name":5,"skip":[1 2]})",
      R"({"name":"n","paths":[1],"skip":tru})",
      R"({"name":"n","skip":"\xFF"})",
      R"({"name":"n"} x)",
      "\xEF\xBB\xBF{\"name\":\"n\"}",
      too_deep,
      R"({"name":"n","paths":["/a",]})",
      "",
  };
  for (const std::string_view text : cases) {
    // Comparing the two readers alone would also pass if both were wrong in the same way, hence
    // the fixed texts below.
    EXPECT_EQ(read_from_text(text), read_from_tree(text)) << text;
  }
  // The cases above do reach both outcomes.
  EXPECT_EQ(read_from_text(cases[0]), "name=n;path=/a;path=/b\xC3\xA9\n;count=3;");
  // The 7 itself is column 27; the "/a" read before it leaves no trace in the result.
  EXPECT_EQ(read_from_text(cases[7]),
            "invalid type: integer `7`, expected a string at line 1 column 27");
  // The 5 is the wrong type for the name and stands earlier, at column 9, yet the syntax error at
  // column 21 is the one reported.
  EXPECT_EQ(read_from_text(cases[16]), "expected `,` or `]` at line 1 column 21");
}

TEST(JsonRoundTrip, ToJsonKeepsKindsAndOrder) {
  const Json j = to_json(parse(R"({"z":1,"a":-2,"m":2.5,"s":"x","l":[true,null]})"));
  // z stays ahead of a, so keys are not sorted, and 1 does not turn into 1.0.
  EXPECT_EQ(json::dump_compact(j), R"({"z":1,"a":-2,"m":2.5,"s":"x","l":[true,null]})");
}

}  // namespace
}  // namespace korvanel::json
