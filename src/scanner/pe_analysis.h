// The PE heuristic: a risk score from five static signs of a Windows executable (a packed or
// encrypted section, process-injection imports, a TLS directory, a packer's marker, anti-debugging
// imports), each adding fixed points and one reason. The scan pipeline turns a score of 50 or more
// into a hit; the investigator shows score and reasons.
//
// The signs are read as the loader and the program see the image, so that rewriting it without
// changing what it does hides nothing: a section is measured over the bytes it maps, less only
// the whole compressed images (PNG, JPEG, GIF) it holds as resources, whatever type the resource
// tree gives them; small sections as dense as random bytes are measured together; a long base64
// text is measured by what it decodes to. The injection sign counts a function imported by name,
// reached through a forwarder under another name, named in the file for GetProcAddress, or
// imported by ordinal from a core library (whose ordinals name no fixed function). Functions the
// image exports itself are not scored: a library provides them. The markers and names are found
// in one pass over the file.
//
// Pure functions of the file content, safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/pe_file.h"

namespace korvanel::pe_analysis {

struct PeHeuristicResult {
  std::vector<std::string> reasons;  // one per sign that fired, in check order
  std::uint32_t score = 0;           // sum of the points, not clamped (at most 145)
};

// The imports the signs are scored on: the image's imported names less those it exports itself
// (a library providing a function, as kernel32 does, imports it from below or forwards it, and
// neither says anything of the library), plus the functions its forwarders hand on under another
// name (calling the alias calls the function).
pe::Imports scored_imports(const pe::PeFile& image);

// The result for the file at `path`; nothing when it is not a regular file of at most 50 MiB
// starting with "MZ" that parses as a PE image, or cannot be read.
std::optional<PeHeuristicResult> analyze(const std::filesystem::path& path);

// The same for content already in memory.
std::optional<PeHeuristicResult> analyze_bytes(std::string_view bytes);

// The same for content already parsed: `image` is `pe::parse(bytes)`, shared with the classifier
// so that a file is parsed once.
PeHeuristicResult analyze_image(std::string_view bytes, const pe::PeFile& image);

}  // namespace korvanel::pe_analysis
