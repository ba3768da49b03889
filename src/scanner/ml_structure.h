// The classifier's six structure extractors: suspicious import groups, the import count, section
// names and flags, header fields, overlay and resource share, and the Authenticode signature.
// Each appends zero or more features to `out` and never fails. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "scanner/ml_classifier.h"
#include "scanner/pe_file.h"

namespace korvanel::ml {

void feature_import_categories(const pe::Imports& imports, std::vector<Feature>& out);
void feature_section_names(const std::vector<pe::Section>& sections, std::vector<Feature>& out);
void feature_import_count(std::uint64_t count, std::vector<Feature>& out);
// `now_unix_secs` is the clock against which a link time stamp counts as far in the future.
void feature_header(const pe::PeFile& image, std::uint64_t now_unix_secs,
                    std::vector<Feature>& out);
void feature_resources(const std::vector<pe::Section>& sections, std::uint64_t file_size,
                       std::vector<Feature>& out);
void feature_signature(const pe::PeFile& image, std::vector<Feature>& out);

}  // namespace korvanel::ml
