#include "scanner/pe_analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scanner/pe_builder.h"
#include "scanner/pe_file.h"

namespace korvanel::testing {
namespace {

using pe_analysis::analyze_bytes;
using pe_analysis::PeHeuristicResult;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

PeHeuristicResult analyze_layout(const PeLayout& layout) {
  const auto result = analyze_bytes(build_pe(layout));
  EXPECT_TRUE(result);
  return result.value_or(PeHeuristicResult{{"not analysed"}, 9999});
}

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

TEST(PeHeuristic, EntropyAboveThresholdNamesTheFirstSuchSection) {
  struct Case {
    const char* what;
    std::vector<SectionLayout> sections;
    std::vector<std::string> reasons;
  };
  SectionLayout empty_raw = section(".empty", uniform_bytes(256));
  empty_raw.raw_size = 0;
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

// A mingw program with a PNG icon: compressed resources and the C runtime's TLS callbacks are
// what every such program carries, not a packer's signs.
TEST(PeHeuristic, CompressedResourcesAreNotPacking) {
  constexpr std::uint32_t kResourceRva = 0x2000;  // the second section's, after a small .text
  struct Case {
    const char* what;
    std::uint32_t characteristics;
    std::array<std::uint32_t, 2> resource_directory;
    bool later_section;
    std::vector<std::string> reasons;
  };
  const std::string entropy = "high entropy section '.rsrc' (8.00)";
  const Case cases[] = {
      {"resources", kDataSection, {kResourceRva + 0x10, 0x100}, false, {"has TLS callbacks"}},
      {"resources, then a packed section", kDataSection, {kResourceRva, 0x100}, true,
       {"high entropy section '.packed' (8.00)", "has TLS callbacks"}},
      {"named .rsrc without the resource directory", kDataSection, {0, 0}, false,
       {entropy, "has TLS callbacks"}},
      {"the resource directory elsewhere", kDataSection, {0x1000, 0x100}, false,
       {entropy, "has TLS callbacks"}},
      {"code runs from it", kCodeSection, {kResourceRva, 0x100}, false,
       {entropy, "has TLS callbacks"}},
  };
  for (const Case& c : cases) {
    PeLayout layout = plain_pe();
    layout.sections.push_back(section(".rsrc", uniform_bytes(4096), c.characteristics));
    if (c.later_section) layout.sections.push_back(section(".packed", uniform_bytes(4096)));
    layout.directories[2] = c.resource_directory;
    layout.tls_callbacks = std::vector<std::uint32_t>{0x1000};
    const std::string bytes = build_pe(layout);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    ASSERT_EQ(image->sections.at(1).virtual_address, kResourceRva) << c.what;
    const auto result = analyze_bytes(bytes);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->reasons, c.reasons) << c.what;
  }
}

TEST(PeHeuristic, RawDataPastTheEndIsMeasuredOverThePartInside) {
  PeLayout layout;
  layout.sections.push_back(section(".late", uniform_bytes(256)));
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
  for (std::size_t i = 0; i < ordinals.size(); ++i) ordinals[i] = static_cast<std::uint16_t>(i + 1);
  layout.imports.push_back({"ORD.dll", {}, ordinals});
  layout.imports.push_back(
      {"K.dll", {"VirtualAlloc", "WriteProcessMemory", "CreateRemoteThread"}, {}});
  EXPECT_EQ(analyze_layout(layout).score, 50u);
}

TEST(PeHeuristic, OverlappingSectionsCannotHideAHighEntropySection) {
  // Forty sections over shifted windows of the same low-entropy bytes, far more than the bytes
  // themselves, then a random-looking .text.
  PeLayout layout = plain_pe();
  const std::string filler(8u << 20, 'a');
  layout.sections.clear();
  layout.sections.push_back(section(".fill", filler, kDataSection));
  for (std::uint32_t i = 1; i < 40; ++i) {
    SectionLayout window = section(".win", "", kDataSection);
    window.raw_pointer = 0x1000 + i * 0x1000;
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
    std::optional<std::vector<std::uint32_t>> callbacks;
    std::uint32_t size;
    std::array<std::uint32_t, 2> entry;  // written as entry 9 where no callbacks are given
    bool fires;
  };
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
  const PeHeuristicResult all = analyze_layout(with_imports(
      {"NtQueryInformationProcess", "IsDebuggerPresent", "CheckRemoteDebuggerPresent"}));
  EXPECT_THAT(all.reasons, ElementsAre("anti-analysis import 'IsDebuggerPresent'",
                                       "anti-analysis import 'CheckRemoteDebuggerPresent'",
                                       "anti-analysis import 'NtQueryInformationProcess'"));
  EXPECT_EQ(all.score, 30u);

  PeLayout twice = with_imports({"IsDebuggerPresent"});
  twice.imports.push_back({"B.dll", {"IsDebuggerPresent"}, {}});
  const PeHeuristicResult once = analyze_layout(twice);
  EXPECT_THAT(once.reasons, ElementsAre("anti-analysis import 'IsDebuggerPresent'"));
  EXPECT_EQ(once.score, 10u);
}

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
  std::string zm = build_pe(plain_pe());
  zm[0] = 'Z';
  zm[1] = 'M';
  EXPECT_FALSE(analyze_bytes(zm));
  EXPECT_FALSE(analyze_bytes("M"));
  EXPECT_FALSE(analyze_bytes("MZ"));
  EXPECT_FALSE(analyze_bytes(std::string("MZ") + std::string(200, '\0')));
}

}  // namespace
}  // namespace korvanel::testing
