#include "scanner/pe_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <set>

#include "scanner/pe_builder.h"

namespace korvanel::testing {
namespace {

// What a reader keeps of a list of imports: how many entries, and the distinct names.
struct ImportSummary {
  std::uint64_t count = 0;
  std::set<std::string> names;
  bool operator==(const ImportSummary&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ImportSummary& summary) {
  out << summary.count << " entries:";
  for (const std::string& name : summary.names) out << " " << name;
  return out;
}

ImportSummary import_names(const pe::PeFile& image) {
  ImportSummary summary{image.imports.count, {}};
  for (const std::string_view name : image.imports.names) summary.names.emplace(name);
  return summary;
}

// The summary of entries listed one by one (nothing: by ordinal or without a readable name).
ImportSummary listed(const std::vector<std::optional<std::string>>& entries) {
  ImportSummary summary{entries.size(), {}};
  for (const auto& entry : entries) {
    if (entry) summary.names.insert(*entry);
  }
  return summary;
}

class PeFormats : public ::testing::TestWithParam<bool> {};

TEST_P(PeFormats, ReadsHeadersSectionsAndImports) {
  PeLayout layout;
  layout.pe32_plus = GetParam();
  layout.time_date_stamp = 0x5f000000;
  layout.characteristics = 0x2102;
  layout.subsystem = 2;
  layout.size_of_code = 0x1234;
  layout.directories[9] = {0x3000, 0x18};
  layout.sections.push_back(section(".text", std::string(100, 'x')));
  layout.sections.back().virtual_size = 0x200;
  layout.sections.push_back(section("LONGNAME", std::string(10, 'y'), kDataSection));
  layout.imports.push_back({"KERNEL32.dll", {"VirtualAlloc", "ExitProcess"}, {7}});
  layout.imports.push_back({"USER32.dll", {"MessageBoxA"}, {}});
  const std::string bytes = build_pe(layout);

  const auto image = pe::parse(bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->time_date_stamp, 0x5f000000u);
  EXPECT_EQ(image->characteristics, 0x2102);
  ASSERT_TRUE(image->optional_header);
  EXPECT_EQ(image->optional_header->pe32_plus, GetParam());
  EXPECT_EQ(image->optional_header->subsystem, 2);
  EXPECT_EQ(image->optional_header->size_of_code, 0x1234u);
  EXPECT_EQ(image->optional_header->number_of_rva_and_sizes, 16u);
  EXPECT_EQ(image->optional_header->data_directories.size(), 16u);

  ASSERT_EQ(image->sections.size(), 3u);
  const pe::Section& text = image->sections[0];
  EXPECT_EQ(text.name, ".text");
  EXPECT_EQ(text.virtual_size, 0x200u);
  EXPECT_EQ(text.size_of_raw_data, 100u);
  EXPECT_EQ(text.characteristics, 0x60000020u);
  EXPECT_EQ(bytes.substr(text.pointer_to_raw_data, 100), std::string(100, 'x'));
  EXPECT_EQ(image->sections[1].name, "LONGNAME");
  EXPECT_EQ(image->sections[2].name, ".idata");

  const std::vector<std::optional<std::string>> expected = {"VirtualAlloc", "ExitProcess",
                                                            std::nullopt, "MessageBoxA"};
  EXPECT_EQ(import_names(*image), listed(expected));

  const auto tls = image->directory(pe::kDirTls);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->rva, 0x3000u);
  EXPECT_EQ(tls->size, 0x18u);
  EXPECT_FALSE(image->directory(pe::kDirCertificate));  // both fields zero: absent
}

INSTANTIATE_TEST_SUITE_P(Pe32AndPe32Plus, PeFormats, ::testing::Bool());

TEST(PeFile, ImageWithoutOptionalHeaderKeepsSectionsButHasNoDirectories) {
  PeLayout layout = plain_pe();
  layout.optional_header = false;
  const std::string bytes = build_pe(layout);
  const auto image = pe::parse(bytes);
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->optional_header);
  EXPECT_EQ(image->sections.size(), 2u);  // .text and .idata
  EXPECT_EQ(image->imports.count, 0u);    // unreachable without the import directory
  EXPECT_FALSE(image->directory(1));
}

TEST(PeFile, DirectoriesFollowNumberOfRvaAndSizes) {
  PeLayout layout = plain_pe();
  layout.number_of_rva_and_sizes = 9;
  const std::string bytes_nine = build_pe(layout);
  const auto nine = pe::parse(bytes_nine);
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->optional_header->data_directories.size(), 9u);
  EXPECT_FALSE(nine->directory(pe::kDirTls));

  // A count far above 16 reads only the 16 entries the header can hold.
  std::string bytes = build_pe(plain_pe());
  put_u32(bytes, kOptionalOffset + 92, 0xffffffff);
  const auto huge = pe::parse(bytes);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->optional_header->number_of_rva_and_sizes, 0xffffffffu);
  EXPECT_EQ(huge->optional_header->data_directories.size(), 16u);
}

TEST(PeFile, EntryWithRvaButNoSizeExists) {
  PeLayout layout = plain_pe();
  layout.directories[9] = {0x4000, 0};
  const std::string bytes = build_pe(layout);
  const auto image = pe::parse(bytes);
  ASSERT_TRUE(image);
  const auto tls = image->directory(pe::kDirTls);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->size, 0u);
}

// Offset of the first section header in a plain_pe() image.
constexpr std::size_t kPlainSectionTable = kOptionalOffset + 96 + 16 * 8;

TEST(PeFile, EveryTruncationOfTheHeadersIsRejectedAndLaterOnesParse) {
  const std::string bytes = build_pe(plain_pe());
  const std::size_t headers_end = kPlainSectionTable + 2 * 40;
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const auto image = pe::parse(std::string_view(bytes).substr(0, length));
    EXPECT_EQ(image.has_value(), length >= headers_end) << "length " << length;
  }
}

struct Mutation {
  const char* what;
  std::size_t offset;
  std::uint32_t value;
  int width;  // 2 or 4
};

class MalformedHeaders : public ::testing::TestWithParam<Mutation> {};

TEST_P(MalformedHeaders, AreNotAPe) {
  std::string bytes = build_pe(plain_pe());
  const Mutation& m = GetParam();
  if (m.width == 2) {
    put_u16(bytes, m.offset, static_cast<std::uint16_t>(m.value));
  } else {
    put_u32(bytes, m.offset, m.value);
  }
  EXPECT_FALSE(pe::parse(bytes)) << m.what;
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MalformedHeaders,
    ::testing::Values(Mutation{"no MZ", 0, 0x4d5a, 2},
                      Mutation{"e_lfanew past the end", 0x3c, 0x100000, 4},
                      Mutation{"e_lfanew at the last bytes", 0x3c, 0xfffffffe, 4},
                      Mutation{"e_lfanew inside the DOS header", 0x3c, 0x3c, 4},
                      Mutation{"bad signature", kPeOffset, 0x00014550, 4},
                      Mutation{"ROM optional header magic", kOptionalOffset, 0x107, 2},
                      // The loader cannot find the sections: their table lies past the end.
                      Mutation{"section table past the end", kCoffOffset + 16, 0xffff, 2},
                      Mutation{"section count past the end", kCoffOffset + 2, 0xffff, 2}));

TEST(PeFile, MalformedImportTablesLoseOnlyTheirImports) {
  const std::string good = build_pe(plain_pe());
  const std::size_t import_dir = kOptionalOffset + 96 + 8;

  std::string unmapped = good;
  put_u32(unmapped, import_dir, 0x7fff0000);
  const auto a = pe::parse(unmapped);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->imports.count, 0u);
  EXPECT_EQ(a->sections.size(), 2u);

  // The file ends inside the last name, before its terminator.
  const std::string cut = good.substr(0, good.rfind("GetLastError") + 5);
  const auto b = pe::parse(cut);  // names are views into `cut`
  ASSERT_TRUE(b);
  EXPECT_EQ(import_names(*b), listed({"GetModuleHandleA", "GetProcAddress", "ExitProcess",
                                      "LoadLibraryA", std::nullopt}));
}

TEST(PeFile, HintNameOutsideEverySectionGivesAnEntryWithoutName) {
  PeLayout layout;
  layout.imports.push_back({"A.dll", {"OnlyName"}, {}});
  std::string bytes = build_pe(layout);
  const std::size_t idata = bytes.find("OnlyName") - 2;
  // First lookup-table slot sits right after the two descriptors.
  const std::size_t idata_start = idata - (2 * 20 + 2 * 4);
  put_u32(bytes, idata_start + 40, 0x00700000);
  const auto image = pe::parse(bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(import_names(*image), listed({std::nullopt}));
}

// The offset of section `name`'s header in an image the builder made (PE32).
std::size_t section_header(const std::string& bytes, std::string_view name) {
  const std::size_t table = kOptionalOffset + 96 + 16 * 8;
  for (std::size_t at = table; at + 40 <= bytes.size(); at += 40) {
    if (std::string_view(bytes).substr(at, name.size()) == name) return at;
  }
  return std::string::npos;
}

TEST(PeFile, ImportsAreBoundedByTheFileNotByACount) {
  PeLayout layout;
  layout.imports.push_back({"A.dll", std::vector<std::string>(30'000, "F"), {}});
  const std::string bytes = build_pe(layout);
  const auto image = pe::parse(bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->imports.count, 30'000u);

  // Descriptors that all point at the same thunk table cannot list more imports than the file
  // holds thunks.
  PeLayout shared;
  std::vector<DllImports> dlls(200, DllImports{"S.dll", std::vector<std::string>(100, "G"), {}});
  shared.imports = dlls;
  std::string repeated = build_pe(shared);
  ASSERT_EQ(pe::parse(repeated)->imports.count, 200u * 100u);
  std::uint32_t table_rva = 0;
  std::memcpy(&table_rva, repeated.data() + kOptionalOffset + 96 + 8, 4);
  const std::size_t idata = section_header(repeated, ".idata");
  std::uint32_t idata_rva = 0;
  std::uint32_t idata_raw = 0;
  std::memcpy(&idata_rva, repeated.data() + idata + 12, 4);
  std::memcpy(&idata_raw, repeated.data() + idata + 20, 4);
  const std::size_t descriptors = idata_raw + (table_rva - idata_rva);
  std::uint32_t first_table = 0;
  std::memcpy(&first_table, repeated.data() + descriptors, 4);
  // Every descriptor now lists the first one's table, stretched over the whole section.
  for (std::size_t i = 0; i < 200; ++i) put_u32(repeated, descriptors + i * 20, first_table);
  const std::size_t first_thunk = idata_raw + (first_table - idata_rva);
  for (std::size_t at = first_thunk + 100 * 4; at + 4 <= first_thunk + 300 * 4; at += 4) {
    put_u32(repeated, at, 0x80000001);  // ordinal thunks in place of the terminator and beyond
  }
  const auto parsed = pe::parse(repeated);
  ASSERT_TRUE(parsed);
  EXPECT_LE(parsed->imports.count, repeated.size() / 4);
  EXPECT_GT(parsed->imports.count, 300u);
}

TEST(PeFile, RawPointersAreRoundedDownAsTheLoaderDoes) {
  // Place .idata at a multiple of 0x200, then store its pointer 0x10 past that: the loader still
  // reads the section from the rounded offset, and so must the reader.
  PeLayout layout = plain_pe();
  std::string bytes = build_pe(layout);
  std::uint32_t pointer = 0;
  std::size_t header = section_header(bytes, ".idata");
  ASSERT_NE(header, std::string::npos);
  std::memcpy(&pointer, bytes.data() + header + 20, 4);
  layout.sections[0].data += std::string((0x200 - pointer % 0x200) % 0x200, '\xcc');
  bytes = build_pe(layout);
  header = section_header(bytes, ".idata");
  std::memcpy(&pointer, bytes.data() + header + 20, 4);
  ASSERT_EQ(pointer % 0x200, 0u);
  const auto expected = pe::parse(bytes);
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->imports.count, 5u);

  put_u32(bytes, header + 20, pointer + 0x10);
  struct Case {
    std::uint32_t file_alignment;
    bool rounded;
  };
  for (const Case c : {Case{0x200, true}, Case{0x1000, true}, Case{0x100, false}}) {
    put_u32(bytes, kOptionalOffset + 36, c.file_alignment);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image);
    const auto names = import_names(*image);
    const auto wanted = import_names(*expected);
    if (c.rounded) {
      EXPECT_EQ(names, wanted) << c.file_alignment;
    } else {
      EXPECT_NE(names, wanted) << c.file_alignment;
    }
    // The table keeps the stored pointer; the mapped bytes (and so the entropy) start where the
    // loader reads them.
    const pe::Section& mapped = image->sections.back();
    EXPECT_EQ(mapped.pointer_to_raw_data, pointer + 0x10);
    EXPECT_EQ(mapped.data_offset, c.rounded ? pointer : pointer + 0x10) << c.file_alignment;
  }
}

// Where the builder put a PE32 image's import section, and RVA <-> file offset inside it.
struct ImportSection {
  std::size_t header = 0;  // the section header's offset
  std::uint32_t rva = 0;
  std::uint32_t raw = 0;

  explicit ImportSection(const std::string& bytes) : header(section_header(bytes, ".idata")) {
    std::memcpy(&rva, bytes.data() + header + 12, 4);
    std::memcpy(&raw, bytes.data() + header + 20, 4);
  }
  std::uint32_t rva_of(std::size_t offset) const {
    return rva + static_cast<std::uint32_t>(offset - raw);
  }
  // Every lookup and address table slot holding `from` now holds `to`.
  void repoint(std::string& bytes, std::uint32_t from, std::uint32_t to) const {
    for (std::size_t at = raw; at + 4 <= bytes.size(); at += 2) {
      std::uint32_t value = 0;
      std::memcpy(&value, bytes.data() + at, 4);
      if (value == from) put_u32(bytes, at, to);
    }
  }
};

// The RVA of the hint/name entry of `name`.
std::uint32_t hint_name_rva(const std::string& bytes, const ImportSection& idata,
                            const std::string& name) {
  return idata.rva_of(bytes.find(std::string(1, '\0') + name + '\0') + 1 - 2);
}

TEST(PeFile, ManyThunksOnFewLongNamesAreEachCountedAndTheNamesKeptOnce) {
  const std::string first(511, 'N');
  const std::string second(511, 'M');
  PeLayout layout;
  std::vector<std::string> names(100'000, "F");
  names[0] = first;
  names[1] = second;
  names.back() = "Last";
  layout.imports.push_back({"A.dll", names, {}});
  const std::string plain = build_pe(layout);
  const ImportSection idata(plain);
  const std::uint32_t first_rva = hint_name_rva(plain, idata, first);
  const std::uint32_t second_rva = hint_name_rva(plain, idata, second);
  std::uint32_t table_rva = 0;
  std::memcpy(&table_rva, plain.data() + idata.raw, 4);
  const std::size_t table = idata.raw + (table_rva - idata.rva);
  // The builder gives every "F" its own entry; every thunk but the last now names one of the
  // long ones, whose 511 bytes read once per thunk would cost more than the file's size.
  for (const bool in_turn : {false, true}) {
    std::string bytes = plain;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      put_u32(bytes, table + 4 * i, in_turn && i % 2 == 1 ? second_rva : first_rva);
    }
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image);
    // Every thunk is still an import, and the name after the flood is not lost to it.
    ImportSummary expected{names.size(), {first, "Last"}};
    if (in_turn) expected.names.insert(second);
    EXPECT_EQ(import_names(*image), expected) << in_turn;
    // Names are views into the file.
    for (const std::string_view name : image->imports.names) {
      EXPECT_TRUE(name.data() >= bytes.data() && name.data() < bytes.data() + bytes.size());
    }
  }
}

// Valid descriptors that share one long table, placed first, must not keep the reader from the
// descriptors after them: a table read once is read and counted once, whoever points at it.
TEST(PeFile, DescriptorsSharingATableHideNoLaterDescriptor) {
  struct Case {
    const char* what;
    std::size_t sharing;  // descriptors after the first that point at its table
    std::uint32_t step;   // how far into the table each one points (bytes, times its place)
  };
  const Case cases[] = {
      {"a few at its start", 8, 0},
      {"a few into it", 8, 4},
      {"many at its start", 200, 0},
      {"many into it", 200, 4},
      {"many into it out of step with its thunks", 200, 1},
  };
  const std::vector<std::string> telling = {"VirtualAllocEx", "WriteProcessMemory",
                                            "CreateRemoteThread"};
  for (const Case& c : cases) {
    PeLayout layout;
    layout.imports.push_back({"KERNEL32.dll", std::vector<std::string>(2048, "ExitProcess"), {}});
    for (std::size_t i = 0; i < c.sharing; ++i) layout.imports.push_back({"K.dll", {"Sleep"}, {}});
    layout.imports.push_back({"R.dll", telling, {}});
    std::string bytes = build_pe(layout);
    const ImportSection idata(bytes);
    std::uint32_t descriptors_rva = 0;
    std::memcpy(&descriptors_rva, bytes.data() + kOptionalOffset + 96 + 8, 4);
    const std::size_t descriptors = idata.raw + (descriptors_rva - idata.rva);
    std::uint32_t shared = 0;
    std::memcpy(&shared, bytes.data() + descriptors, 4);
    for (std::size_t i = 1; i <= c.sharing; ++i) {
      const auto into = static_cast<std::uint32_t>(shared + c.step * i);
      put_u32(bytes, descriptors + i * 20, into);
      put_u32(bytes, descriptors + i * 20 + 16, into);
    }
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    for (const std::string& name : telling) EXPECT_TRUE(image->imports.has(name)) << c.what << name;
    if (c.step % 4 == 0) {
      // Every entry of the shared table and of the last descriptor, each once.
      EXPECT_EQ(image->imports.count, 2048u + telling.size()) << c.what;
    }
  }
}

// The reader maps addresses as the loader does; each case edits a plain image, and the names it
// should then read follow.
TEST(PeFile, AddressesMapAsTheLoaderMapsThem) {
  const std::vector<std::optional<std::string>> all = {
      "GetModuleHandleA", "GetProcAddress", "ExitProcess", "LoadLibraryA", "GetLastError"};
  PeLayout layout = plain_pe();
  layout.overlay = std::string(0x2000, 'o');  // so that a section can run past the next one
  const std::string plain = build_pe(layout);
  const ImportSection idata(plain);
  const std::size_t text = section_header(plain, ".text");
  const std::uint32_t size_of_headers = static_cast<std::uint32_t>(kPlainSectionTable + 2 * 40);
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
    std::vector<std::optional<std::string>> names;
  };
  const Case cases[] = {
      {"unchanged", [](std::string&) {}, all},
      {"a section's raw size running to the end of the file",
       [&](std::string& b) {
         std::uint32_t raw = 0;
         std::memcpy(&raw, b.data() + text + 20, 4);
         put_u32(b, text + 16, static_cast<std::uint32_t>(b.size()) - raw);
       },
       all},
      {"names past VirtualSize read as the loader's zeros",
       [&](std::string& b) {
         const std::uint32_t first = hint_name_rva(b, idata, "GetModuleHandleA");
         put_u32(b, idata.header + 8, first - idata.rva);
       },
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"a name cut by the end of the file's bytes ends there",
       [&](std::string& b) {
         const std::uint32_t last = hint_name_rva(b, idata, "GetLastError");
         put_u32(b, idata.header + 8, last - idata.rva + 2 + 3);
       },
       {"GetModuleHandleA", "GetProcAddress", "ExitProcess", "LoadLibraryA", "Get"}},
      {"a hint/name entry inside the headers",
       [&](std::string& b) {
         // The DOS header's unused bytes hold the entry; the loader maps the headers at 0.
         b.replace(4, 14, std::string("\0\0LoadLibraryA", 14));
         put_u32(b, kOptionalOffset + 60, size_of_headers);
         idata.repoint(b, hint_name_rva(b, idata, "ExitProcess"), 4);
       },
       {"GetModuleHandleA", "GetProcAddress", "LoadLibraryA", "LoadLibraryA", "GetLastError"}},
      {"the same entry beyond SizeOfHeaders",
       [&](std::string& b) {
         b.replace(4, 14, std::string("\0\0LoadLibraryA", 14));
         put_u32(b, kOptionalOffset + 60, 4);
         idata.repoint(b, hint_name_rva(b, idata, "ExitProcess"), 4);
       },
       {"GetModuleHandleA", "GetProcAddress", std::nullopt, "LoadLibraryA", "GetLastError"}},
  };
  for (const Case& c : cases) {
    std::string bytes = plain;
    c.edit(bytes);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(import_names(*image), listed(c.names)) << c.what;
  }
}

TEST(PeFile, DisplayNamesAndRawData) {
  pe::Section invalid;
  invalid.name = "\xff\xfe";
  EXPECT_EQ(pe::display_name(invalid), "?");
  pe::Section text;
  text.name = ".text";
  EXPECT_EQ(pe::display_name(text), ".text");

  const std::string file = "0123456789";
  pe::Section s;
  s.data_offset = 4;
  s.data_size = 6;
  EXPECT_EQ(pe::raw_data(file, s), "456789");
  s.data_size = 0;
  EXPECT_FALSE(pe::raw_data(file, s));
  s.data_offset = 10;
  s.data_size = 3;
  EXPECT_FALSE(pe::raw_data(file, s));
}

// A section maps min(VirtualSize, SizeOfRawData) bytes from the file (SizeOfRawData where
// VirtualSize is 0), as far as the file has them; its entropy is measured over those alone.
TEST(PeFile, SectionsMeasureTheBytesTheLoaderMaps) {
  struct Case {
    const char* what;
    std::string data;
    std::optional<std::uint32_t> virtual_size;
    std::optional<std::uint32_t> raw_size;
    std::uint32_t mapped;
    std::optional<double> entropy;
  };
  const std::string random = uniform_bytes(4096);
  const Case cases[] = {
      {"raw data doubled over zeros past VirtualSize", random + std::string(4096, '\0'), 4096,
       std::nullopt, 4096, 8.0},
      {"VirtualSize 0 maps SizeOfRawData", random, 0, std::nullopt, 4096, 8.0},
      {"VirtualSize past the raw data", random, 0x10000, std::nullopt, 4096, 8.0},
      {"raw data cut by the end of the file", random, 0x100000, 0x100000, 4096, 8.0},
      {"no raw data", random, 4096, 0, 0, std::nullopt},
      {"nothing mapped", random, 0, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    PeLayout layout;
    layout.sections.push_back(section(".s", c.data));
    layout.sections.back().virtual_size = c.virtual_size;
    layout.sections.back().raw_size = c.raw_size;
    const std::string bytes = build_pe(layout);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    const pe::Section& s = image->sections.at(0);
    EXPECT_EQ(s.data_size, c.mapped) << c.what;
    if (c.mapped > 0) {
      EXPECT_EQ(bytes.substr(s.data_offset, 4096), random) << c.what;
    }
    EXPECT_EQ(s.entropy, c.entropy) << c.what;
  }
}

TEST(PeFile, RangesFromRunningCountsAgreeWithADirectCount) {
  // Bytes whose counts differ from block to block, so that a count taken from the wrong
  // boundary shows.
  std::string bytes(300'000, '\0');
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    state = state * 1103515245 + 12345;
    bytes[i] = static_cast<char>((state >> 16) % (1 + i / 4096 % 200));
  }
  pe::RangeEntropy ranges(bytes);
  const std::string_view all(bytes);
  for (int pass = 0; pass < 3; ++pass) (void)ranges.of(all);  // spend the direct budget
  for (const auto& [offset, length] : {std::pair<std::size_t, std::size_t>{12345, 200'000},
                                       {0, 8191},
                                       {1023, 1026},
                                       {1600, 3000},
                                       {65535, 65538},
                                       {65536 + 700, 131072},
                                       {100, bytes.size() - 100},
                                       {bytes.size() - 5000, 5000},
                                       {0, bytes.size()}}) {
    EXPECT_DOUBLE_EQ(ranges.of(all.substr(offset, length)),
                     pe::shannon_entropy(all.substr(offset, length)))
        << offset << "+" << length;
  }
}

// The offset of section `index`'s header in a PE32 image the builder made.
std::size_t header_of(std::size_t index) { return kPlainSectionTable + 40 * index; }

TEST(PeFile, DistinctImportNamesPastTheBudgetAreCountedButNotKept) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < pe::kMaxImportNames + 100; ++i)
    names.push_back("F" + std::to_string(i));
  names.push_back("F0");  // a name kept already is kept whenever it comes again
  PeLayout layout;
  layout.imports.push_back({"A.dll", names, {}});
  const std::string bytes = build_pe(layout);
  const auto image = pe::parse(bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->imports.count, names.size());
  EXPECT_EQ(image->imports.names.size(), pe::kMaxImportNames);
  EXPECT_TRUE(image->imports.has("F0"));
  EXPECT_TRUE(image->imports.has("F" + std::to_string(pe::kMaxImportNames - 1)));
  EXPECT_FALSE(image->imports.has("F" + std::to_string(pe::kMaxImportNames)));
}

// An image aligned below the page size, its section alignment equal to its file alignment, is
// mapped as the file lies: its RVAs name the bytes at the same offsets, whatever its sections'
// raw fields say, as far as SizeOfImage and the file reach.
TEST(PeFile, LowAlignmentImagesAreReadAsTheFileLies) {
  PeLayout layout = plain_pe();
  layout.flat_alignment = 0x200;
  layout.sections.push_back(section(".data", uniform_bytes(4096), kDataSection));
  const std::string flat = build_pe(layout);
  constexpr std::size_t kData = 1;
  constexpr std::size_t kImports = 2;
  std::uint32_t imports_rva = 0;
  std::memcpy(&imports_rva, flat.data() + header_of(kImports) + 12, 4);
  ASSERT_EQ(flat.substr(header_of(kImports), 6), ".idata");
  const std::vector<std::optional<std::string>> all = {
      "GetModuleHandleA", "GetProcAddress", "ExitProcess", "LoadLibraryA", "GetLastError"};
  const auto raw_field = [](std::string& b, std::size_t field, std::uint32_t value) {
    put_u32(b, header_of(kData) + field, value);
    put_u32(b, header_of(kImports) + field, value);
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
    std::vector<std::optional<std::string>> names;
    std::optional<double> data_entropy;
  };
  const Case cases[] = {
      {"as built", [](std::string&) {}, all, 8.0},
      {"raw sizes of 0", [&](std::string& b) { raw_field(b, 16, 0); }, all, 8.0},
      {"raw pointers past the file", [&](std::string& b) { raw_field(b, 20, 0x7fff0000); }, all,
       8.0},
      {"SizeOfImage ending where the imports start",
       [&](std::string& b) { put_u32(b, kOptionalOffset + 56, imports_rva); },
       {},
       8.0},
      {"page-aligned sections are mapped by their raw fields",
       [&](std::string& b) {
         raw_field(b, 16, 0);
         put_u32(b, kOptionalOffset + 32, 0x1000);
       },
       {},
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::string bytes = flat;
    c.edit(bytes);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(import_names(*image), listed(c.names)) << c.what;
    EXPECT_EQ(image->sections.at(kData).entropy, c.data_entropy) << c.what;
  }
}

// With no section table to place, SizeOfOptionalHeader plays no part: the loader reads the
// optional header where it always lies.
TEST(PeFile, WithoutSectionsAnOptionalHeaderSizeOfZeroHidesNothing) {
  PeLayout layout = plain_pe();
  layout.flat_alignment = 0x200;
  std::string plain = build_pe(layout);
  put_u16(plain, kCoffOffset + 2, 0);   // NumberOfSections
  put_u16(plain, kCoffOffset + 16, 0);  // SizeOfOptionalHeader
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
  };
  const Case cases[] = {
      {"mapped flat", [](std::string&) {}},
      {"headers mapped over the whole file",
       [](std::string& b) {
         put_u32(b, kOptionalOffset + 32, 0x1000);
         put_u32(b, kOptionalOffset + 60, static_cast<std::uint32_t>(b.size()));
       }},
  };
  for (const Case& c : cases) {
    std::string bytes = plain;
    c.edit(bytes);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    EXPECT_TRUE(image->sections.empty()) << c.what;
    ASSERT_TRUE(image->optional_header) << c.what;
    EXPECT_EQ(import_names(*image), listed({"GetModuleHandleA", "GetProcAddress", "ExitProcess",
                                            "LoadLibraryA", "GetLastError"}))
        << c.what;
  }
}

TEST_P(PeFormats, DelayLoadImportsFollowTheOrdinaryOnes) {
  for (const bool addresses : {false, true}) {
    if (addresses && GetParam()) continue;  // the form that holds addresses predates PE32+
    PeLayout layout = plain_pe();
    layout.pe32_plus = GetParam();
    layout.delay_addresses = addresses;
    layout.delay_imports.push_back({"KERNEL32.dll", {"VirtualAllocEx", "WriteProcessMemory"}, {9}});
    layout.delay_imports.push_back({"USER32.dll", {"CreateRemoteThread"}, {}});
    const std::string bytes = build_pe(layout);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image);
    const std::vector<std::optional<std::string>> expected = {
        "GetModuleHandleA",   "GetProcAddress", "ExitProcess",
        "LoadLibraryA",       "GetLastError",   "VirtualAllocEx",
        "WriteProcessMemory", std::nullopt,     "CreateRemoteThread"};
    EXPECT_EQ(import_names(*image), listed(expected)) << addresses;
  }
}

TEST(PeFile, DelayLoadDescriptorsEndAtOneWithoutADllName) {
  PeLayout layout;
  layout.delay_imports.push_back({"A.dll", {"First"}, {}});
  layout.delay_imports.push_back({"B.dll", {"Second"}, {}});
  layout.delay_imports.push_back({"C.dll", {"Third"}, {}});
  const std::string plain = build_pe(layout);
  std::uint32_t table_rva = 0;
  std::memcpy(&table_rva, plain.data() + kOptionalOffset + 96 + 13 * 8, 4);
  std::uint32_t idata_rva = 0;
  std::uint32_t idata_raw = 0;
  std::memcpy(&idata_rva, plain.data() + header_of(0) + 12, 4);
  std::memcpy(&idata_raw, plain.data() + header_of(0) + 20, 4);
  const std::size_t descriptors = idata_raw + (table_rva - idata_rva);
  struct Case {
    const char* what;
    std::size_t field;  // offset within the descriptors, cleared
    std::vector<std::optional<std::string>> names;
  };
  const Case cases[] = {
      {"the first without a name table is skipped", 16, {"Second", "Third"}},
      {"the second without a DLL name ends the walk", 32 + 4, {"First"}},
  };
  for (const Case& c : cases) {
    std::string bytes = plain;
    put_u32(bytes, descriptors + c.field, 0);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(import_names(*image), listed(c.names)) << c.what;
  }
}

// The loader reads the optional header's fields and directories at their own offsets;
// SizeOfOptionalHeader only says where the section table starts.
TEST(PeFile, SizeOfOptionalHeaderOnlyPlacesTheSectionTable) {
  const std::string plain = build_pe(plain_pe());
  const auto expected = pe::parse(plain);
  ASSERT_TRUE(expected);

  // Only the first directory inside SizeOfOptionalHeader: the section table moves up over the
  // others, the first section's name field holding the import directory's entry.
  constexpr std::size_t kCut = 96 + 8;
  std::string cut = plain;
  const std::string table = plain.substr(kPlainSectionTable, 2 * 40);
  std::fill(cut.begin() + kOptionalOffset + kCut, cut.begin() + kPlainSectionTable + 2 * 40, '\0');
  cut.replace(kOptionalOffset + kCut, table.size(), table);
  cut.replace(kOptionalOffset + kCut, 8, plain.substr(kOptionalOffset + 96 + 8, 8));
  put_u16(cut, kCoffOffset + 16, kCut);
  const auto image = pe::parse(cut);
  ASSERT_TRUE(image);
  EXPECT_EQ(import_names(*image), import_names(*expected));
  ASSERT_EQ(image->sections.size(), 2u);
  EXPECT_EQ(image->sections[1].name, ".idata");

  // Sizes below the fixed header still leave every field and directory readable.
  for (const std::uint16_t size : {1, 95, 111}) {
    std::string bytes = plain;
    put_u16(bytes, kCoffOffset + 16, size);
    const auto small = pe::parse(bytes);
    ASSERT_TRUE(small) << size;
    ASSERT_TRUE(small->optional_header) << size;
    EXPECT_EQ(small->optional_header->subsystem, 3) << size;
    EXPECT_EQ(small->optional_header->data_directories.size(), 16u) << size;
    ASSERT_TRUE(small->directory(1)) << size;
    EXPECT_EQ(small->directory(1)->rva, expected->directory(1)->rva) << size;
  }
}

TEST(PeFile, LongSectionNamesResolveThroughTheStringTable) {
  PeLayout layout = plain_pe();
  layout.sections.push_back(section(".eh_frame", "x"));
  layout.sections.push_back(section(".debug_info", "y"));
  const std::string plain = build_pe(layout);
  std::uint32_t strings = 0;
  std::memcpy(&strings, plain.data() + kCoffOffset + 8, 4);
  ASSERT_EQ(plain.substr(header_of(1), 3), std::string("/4\0", 3));
  ASSERT_EQ(plain.substr(header_of(2), 4), std::string("/14\0", 4));
  const auto name_field = [](std::string& b, std::size_t index, std::string_view field) {
    b.replace(header_of(index), 8, std::string(field) + std::string(8 - field.size(), '\0'));
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
    std::string first;
    std::string second;
  };
  const Case cases[] = {
      {"as GNU ld writes them", [](std::string&) {}, ".eh_frame", ".debug_info"},
      {"an index in base64", [&](std::string& b) { name_field(b, 2, "//AAAAAO"); }, ".eh_frame",
       ".debug_info"},
      {"no symbol table", [](std::string& b) { put_u32(b, kCoffOffset + 8, 0); }, "/4", "/14"},
      {"a table past the end of the file",
       [&](std::string& b) { put_u32(b, kCoffOffset + 8, static_cast<std::uint32_t>(b.size())); },
       "/4", "/14"},
      {"a table size below its own field", [&](std::string& b) { put_u32(b, strings, 3); }, "/4",
       "/14"},
      {"a table size past the end of the file",
       [&](std::string& b) { put_u32(b, strings, 0x100000); }, "/4", "/14"},
      {"a name running to the table's end ends there",
       [&](std::string& b) { put_u32(b, strings, 14 + 6); }, ".eh_frame", ".debug"},
      {"an index past the table", [&](std::string& b) { name_field(b, 1, "/999"); }, "/999",
       ".debug_info"},
      {"not a number", [&](std::string& b) { name_field(b, 1, "/4x"); }, "/4x", ".debug_info"},
      {"not base64", [&](std::string& b) { name_field(b, 1, "//AAAA.E"); }, "//AAAA.E",
       ".debug_info"},
      {"a lone slash", [&](std::string& b) { name_field(b, 1, "/"); }, "/", ".debug_info"},
  };
  for (const Case& c : cases) {
    std::string bytes = plain;
    c.edit(bytes);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    ASSERT_EQ(image->sections.size(), 4u) << c.what;
    EXPECT_EQ(image->sections[0].name, ".text") << c.what;
    EXPECT_EQ(image->sections[1].name, c.first) << c.what;
    EXPECT_EQ(image->sections[2].name, c.second) << c.what;
  }
}

TEST(PeFile, ImportNamesOfUpTo512BytesAreRead) {
  for (const std::size_t length : {511u, 512u, 513u}) {
    PeLayout layout;
    layout.imports.push_back({"A.dll", {std::string(length, 'N'), "After"}, {}});
    const std::string bytes = build_pe(layout);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image);
    const std::vector<std::optional<std::string>> expected = {
        length <= 512 ? std::optional<std::string>(std::string(length, 'N')) : std::nullopt,
        "After"};
    EXPECT_EQ(import_names(*image), listed(expected)) << length;
  }
}

}  // namespace
}  // namespace korvanel::testing
