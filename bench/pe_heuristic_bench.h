// korvanel-bench pe-heuristic [MIB]   (default 48)
//
// Times the PE heuristic over images of MIB MiB built in memory, each one section of a text that
// makes searching costly and fires no sign: near-misses of the packer markers and of the names
// the heuristic looks for, and those words' first bytes alone (a search for one word at a time
// stops at nearly every byte). It prints {"mib":N,"texts":[{"text":NAME,"ms":N,"mib_per_s":N,
// "separate_finds_ms":N},...]}: the heuristic's whole run (parse, section measures, the one pass
// over the file for every marker and name), and for comparison one plain substring search per
// marker over the same bytes.
#pragma once

#include <string_view>

namespace korvanel::bench {

bool is_pe_heuristic_mode(std::string_view mode);

// Runs the mode with the arguments after it; the exit code.
int run_pe_heuristic_mode(int argc, char** argv);

}  // namespace korvanel::bench
