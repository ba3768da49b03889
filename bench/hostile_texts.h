// The hostile texts of korvanel-bench hostile-text drawn from rule files: for every string of
// every rule, a unit that the string matches and one that it nearly matches (the match less its
// last byte), each to be repeated over a whole file. A regular expression's unit takes the
// longest alternative of each group and the largest count of each repeat, so a repeat of many
// characters after a short literal costs its whole length at every place of the literal.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvanel::bench {

struct HostileUnit {
  std::string label;  // file, rule, string and form: "droppers.yar KorvanelStarter_X $a nearly"
  std::string unit;   // the bytes to repeat (already UTF-16LE for a wide form)
};

// The units of every string in the files ending in ".yar" or ".yara" under `rules_dir`, in the
// order of the files' names. Hexadecimal strings give none. A folder that is not there gives none.
std::vector<HostileUnit> hostile_units_from_rules(const std::filesystem::path& rules_dir);

// A text that `pattern` (a YARA regular expression's body, between its slashes) matches: each
// group's longest alternative, each repeat's largest count (64 for an open one).
std::string regex_example(std::string_view pattern);

}  // namespace korvanel::bench
