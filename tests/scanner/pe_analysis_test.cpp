/*
 * Checks which signs the PE heuristic reports for images made in memory, and how many points those
 * signs add up to. A test describes an image as a PeLayout, build_pe turns it into bytes, and
 * analyze_bytes gives back reasons and a score, or no result for content that is not a PE. Where a
 * header field has to differ from what the builder wrote, the bytes are patched between building
 * and analysing. Some tests also run pe::parse on the same bytes, to confirm that sections or
 * imports are where the case needs them. Reasons come in a fixed order of checks: entropy,
 * injection, TLS, packer marker, anti-analysis. The tests share helpers but no state.
 */
#include "scanner/pe_analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "scanner/pe_builder.h"
#include "scanner/pe_file.h"

namespace korvanel::testing {
namespace {

using pe_analysis::analyze_bytes;
using pe_analysis::PeHeuristicResult;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A failed analysis is recorded with EXPECT, since the fatal ASSERT macros cannot be used in a
// function that returns a value. The test then goes on with the fallback result below.
PeHeuristicResult analyze_layout(const PeLayout& layout) {
  const auto result = analyze_bytes(build_pe(layout));
  EXPECT_TRUE(result);
  // The fallback matches no expectation here: its reason text and its 9999 points make the
  // caller's comparisons fail too, instead of passing for an image without signs.
  return result.value_or(PeHeuristicResult{{"not analysed"}, 9999});
}

// The names are imported by name from a library that is none of the system's own; the empty third
// member is the list of ordinals. Cases built on this therefore show that a name counts whatever
// library it is said to come from.
PeLayout with_imports(std::vector<std::string> names) {
  PeLayout layout = plain_pe();
  layout.imports.push_back({"EXTRA.dll", std::move(names), {}});
  return layout;
}

TEST(PeHeuristic, PlainImageHasNoSigns) {
  const PeHeuristicResult result = analyze_layout(plain_pe());
  EXPECT_THAT(result.reasons, IsEmpty());
  EXPECT_EQ(result.score, 0u);
}

// The limit is exclusive: 7.5 gives no sign, 7.75 does. Sections are taken in header order and the
// first one above the limit is the only one named, so the second case reports .b and not the
// higher .c, and scores 30 once.
TEST(PeHeuristic, EntropyAboveThresholdNamesTheFirstSuchSection) {
  struct Case {
    const char* what;
    std::vector<SectionLayout> sections;
    std::vector<std::string> reasons;
  };
  // The content would measure 8.00, but the header's raw size is set to 0 afterwards, so no byte
  // of it belongs to the section.
  SectionLayout empty_raw = section(".empty", uniform_bytes(256));
  empty_raw.raw_size = 0;
  // Half uniform bytes and half zeros would measure about 4.98 over the whole 8192 bytes. Setting
  // VirtualSize to 4096 leaves only the uniform half mapped, hence the expected 8.00: padding a
  // section with unmapped zeros does not lower its figure.
  SectionLayout zero_tail = section(".z", uniform_bytes(4096) + std::string(4096, '\0'));
  zero_tail.virtual_size = 4096;
  const Case cases[] = {
      {"exactly 7.5", {section(".a", mixed_bytes(128, 4))}, {}},
      {"7.25 then 7.75 then 8",
       {section(".a", mixed_bytes(64, 4)), section(".b", mixed_bytes(192, 4)),
        section(".c", uniform_bytes(1024))},
       {"high entropy section '.b' (7.75)"}},
      {"uniform", {section("UPZ", uniform_bytes(512))}, {"high entropy section 'UPZ' (8.00)"}},
      {"invalid name",
       {section("\xff\xfe", uniform_bytes(512))},
       {"high entropy section '?' (8.00)"}},
      {"raw size 0 skipped", {empty_raw}, {}},
      {"zeros past VirtualSize are not mapped", {zero_tail}, {"high entropy section '.z' (8.00)"}},
  };
  for (const Case& c : cases) {
    PeLayout layout = plain_pe();
    layout.sections = c.sections;
    const PeHeuristicResult result = analyze_layout(layout);
    EXPECT_EQ(result.reasons, c.reasons) << c.what;
    EXPECT_EQ(result.score, c.reasons.empty() ? 0u : 30u) << c.what;
  }
}

// A mingw program with a PNG icon: compressed images and the C runtime's TLS callbacks are what
// every such program carries, not a packer's signs. What is left out of the measure is the
// images the section holds, whatever the resource directory claims: a payload kept as a
// resource, or in a section the directory points into, is measured.
TEST(PeHeuristic, CompressedImagesAreNotPacking) {
  constexpr std::uint32_t kResourceRva = 0x2000;  // the second section's, after a small .text
  const std::string icon = png_image(uniform_bytes(4096));
  struct Case {
    const char* what;
    std::uint32_t characteristics;
    // The number is the Windows resource type: 2 is a bitmap, 3 an icon, 10 raw data (RCDATA). The
    // cases give the same PNG as type 3 and as type 10, because the content decides what is left
    // out and not the type.
    std::vector<ResourceData> resources;
    std::optional<std::array<std::uint32_t, 2>> directory;  // default: the tree, whole
    bool later_section;
    bool fires;  // the entropy sign, naming .rsrc
  };
  // The 33 bytes kept in "the payload behind a PNG's first bytes" are the 8-byte PNG signature and
  // the 25-byte IHDR chunk. A valid start is thus not enough to be left out, and in the next case
  // bytes after the end of a whole PNG are measured as well.
  const Case cases[] = {
      {"a PNG icon", kDataSection, {{3, icon}}, std::nullopt, false, false},
      {"a PNG icon and a bitmap",
       kDataSection,
       {{3, icon}, {2, std::string(2048, 'b')}},
       std::nullopt,
       false,
       false},
      {"a PNG as RCDATA", kDataSection, {{10, icon}}, std::nullopt, false, false},
      {"a PNG icon, then a packed section", kDataSection, {{3, icon}}, std::nullopt, true, false},
      {"the payload as RCDATA",
       kDataSection,
       {{10, uniform_bytes(4096)}},
       std::nullopt,
       false,
       true},
      {"the payload beside an icon",
       kDataSection,
       {{3, icon}, {10, uniform_bytes(4096)}},
       std::nullopt,
       false,
       true},
      {"the payload behind a PNG's first bytes",
       kDataSection,
       {{3, icon.substr(0, 33) + uniform_bytes(4096)}},
       std::nullopt,
       false,
       true},
      {"the payload after a whole PNG",
       kDataSection,
       {{3, icon + uniform_bytes(4096)}},
       std::nullopt,
       false,
       true},
      {"the payload as an icon",
       kDataSection,
       {{3, uniform_bytes(4096)}},
       std::nullopt,
       false,
       true},
      {"no resource directory",
       kDataSection,
       {{3, icon}},
       std::array<std::uint32_t, 2>{0, 0},
       false,
       true},
      // The loader finds no resources through a directory of size 0.
      {"a resource directory of size 0",
       kDataSection,
       {{3, icon}},
       std::array<std::uint32_t, 2>{kResourceRva, 0},
       false,
       true},
      {"the directory in another section",
       kDataSection,
       {{3, icon}},
       std::array<std::uint32_t, 2>{0x1000, 0x100},
       false,
       true},
      {"code runs from it", kCodeSection, {{3, icon}}, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    PeLayout layout = plain_pe();
    std::uint32_t tree = 0;
    // resource_section stores the size of the resource tree in tree, so this has to run before the
    // directory entry is filled in below. The tree is built for a fixed address, which the section
    // must then really get.
    layout.sections.push_back(
        section(".rsrc", resource_section(kResourceRva, c.resources, &tree), c.characteristics));
    if (c.later_section) layout.sections.push_back(section(".packed", uniform_bytes(4096)));
    // Entry 2 is the resource directory. Cases without an override point it at the whole tree; the
    // others replace both address and size.
    layout.directories[2] = c.directory.value_or(std::array<std::uint32_t, 2>{kResourceRva, tree});
    // With a callback present, the TLS sign is expected in every case. That keeps the reasons from
    // being empty, and since entropy is checked earlier, an entropy sign has to appear in front of
    // it.
    layout.tls_callbacks = std::vector<std::uint32_t>{0x1000};
    const std::string bytes = build_pe(layout);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    // Guards the setup: were .rsrc placed elsewhere, the tree's addresses would not lead to the
    // images and the case would test something else.
    ASSERT_EQ(image->sections.at(1).virtual_address, kResourceRva) << c.what;
    const auto result = analyze_bytes(bytes);
    ASSERT_TRUE(result) << c.what;
    ASSERT_FALSE(result->reasons.empty()) << c.what;
    if (c.later_section) {
      // Being first also proves that .rsrc was passed over, as it stands before .packed in the
      // section table.
      EXPECT_EQ(result->reasons.front(), "high entropy section '.packed' (8.00)") << c.what;
    } else if (c.fires) {
      EXPECT_THAT(result->reasons.front(), ::testing::StartsWith("high entropy section '.rsrc'"))
          << c.what;
    } else {
      EXPECT_EQ(result->reasons, std::vector<std::string>{"has TLS callbacks"}) << c.what;
    }
  }
}

// Where images sit against the sections around them: only the bytes of an image are left out,
// and only from the section that maps them.
TEST(PeHeuristic, AnImageExcusesOnlyItsOwnBytes) {
  const std::string icon = png_image(uniform_bytes(4096));
  struct Case {
    const char* what;
    // The section put between .text and .rsrc is 4096 bytes long, so it fills 0x2000 to 0x2fff and
    // .rsrc lands at 0x3000. Changing that length means changing the address the tree is built
    // for.
    std::vector<SectionLayout> sections;  // after .text; the tree is built at 0x3000
    std::vector<std::string> reasons;
  };
  std::uint32_t tree = 0;
  const std::string resources = resource_section(0x3000, {{3, icon}}, &tree);
  // The resource tree starts right where the payload section ends, in memory and in the file.
  const SectionLayout payload = section(".payload", uniform_bytes(4096), kDataSection);
  SectionLayout beyond = section(".rsrc", resources, kDataSection);
  beyond.virtual_size = tree;  // the image lies in the raw data past VirtualSize: not mapped
  // Here the random-looking bytes replace the image behind the tree. As VirtualSize ends with the
  // tree, they are never mapped and no sign is expected.
  SectionLayout beyond_payload =
      section(".rsrc", resources.substr(0, tree) + uniform_bytes(4096), kDataSection);
  beyond_payload.virtual_size = tree;
  const Case cases[] = {
      {"a section ending where the resource tree starts",
       {payload, section(".rsrc", resources, kDataSection)},
       {"high entropy section '.payload' (8.00)"}},
      {"an image in the raw data past VirtualSize",
       {payload, beyond},
       {"high entropy section '.payload' (8.00)"}},
      {"a payload in the raw data past VirtualSize",
       {section(".pad", std::string(4096, 'p')), beyond_payload},
       {}},
  };
  for (const Case& c : cases) {
    PeLayout layout = plain_pe();
    for (const SectionLayout& s : c.sections) layout.sections.push_back(s);
    layout.directories[2] = {0x3000, tree};
    const std::string bytes = build_pe(layout);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    ASSERT_EQ(image->sections.at(2).virtual_address, 0x3000u) << c.what;
    const auto result = analyze_bytes(bytes);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->reasons, c.reasons) << c.what;
  }
}

// A payload cut into pieces too small to measure high each, or kept as base64 text.
TEST(PeHeuristic, PayloadInSmallPiecesOrAsTextIsMeasured) {
  // A linear congruential generator with a fixed seed gives the same bytes on every run, wrapping
  // modulo 2^32. The top byte is taken because the low bits of such a generator repeat after short
  // periods.
  std::string random;
  std::uint32_t state = 12345;
  for (int i = 0; i < 8192; ++i) {
    state = state * 1103515245u + 12345u;
    random += static_cast<char>(state >> 24);
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  // Only whole groups of three are encoded: 8192 bytes give 2730 groups, and the last two bytes
  // are dropped, so the text needs no '=' padding.
  for (std::size_t i = 0; i + 3 <= random.size(); i += 3) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(random[i + k]); };
    const std::uint32_t group = (b(0) << 16) | (b(1) << 8) | b(2);
    // Takes the 24 bits six at a time from the top. The bytes "Man" are 0x4D616E; shifted right by
    // 18 that is 19, the letter T, and the whole group becomes "TWFu".
    for (int k = 3; k >= 0; --k) base64 += kAlphabet[(group >> (6 * k)) & 63];
    // A line is 76 characters plus its newline, so a full line leaves the size at 76 modulo 77. As
    // 76 is a multiple of 4, the check after each group cannot step over that point.
    if (base64.size() % 77 == 76) base64 += '\n';
  }
  struct Case {
    const char* what;
    std::vector<SectionLayout> sections;
    std::vector<std::string> reasons;
  };
  std::vector<SectionLayout> pieces;
  // 256 random bytes repeat some values and miss others, so one piece alone stays below the limit.
  // Taken together the counts even out and the figure rises above it, which is why three pieces
  // give a sign where one gives none.
  for (int i = 0; i < 3; ++i) pieces.push_back(section(".p", random.substr(256 * i, 256)));
  std::vector<SectionLayout> many;
  for (int i = 0; i < 24; ++i) many.push_back(section(".p", random.substr(256 * i, 256)));
  std::vector<SectionLayout> text_pieces;
  // The counterpart to the random pieces: each section holds two characters in equal parts, 1 bit
  // per byte, and all three together hold six, about 2.58 bits. Joining small sections must not
  // make a sign out of plain text.
  for (int i = 0; i < 3; ++i) {
    text_pieces.push_back(section(".t", std::string(128, static_cast<char>('a' + i)) +
                                            std::string(128, static_cast<char>('A' + i))));
  }
  // Base64 with newlines uses 65 characters and so cannot exceed about 6.02 bits per byte; a
  // figure starting with 7 has to come from the decoded bytes. The run of 'Q' decodes to 0x41 0x04
  // 0x10 over and over, about 1.58 bits, and gives no sign.
  const Case cases[] = {
      {"one piece of 256 random bytes", {section(".p", random.substr(0, 256))}, {}},
      {"three pieces", pieces, {"high entropy section '.p' (7."}},
      {"24 pieces", many, {"high entropy section '.p' (7."}},
      {"small sections of text", text_pieces, {}},
      {"base64 text",
       {section(".rdata", base64, kDataSection)},
       {"high entropy section '.rdata' (7."}},
      {"base64 text of a plain text",
       {section(".rdata", std::string(6000, 'Q'), kDataSection)},
       {}},
      {"a short base64 text", {section(".rdata", base64.substr(0, 2000), kDataSection)}, {}},
  };
  for (const Case& c : cases) {
    PeLayout layout = plain_pe();
    for (const SectionLayout& s : c.sections) layout.sections.push_back(s);
    const PeHeuristicResult result = analyze_layout(layout);
    // Fatal on a different count, because the loop below indexes the result by the expected
    // length.
    ASSERT_EQ(result.reasons.size(), c.reasons.size()) << c.what;
    for (std::size_t i = 0; i < c.reasons.size(); ++i) {
      EXPECT_THAT(result.reasons[i], ::testing::StartsWith(c.reasons[i])) << c.what;
    }
  }
}

TEST(PeHeuristic, RawDataPastTheEndIsMeasuredOverThePartInside) {
  PeLayout layout;
  layout.sections.push_back(section(".late", uniform_bytes(256)));
  // The header now claims 1,000,000 bytes where 256 were given. A figure of 8.00 shows that the
  // missing part is left out of the count; taken as zeros it would pull the entropy close to 0.
  layout.sections.back().raw_size = 1'000'000;
  EXPECT_THAT(analyze_layout(layout).reasons, ElementsAre("high entropy section '.late' (8.00)"));
}

TEST(PeHeuristic, SectionStartingAtTheEndOfTheFileIsSkipped) {
  PeLayout layout = plain_pe();
  layout.sections.push_back(section(".high", uniform_bytes(512)));
  std::string bytes = build_pe(layout);
  // Point .high (the second section header) at the end of the file.
  const std::size_t header = kOptionalOffset + 96 + 16 * 8 + 40;
  put_u32(bytes, header + 20, static_cast<std::uint32_t>(bytes.size()));
  const auto result = analyze_bytes(bytes);
  ASSERT_TRUE(result);
  EXPECT_THAT(result->reasons, IsEmpty());
}

// The Ex forms of VirtualAlloc and CreateRemoteThread fill the same group as the plain names, and
// the reason text stays the same whichever was found. Matching is case-sensitive, and two groups
// out of three score nothing.
TEST(PeHeuristic, InjectionNeedsOneNameOfEachGroup) {
  const std::string reason =
      "process injection imports (VirtualAlloc + WriteProcessMemory + CreateRemoteThread)";
  struct Case {
    std::vector<std::string> imports;
    bool fires;
  };
  const Case cases[] = {
      {{"VirtualAllocEx", "WriteProcessMemory", "CreateRemoteThreadEx"}, true},
      {{"CreateRemoteThread", "VirtualAlloc", "WriteProcessMemory"}, true},
      {{"VirtualAlloc", "CreateRemoteThread"}, false},
      {{"VirtualAlloc", "writeprocessmemory", "CreateRemoteThread"}, false},
      {{"VirtualAlloc", "WriteProcessMemory", "NtCreateThreadEx"}, false},
  };
  for (const Case& c : cases) {
    const PeHeuristicResult result = analyze_layout(with_imports(c.imports));
    EXPECT_EQ(result.reasons,
              c.fires ? std::vector<std::string>{reason} : std::vector<std::string>{});
    EXPECT_EQ(result.score, c.fires ? 50u : 0u);
  }

  // Groups may come from different DLLs.
  PeLayout spread = with_imports({"VirtualAlloc"});
  spread.imports.push_back({"B.dll", {"WriteProcessMemory"}, {}});
  spread.imports.push_back({"C.dll", {"CreateRemoteThread"}, {1, 2}});
  EXPECT_EQ(analyze_layout(spread).score, 50u);
}

// What the loader or the program's own look-ups resolve is scored, however the imports are
// written; a library that provides the functions itself is not scored for them.
TEST(PeHeuristic, InjectionIsScoredOnWhatTheLoaderResolves) {
  const std::vector<std::string> triple = {"VirtualAlloc", "WriteProcessMemory",
                                           "CreateRemoteThread"};
  // The length has to be given, or the string would end at the first zero byte. The names take 13
  // + 19 + 19 = 51 bytes with their terminators; the 52nd is the one the compiler adds to the
  // literal.
  const std::string names =
      std::string("VirtualAlloc\0WriteProcessMemory\0CreateRemoteThread\0", 52);
  // rewrite changes the layout before the image is built, patch changes the finished bytes. Only
  // the delay-import case needs a patch, and the others pass keep.
  struct Case {
    const char* what;
    std::function<void(PeLayout&)> rewrite;
    std::function<void(std::string&)> patch;
    std::uint32_t score;
  };
  const auto keep = [](std::string&) {};
  // Replaces the first library's names with a list that lacks GetProcAddress. LoadLibraryA and
  // GetModuleHandleA stay in it, so the 0 expected below shows that these two alone do not make
  // names in the file count.
  const auto without_resolver = [](PeLayout& l) {
    l.imports[0].names = {"GetModuleHandleA", "ExitProcess", "LoadLibraryA", "GetLastError"};
  };
  const Case cases[] = {
      {"by name",
       [&](PeLayout& l) {
         l.imports.push_back({"KERNEL32.dll", triple, {}});
       },
       keep, 50},
      {"by ordinal from kernel32",
       [](PeLayout& l) {
         // The numbers need not belong to the three functions: an ordinal import from a system
         // library can stand for any one missing group. Each ordinal fills one group at most, so
         // three are enough here, while one name and one ordinal leave a group open and score 0.
         l.imports.push_back({"KERNEL32.dll", {}, {0x5a1, 0x61c, 0xe5}});
       },
       keep, 50},
      {"by ordinal from ntdll, without its extension",
       [](PeLayout& l) {
         l.imports.push_back({"NTDLL", {}, {1, 2, 3}});
       },
       keep, 50},
      {"two by name, one by ordinal",
       [](PeLayout& l) {
         l.imports.push_back({"kernelbase.dll", {"VirtualAlloc", "WriteProcessMemory"}, {7}});
       },
       keep, 50},
      {"by ordinal from another library",
       [](PeLayout& l) {
         l.imports.push_back({"USER32.dll", {}, {1, 2, 3}});
       },
       keep, 0},
      {"one by name, one ordinal for the two others",
       [](PeLayout& l) {
         l.imports.push_back({"KERNEL32.dll", {"VirtualAlloc"}, {9}});
       },
       keep, 0},
      {"names in the file, looked up with GetProcAddress",
       [&](PeLayout& l) { l.sections.push_back(section(".rdata", names, kDataSection)); }, keep,
       50},
      {"names in the file, nothing looks them up",
       [&](PeLayout& l) {
         without_resolver(l);
         l.sections.push_back(section(".rdata", names, kDataSection));
       },
       keep, 0},
      {"names inside longer words",
       [](PeLayout& l) {
         l.sections.push_back(
             section(".rdata",
                     std::string("MyVirtualAlloc\0WriteProcessMemory_\0xCreateRemoteThread\0", 55),
                     kDataSection));
       },
       keep, 0},
      {"names that are not zero-ended",
       [](PeLayout& l) {
         l.sections.push_back(section(
             ".rdata", "VirtualAlloc WriteProcessMemory CreateRemoteThread.", kDataSection));
       },
       keep, 0},
      {"delay-loaded with the delay-import directory emptied",
       [&](PeLayout& l) {
         // The patch clears the address in directory entry 13, the delay-import directory, once
         // the image is built. The descriptors can no longer be reached that way, but the names
         // are still in the bytes.
         l.delay_imports.push_back({"KERNEL32.dll", triple, {}});
       },
       [](std::string& bytes) { put_u32(bytes, kOptionalOffset + 96 + 13 * 8, 0); }, 50},
      {"through forwarders under other names",
       [](PeLayout& l) {
         // 0x2000 marks the image as a DLL. An export is a name and a forwarder target; an empty
         // name means export by ordinal only, and an empty target means the library implements the
         // function itself.
         l.characteristics |= 0x2000;
         l.exports = {{"Alloc", "KERNEL32.VirtualAlloc"},
                      {"Write", "api-ms-win-core-memory-l1-1-0.WriteProcessMemory"},
                      {"", "KERNEL32.CreateRemoteThread"}};
       },
       keep, 50},
      {"a library forwarding them under their own names",
       [](PeLayout& l) {
         l.characteristics |= 0x2000;
         l.exports = {{"VirtualAlloc", "KERNELBASE.VirtualAlloc"},
                      {"WriteProcessMemory", "KERNELBASE.WriteProcessMemory"},
                      {"CreateRemoteThread", "KERNELBASE.CreateRemoteThread"},
                      {"IsDebuggerPresent", "KERNELBASE.IsDebuggerPresent"}};
       },
       keep, 0},
      {"a library implementing them, importing from below",
       [&](PeLayout& l) {
         // The library exports the same names it imports, so none of them count. IsDebuggerPresent
         // is treated alike, or the score would be 10 instead of 0.
         l.characteristics |= 0x2000;
         l.imports.push_back({"ntdll.dll", triple, {}});
         l.imports.back().names.push_back("IsDebuggerPresent");
         l.exports = {{"VirtualAlloc", ""},
                      {"WriteProcessMemory", ""},
                      {"CreateRemoteThread", ""},
                      {"IsDebuggerPresent", ""}};
       },
       keep, 0},
      {"a library implementing one of them",
       [&](PeLayout& l) {
         // Only the library's own VirtualAlloc is excused, not the whole group: the export "Other"
         // forwards to VirtualAllocEx, which fills that group again. With the other two names
         // imported, the score is 50.
         l.characteristics |= 0x2000;
         l.imports.push_back({"ntdll.dll", triple, {}});
         l.exports = {{"VirtualAlloc", ""}, {"Other", "KERNEL32.VirtualAllocEx"}};
       },
       keep, 50},
  };
  for (const Case& c : cases) {
    PeLayout layout = plain_pe();
    c.rewrite(layout);
    std::string bytes = build_pe(layout);
    c.patch(bytes);
    const auto result = analyze_bytes(bytes);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->score, c.score)
        << c.what << ": " << ::testing::PrintToString(result->reasons);
  }
}

// The total is 50 for the injection triple and 10 for each of the two debugger checks.
TEST(PeHeuristic, DelayLoadedImportsCountAsImports) {
  PeLayout layout = plain_pe();
  layout.delay_imports.push_back({"KERNEL32.dll",
                                  {"VirtualAllocEx", "WriteProcessMemory", "CreateRemoteThread",
                                   "IsDebuggerPresent", "CheckRemoteDebuggerPresent"},
                                  {}});
  EXPECT_EQ(analyze_layout(layout).score, 70u);
}

TEST(PeHeuristic, ManyImportsBeforeTheTellingOnesHideNothing) {
  PeLayout layout = plain_pe();
  std::vector<std::uint16_t> ordinals(20'000);
  // Ordinals run from 1 to 20,000, which fits 16 bits, so no value repeats or wraps to 0.
  for (std::size_t i = 0; i < ordinals.size(); ++i) ordinals[i] = static_cast<std::uint16_t>(i + 1);
  layout.imports.push_back({"ORD.dll", {}, ordinals});
  layout.imports.push_back(
      {"K.dll", {"VirtualAlloc", "WriteProcessMemory", "CreateRemoteThread"}, {}});
  EXPECT_EQ(analyze_layout(layout).score, 50u);
}

// Descriptors sharing one long library name cost the reading no more than their own bytes: the
// import names after them are still read.
TEST(PeHeuristic, LongLibraryNamesBeforeTheTellingOnesHideNothing) {
  PeLayout layout = plain_pe();
  layout.imports.push_back({std::string(500, 'L'), {}, {1}});
  // These get a short name of their own first; the patch below makes all 20,000 point at the
  // 500-character name. Charged once per descriptor, that name would cost about 10 MB of reading.
  for (int i = 0; i < 20'000; ++i) layout.imports.push_back({"L.dll", {}, {1}});
  layout.imports.push_back(
      {"K.dll", {"VirtualAlloc", "WriteProcessMemory", "CreateRemoteThread"}, {}});
  std::string bytes = build_pe(layout);
  const auto image = pe::parse(bytes);
  ASSERT_TRUE(image);
  const pe::Section& idata = image->sections.back();
  // Turns the import directory's address into a file offset: the distance from the section's start
  // in memory, added to where its raw data starts in the file. This relies on the import data
  // being in the last section.
  const std::size_t descriptors =
      idata.pointer_to_raw_data + (image->directory(pe::kDirImport)->rva - idata.virtual_address);
  std::uint32_t shared_name = 0;
  // An import descriptor is 20 bytes with the library name's address at offset 12. Descriptor 0
  // belongs to plain_pe, 1 is the one with the long name, and 2 to 20,001 are those redirected to
  // it, which leaves K.dll as it was.
  std::memcpy(&shared_name, bytes.data() + descriptors + 20 + 12, 4);
  for (int i = 2; i <= 20'001; ++i) put_u32(bytes, descriptors + 20 * i + 12, shared_name);
  // Read as imports, not only as names in the file.
  const auto patched = pe::parse(bytes);
  ASSERT_TRUE(patched);
  for (const char* name : {"VirtualAlloc", "WriteProcessMemory", "CreateRemoteThread"}) {
    EXPECT_TRUE(patched->imports.has(name)) << name;
  }
}

TEST(PeHeuristic, OverlappingSectionsCannotHideAHighEntropySection) {
  // Forty sections over shifted windows of the same low-entropy bytes, far more than the bytes
  // themselves, then a random-looking .text.
  PeLayout layout = plain_pe();
  const std::string filler(8u << 20, 'a');
  // Drops the section plain_pe brings, so that the .text added at the end is the only one with
  // high entropy and comes after all the others.
  layout.sections.clear();
  layout.sections.push_back(section(".fill", filler, kDataSection));
  for (std::uint32_t i = 1; i < 40; ++i) {
    SectionLayout window = section(".win", "", kDataSection);
    window.raw_pointer = 0x1000 + i * 0x1000;
    // Each window declares 8 MiB less 128 KiB, so the 39 of them claim about 307 MiB of a file not
    // much larger than 8 MiB. A limit on work that counted declared sizes would be used up before
    // .text is reached.
    window.raw_size = static_cast<std::uint32_t>(filler.size() - 0x20000);
    window.virtual_size = 0x1000;
    layout.sections.push_back(window);
  }
  layout.sections.push_back(section(".text", uniform_bytes(64 * 1024)));
  const PeHeuristicResult result = analyze_layout(layout);
  ASSERT_FALSE(result.reasons.empty());
  EXPECT_EQ(result.reasons[0], "high entropy section '.text' (8.00)");
}

// The loader finds the TLS directory by its address and calls what its callback array lists.
TEST(PeHeuristic, TlsSignNeedsACallback) {
  struct Case {
    const char* what;
    bool pe32_plus;
    std::uint32_t count;
    // No value leaves directory entry 9 to the entry field below. An empty vector is different:
    // the TLS directory is there, but its callback array lists nothing, and that gives no sign.
    std::optional<std::vector<std::uint32_t>> callbacks;
    std::uint32_t size;
    std::array<std::uint32_t, 2> entry;  // written as entry 9 where no callbacks are given
    bool fires;
  };
  // Entry 9 exists only if the header announces at least ten directories, hence the pair of cases
  // with ten and nine. 0x18 and 0x28 are the sizes of the TLS directory in PE32 and PE32+. Size is
  // not consulted: a callback behind Size 0 still gives the sign, unlike a resource directory of
  // size 0.
  const Case cases[] = {
      {"a callback", false, 16, std::vector<std::uint32_t>{0x1000}, 0x18, {}, true},
      {"a callback, PE32+", true, 16, std::vector<std::uint32_t>{0x1000}, 0x28, {}, true},
      {"a callback behind Size 0", false, 16, std::vector<std::uint32_t>{0x1000}, 0, {}, true},
      {"ten directories", false, 10, std::vector<std::uint32_t>{0x1000}, 0x18, {}, true},
      {"nine directories", false, 9, std::vector<std::uint32_t>{0x1000}, 0x18, {}, false},
      {"an empty array", false, 16, std::vector<std::uint32_t>{}, 0x18, {}, false},
      {"an empty array, PE32+", true, 16, std::vector<std::uint32_t>{}, 0x28, {}, false},
      {"a size without an address", false, 16, std::nullopt, 0, {0, 0x18}, false},
      {"an address mapping nothing", false, 16, std::nullopt, 0, {0x700000, 0x18}, false},
  };
  for (const Case& c : cases) {
    PeLayout layout = plain_pe();
    layout.pe32_plus = c.pe32_plus;
    layout.number_of_rva_and_sizes = c.count;
    layout.tls_callbacks = c.callbacks;
    layout.tls_size = c.size;
    layout.directories[9] = c.entry;
    const PeHeuristicResult result = analyze_layout(layout);
    EXPECT_EQ(result.reasons,
              c.fires ? std::vector<std::string>{"has TLS callbacks"} : std::vector<std::string>{})
        << c.what;
    EXPECT_EQ(result.score, c.fires ? 20u : 0u) << c.what;
  }
}

// The order of the marker table decides, not the position in the file: "ASPack....UPX0" is
// reported as UPX0 though ASPack comes first in the bytes. One marker is named and 15 points are
// added, however many are present.
TEST(PeHeuristic, FirstPackerMarkerOfTheTableIsNamed) {
  struct Case {
    std::string overlay;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"ASPack....UPX0", {"packer signature 'UPX0'"}},
      {"MPRESS2 then .petite", {"packer signature 'MPRESS2'"}},
      {"upx! vmprotect aspack", {}},  // markers are case-sensitive
      {"UPX", {}},
  };
  for (const Case& c : cases) {
    PeLayout layout = plain_pe();
    layout.overlay = c.overlay;
    const PeHeuristicResult result = analyze_layout(layout);
    EXPECT_EQ(result.reasons, c.reasons) << c.overlay;
    EXPECT_EQ(result.score, c.reasons.empty() ? 0u : 15u);
  }

  // Section names in the headers count too.
  PeLayout layout = plain_pe();
  layout.sections[0].name = ".vmp0";
  EXPECT_THAT(analyze_layout(layout).reasons, ElementsAre("packer signature '.vmp0'"));
}

TEST(PeHeuristic, AntiAnalysisImportsCountOnceEachAndAreCapped) {
  // The reasons follow the heuristic's own order and not the import order:
  // NtQueryInformationProcess is imported first here and reported last. Three names at 10 points
  // each make 30.
  const PeHeuristicResult all = analyze_layout(with_imports(
      {"NtQueryInformationProcess", "IsDebuggerPresent", "CheckRemoteDebuggerPresent"}));
  EXPECT_THAT(all.reasons, ElementsAre("anti-analysis import 'IsDebuggerPresent'",
                                       "anti-analysis import 'CheckRemoteDebuggerPresent'",
                                       "anti-analysis import 'NtQueryInformationProcess'"));
  EXPECT_EQ(all.score, 30u);

  PeLayout twice = with_imports({"IsDebuggerPresent"});
  // The same name from a second library adds neither a reason nor points.
  twice.imports.push_back({"B.dll", {"IsDebuggerPresent"}, {}});
  const PeHeuristicResult once = analyze_layout(twice);
  EXPECT_THAT(once.reasons, ElementsAre("anti-analysis import 'IsDebuggerPresent'"));
  EXPECT_EQ(once.score, 10u);
}

// The sum is 30 for entropy, 50 for injection, 20 for TLS, 15 for the packer marker and 30 for
// three anti-analysis imports. The one section named UPX1 causes two of the signs, through its
// content and through its name in the header.
TEST(PeHeuristic, EverySignScores145InCheckOrder) {
  PeLayout layout =
      with_imports({"IsDebuggerPresent", "CheckRemoteDebuggerPresent", "NtQueryInformationProcess",
                    "VirtualAlloc", "WriteProcessMemory", "CreateRemoteThread"});
  layout.sections.push_back(section("UPX1", uniform_bytes(4096)));
  layout.tls_callbacks = std::vector<std::uint32_t>{0x1000};
  const PeHeuristicResult result = analyze_layout(layout);
  EXPECT_THAT(result.reasons,
              ElementsAre("high entropy section 'UPX1' (8.00)",
                          "process injection imports (VirtualAlloc + WriteProcessMemory + "
                          "CreateRemoteThread)",
                          "has TLS callbacks", "packer signature 'UPX1'",
                          "anti-analysis import 'IsDebuggerPresent'",
                          "anti-analysis import 'CheckRemoteDebuggerPresent'",
                          "anti-analysis import 'NtQueryInformationProcess'"));
  EXPECT_EQ(result.score, 145u);
}

TEST(PeHeuristic, ContentThatIsNotAPeGivesNoResult) {
  // The rest of this image stays intact, so the swapped first two bytes alone are the reason it is
  // refused.
  std::string zm = build_pe(plain_pe());
  zm[0] = 'Z';
  zm[1] = 'M';
  EXPECT_FALSE(analyze_bytes(zm));
  EXPECT_FALSE(analyze_bytes("M"));
  EXPECT_FALSE(analyze_bytes("MZ"));
  // Long enough for a whole DOS header, but its PE header offset reads as 0. That points back at
  // "MZ", where the PE signature would have to be.
  EXPECT_FALSE(analyze_bytes(std::string("MZ") + std::string(200, '\0')));
}

}  // namespace
}  // namespace korvanel::testing
