/*
 * Tests the classifier's structural extractors, which judge imports, sections, header fields,
 * overlay, resources and the certificate entry. They take parsed PE structures instead of bytes,
 * so small helpers fill those structs by hand and no image is built. Most tests walk a table in
 * which a row holds an input and the complete list of features expected from it, so an extra
 * feature fails the row just as a missing one does.
 */
#include "scanner/ml_structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvanel::testing {
namespace {

using ml::Feature;

// "category|detail|points" for each feature, to compare whole lists in tables.
std::vector<std::string> texts(const std::vector<Feature>& features) {
  std::vector<std::string> out;
  for (const Feature& f : features) {
    out.push_back(f.category + "|" + f.detail + "|" + std::to_string(f.points));
  }
  return out;
}

pe::Imports imports(const std::vector<std::string>& names, int ordinals = 0) {
  pe::Imports out;
  for (const std::string& n : names) out.names.insert(n);
  // The total is kept apart from the names: ordinals add to it without a name, and a name given
  // twice is counted twice.
  out.count = names.size() + static_cast<std::size_t>(ordinals);
  return out;
}

TEST(ImportCategoriesFeature, Rows) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  // Two injection matches give 18 points, three or more give 30, one gives nothing. Matched names
  // are printed in the extractor's own order and at most four of them: with five matches
  // CreateProcessA is counted but not printed. A name given twice is one match, and case matters,
  // so virtualalloc leaves WriteProcessMemory below the minimum.
  const Case cases[] = {
      {{"VirtualAlloc", "WriteProcessMemory"},
       {"imports.injection|2 imports from category: VirtualAlloc, WriteProcessMemory|18"}},
      {{"CreateRemoteThread", "WriteProcessMemory", "VirtualAlloc"},
       {"imports.injection|3 imports from category: VirtualAlloc, WriteProcessMemory, "
        "CreateRemoteThread|30"}},
      {{"CreateProcessA", "ResumeThread", "SetThreadContext", "VirtualAllocEx", "VirtualAlloc"},
       {"imports.injection|5 imports from category: VirtualAlloc, VirtualAllocEx, "
        "SetThreadContext, ResumeThread|30"}},
      {{"VirtualAlloc"}, {}},
      {{"IsDebuggerPresent", "IsDebuggerPresent"}, {}},
      {{"virtualalloc", "WriteProcessMemory"}, {}},
      {{"FindNextFileW", "send", "DeleteFileA", "recv", "OutputDebugStringA", "CopyFileW",
        "IsDebuggerPresent", "RegSetValueExW", "OpenSCManagerW", "CreateServiceW"},
       {"imports.persistence|3 imports from category: CreateServiceW, OpenSCManagerW, "
        "RegSetValueExW|10",
        "imports.evasion|2 imports from category: IsDebuggerPresent, OutputDebugStringA|12",
        "imports.network_crypto|2 imports from category: send, recv|8",
        "imports.file_enum|3 imports from category: FindNextFileW, DeleteFileA, CopyFileW|9"}},
  };
  for (const Case& c : cases) {
    std::vector<Feature> out;
    // The two ordinals added to each row have no name and must not raise the number of matches.
    ml::feature_import_categories(imports(c.names, 2), out);
    EXPECT_EQ(texts(out), c.expected) << ::testing::PrintToString(c.names);
  }
}

// The defaults trip no size or flag rule: both sizes are equal, and 0x60000020 is readable and
// executable but not writable. A row therefore shows the effect of what it sets itself.
pe::Section sec(std::string name, std::uint32_t raw = 512, std::uint32_t vsize = 512,
                std::uint32_t characteristics = 0x60000020) {
  pe::Section s;
  s.name = std::move(name);
  s.size_of_raw_data = raw;
  s.virtual_size = vsize;
  s.characteristics = characteristics;
  return s;
}

TEST(SectionNamesFeature, NamesAndFlags) {
  struct Case {
    const char* what;
    std::vector<pe::Section> sections;
    std::vector<std::string> expected;
  };
  // Packer names ignore case: upx0 is not listed as non-standard, and of the two hits the later
  // one is printed. Up to three non-standard names are printed for 6 points; four become a count
  // for 12. The blow-up rule needs a raw size above 4,096 and more than four times that in memory:
  // with 4 * 4,097 = 16,388 nothing happens, 16,389 is reported.
  const Case cases[] = {
      {"later packer name as written",
       {sec("upx0"), sec("UPX1"), sec(".text")},
       {"sections.packer|known packer section 'UPX1'|25"}},
      {"standard names ignore case", {sec(".text"), sec(".TEXT"), sec(".Text"), sec("_rdata")}, {}},
      {"invalid name is non-standard",
       {sec("\xff\xfe")},
       {"sections.unusual_names|non-standard sections: ?|6"}},
      {"three non-standard",
       {sec("a1"), sec(".text"), sec("a2"), sec("a3")},
       {"sections.unusual_names|non-standard sections: a1, a2, a3|6"}},
      {"four non-standard",
       {sec("a1"), sec("a2"), sec("a3"), sec("a4")},
       {"sections.unusual_names|4 non-standard section names|12"}},
      {"empty name is neither", {sec("")}, {}},
      {"the GNU tool chain's unwind and DWARF sections, in full and in eight bytes",
       {sec(".eh_frame"), sec(".eh_fram"), sec(".debug_info"), sec(".debug_line_str"),
        sec(".DEBUG_ABBREV"), sec(".debug_i"), sec(".zdebug_info"), sec(".zdebug_")},
       {}},
      {"names only like them are not",
       {sec(".eh_frames"), sec(".debugger"), sec(".zdebug"), sec("debug_info")},
       {"sections.unusual_names|4 non-standard section names|12"}},
      {"raw 0 with vsize",
       {sec(".bss", 0, 100), sec(".tls", 0, 0)},
       {"sections.zero_raw_size|1 section(s) with raw size 0 but vsize > 0|8"}},
      {"write and execute",
       {sec(".text", 512, 512, 0xE0000020), sec(".data", 512, 512, 0xC0000040)},
       {"sections.wx|1 section(s) marked W+X|14"}},
      {"raw 4096 is not blown up", {sec(".text", 4096, 1'000'000)}, {}},
      {"raw 4097 is",
       {sec(".text", 4097, 1'000'000), sec(".data", 4097, 16'389)},
       {"sections.vsize_blowup|2 section(s) where vsize > 4x raw_size (unpacker pattern)|10"}},
      {"exactly four times is not", {sec(".text", 4097, 16'388)}, {}},
      {"flags count for packer sections too",
       {sec(".aspack", 0, 100, 0xE0000020), sec("odd")},
       {"sections.packer|known packer section '.aspack'|25",
        "sections.unusual_names|non-standard sections: odd|6",
        "sections.zero_raw_size|1 section(s) with raw size 0 but vsize > 0|8",
        "sections.wx|1 section(s) marked W+X|14"}},
  };
  for (const Case& c : cases) {
    std::vector<Feature> out;
    ml::feature_section_names(c.sections, out);
    EXPECT_EQ(texts(out), c.expected) << c.what;
  }
}

TEST(ImportCountFeature, Bands) {
  struct Case {
    std::size_t count;
    std::vector<std::string> expected;
  };
  // The normal range includes both its ends: 5 and 600 pass, 4 and 601 do not. Zero has a category
  // of its own.
  const Case cases[] = {
      {0, {"imports.count_zero|0 imports — almost certainly packed|12"}},
      {1, {"imports.count_low|only 1 imports (suspiciously few)|10"}},
      {4, {"imports.count_low|only 4 imports (suspiciously few)|10"}},
      {5, {}},
      {600, {}},
      {601, {"imports.count_huge|601 imports (unusually many)|6"}},
  };
  for (const Case& c : cases) {
    std::vector<Feature> out;
    ml::feature_import_count(c.count, out);
    EXPECT_EQ(texts(out), c.expected) << c.count;
  }
}

// The defaults describe a program with code and no DLL flag, so a row changes just the field it
// tests. Passing nullopt as subsystem leaves out the whole optional header, and size_of_code then
// has no effect.
pe::PeFile image(std::uint32_t stamp, std::optional<std::uint16_t> subsystem = 3,
                 std::uint32_t size_of_code = 0x200, std::uint16_t characteristics = 0x0102) {
  pe::PeFile pe;
  pe.time_date_stamp = stamp;
  pe.characteristics = characteristics;
  if (subsystem) {
    pe.optional_header = pe::OptionalHeader{};
    pe.optional_header->subsystem = *subsystem;
    pe.optional_header->size_of_code = size_of_code;
  }
  return pe;
}

TEST(HeaderFeature, TimestampSubsystemAndCode) {
  constexpr std::uint64_t kNow = 1'700'000'000;
  // 1,576,800,000 seconds are 50 years of 365 days. The sum, 3,276,800,000, is too large for a
  // signed 32-bit int, hence the u suffixes, but fits the 32-bit stamp.
  constexpr std::uint32_t kLimit = 1'700'000'000u + 1'576'800'000u;
  struct Case {
    const char* what;
    pe::PeFile pe;
    std::uint64_t now;
    std::vector<std::string> expected;
  };
  // The limit itself passes and one second more is reported. With a clock of 4,000,000,000 the
  // limit is 5,576,800,000, past 32 bits; wrapped round it would be 1,281,832,704 and the stamp
  // 0xffffffff would be reported. A code size of 0 counts against a program but not against a DLL,
  // which 0x2000 within 0x2102 marks.
  const Case cases[] = {
      {"plain", image(1'600'000'000), kNow, {}},
      {"stamp 0", image(0), kNow, {}},
      {"a few days ahead", image(1'700'500'000), kNow, {}},
      {"at the limit", image(kLimit), kNow, {}},
      {"past the limit",
       image(kLimit + 1),
       kNow,
       {"header.future_timestamp|TimeDateStamp 3276800001 far in the future|6"}},
      {"limit saturates", image(0xffffffff), 4'000'000'000, {}},
      {"subsystem 16", image(1, 16), kNow, {}},
      {"subsystem 17", image(1, 17), kNow, {"header.subsystem|unusual subsystem value 17|6"}},
      {"subsystem 0", image(1, 0), kNow, {"header.subsystem|unusual subsystem value 0|6"}},
      {"no code", image(1, 2, 0), kNow, {"header.no_code|OptionalHeader.SizeOfCode == 0|8"}},
      {"DLL without code", image(1, 2, 0, 0x2102), kNow, {}},
      {"no optional header", image(1, std::nullopt, 0), kNow, {}},
  };
  for (const Case& c : cases) {
    std::vector<Feature> out;
    ml::feature_header(c.pe, c.now, out);
    EXPECT_EQ(texts(out), c.expected) << c.what;
  }
}

pe::Section placed(std::string name, std::uint32_t pointer, std::uint32_t raw) {
  pe::Section s = sec(std::move(name), raw, raw);
  s.pointer_to_raw_data = pointer;
  return s;
}

TEST(ResourcesFeature, OverlayAndResourceShare) {
  constexpr std::uint32_t kMiB = 1'048'576;
  struct Case {
    const char* what;
    std::vector<pe::Section> sections;
    std::uint64_t file_size;
    std::vector<std::string> expected;
  };
  // The overlay begins where the last section ends, at 0x400 + 512 = 0x600 for the small one, or
  // at 0 if there are no sections. Exactly 5 MiB passes, one byte more is reported. Resources have
  // to exceed both 1 MiB and 70% of the section bytes: 2 of 2.5 MiB is 80%, while 7 of 10 MiB is
  // exactly 70% and passes. Empty sections must not lead to a division by zero.
  const Case cases[] = {
      {"last section ends the file", {placed(".text", 0x400, 6 * kMiB)}, 0x400 + 6 * kMiB, {}},
      {"overlay of exactly 5 MiB", {placed(".text", 0x400, 512)}, 0x600 + 5 * kMiB, {}},
      {"large overlay",
       {placed(".text", 0x400, 512)},
       0x600 + 6 * kMiB + kMiB / 4,
       {"overlay.large|overlay of 6.2 MB after last section|8"}},
      {"no sections", {}, 5 * kMiB + 1, {"overlay.large|overlay of 5.0 MB after last section|8"}},
      {"small file without sections", {}, 4096, {}},
      {"resources outsized",
       {placed(".text", 0x400, kMiB / 2), placed(".RSRC", 0x400 + kMiB / 2, 2 * kMiB)},
       0x400 + 2 * kMiB + kMiB / 2,
       {"resources.outsized|.rsrc is 80% of total section bytes (2 MB)|10"}},
      {"resources of exactly 1 MiB", {placed(".rsrc", 0x400, kMiB)}, 0x400 + kMiB, {}},
      {"share of 70% or less",
       {placed(".text", 0x400, 3 * kMiB), placed(".rsrc", 0x400 + 3 * kMiB, 7 * kMiB)},
       0x400 + 10 * kMiB,
       {}},
      {"empty sections", {placed(".rsrc", 0, 0)}, 100, {}},
  };
  for (const Case& c : cases) {
    std::vector<Feature> out;
    ml::feature_resources(c.sections, c.file_size, out);
    EXPECT_EQ(texts(out), c.expected) << c.what;
  }
}

TEST(SignatureFeature, NeedsACertificateTableWithSize) {
  // The trailing underscore keeps the name clear of the keyword. False means that the list is not
  // exactly this one feature.
  const auto unsigned_ = [](const pe::PeFile& pe) {
    std::vector<Feature> out;
    ml::feature_signature(pe, out);
    return texts(out) == std::vector<std::string>{"signature.unsigned|no Authenticode signature|3"};
  };
  pe::PeFile no_header = image(0, std::nullopt);
  EXPECT_TRUE(unsigned_(no_header));

  pe::PeFile pe = image(0);
  // Five entries are the fewest that include index 4, the certificate table. The entry now exists
  // but has no size yet.
  pe.optional_header->data_directories.resize(5);
  EXPECT_TRUE(unsigned_(pe));
  pe.optional_header->data_directories[4] = {0x2000, 0};
  EXPECT_TRUE(unsigned_(pe));
  // A size is enough: the extractor gets the parsed headers, and no certificate content takes
  // part.
  pe.optional_header->data_directories[4] = {0x2000, 0x500};
  EXPECT_FALSE(unsigned_(pe));
  // Drops the entry filled above, so the extractor has to check the number of entries before it
  // reads index 4.
  pe.optional_header->data_directories.resize(4);  // NumberOfRvaAndSizes 4
  EXPECT_TRUE(unsigned_(pe));
}

}  // namespace
}  // namespace korvanel::testing
