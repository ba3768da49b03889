// A rule file from outside (the rules folder is the user's) compiled and run over its own bytes:
// no crash, every match names its rule, and the metadata reader keeps the last string severity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>

#include "scanner/yara_rules.h"
#include "yara_arena_cache.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Each compiler's arenas would otherwise be mapped afresh for every input.
  korvanel::fuzz::cache_yara_arenas();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanel;
  const std::string source(reinterpret_cast<const char*>(data), size);
  // Compiled from memory as a rule file's text is: no folder to write and walk, no other rules.
  std::ostringstream errors;
  const yara::RuleSet rules = yara::compile_rule_source("fuzz.yar", source, errors);
  for (const yara::YaraMatch& match :
       yara::scan_bytes(rules, std::span<const std::uint8_t>(data, size), yara::Memory::Owned)) {
    if (match.rule.empty()) std::abort();
  }
  // The metadata reader alone, on keys and values cut from the input.
  const std::string_view text(source);
  const std::size_t cut = text.size() / 2;
  const yara::RuleMeta metadata[] = {
      {std::string(text.substr(0, cut)),
       {yara::MetaValue::Kind::String, false, 0, 0, std::string(text.substr(cut))}},
      {"severity", {yara::MetaValue::Kind::String, false, 0, 0, std::string(text.substr(cut))}},
      {"description", {yara::MetaValue::Kind::Bytes, false, 0, 0, std::string(text)}},
  };
  const yara::YaraMatch match = yara::match_from_metadata(text.substr(0, cut), metadata);
  if (match.severity != text.substr(cut)) std::abort();
  return 0;
}
