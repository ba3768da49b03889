// The strict JSON reader reads command arguments, cloud answers, local API bodies and the
// settings and exclusions files: any bytes must give a value or a json::Error, never a crash.
// A record read straight from the text must give exactly what the tree gives, errors included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "records/exclusions.h"
#include "records/settings.h"
#include "util/json_reader.h"

namespace {

using namespace korvanel;

constexpr std::string_view kFields[] = {"a", "b", "c"};
constexpr std::size_t kRequired[] = {0};

void visit(std::string& out, std::size_t field, json::FieldValue& v) {
  if (field == 1) {
    for (const std::string& item : v.read_string_list()) out += item + ",";
  } else {
    out += json::describe(v.value()) + ";";
  }
}

std::string outcome(const std::function<std::string()>& read) {
  try {
    return read();
  } catch (const json::Error& e) {
    return std::string("error: ") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto value = json::parse(text);
    (void)json::describe(value);
    (void)json::to_json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const json::Error&) {
  }
  const std::string from_tree = outcome([&] {
    const json::Value value = json::parse(text);
    json::RecordReader record(value, "struct R", kFields);
    std::string out;
    record.read([&](std::size_t field, const json::Value& v) {
      json::FieldValue in_tree(v);
      visit(out, field, in_tree);
    });
    record.require(kRequired);
    return out;
  });
  const std::string from_text = outcome([&] {
    json::TextRecordReader record(text, "struct R", kFields);
    std::string out;
    record.read([&](std::size_t field, json::FieldValue& v) { visit(out, field, v); });
    record.require(kRequired);
    return out;
  });
  if (from_tree != from_text) std::abort();
  (void)settings::parse_file(text);
  try {
    (void)exclusions::parse(text);
  } catch (const json::Error&) {
  }
  return 0;
}
