// Images aligned below the page size with equal section and file alignment are mapped as the
// file lies; these cases hold the edges of that mapping: which images are flat, where the image
// ends, and how much of a section comes from the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "scanner/pe_builder.h"
#include "scanner/pe_file.h"

namespace korvanel::testing {
namespace {

constexpr std::size_t kSectionAlignmentField = kOptionalOffset + 32;
constexpr std::size_t kFileAlignmentField = kOptionalOffset + 36;
constexpr std::size_t kSizeOfImageField = kOptionalOffset + 56;

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// The offset of section `index`'s header.
std::size_t section_header(const std::string& bytes, std::size_t index) {
  std::uint16_t optional_size = 0;
  std::memcpy(&optional_size, bytes.data() + kCoffOffset + 16, 2);
  return kOptionalOffset + optional_size + 40 * index;
}

// plain_pe's code, a 4096-byte data section and the imports, flat at 0x200.
std::string flat_image() {
  PeLayout layout = plain_pe();
  layout.flat_alignment = 0x200;
  layout.sections.push_back(section(".data", uniform_bytes(4096), kDataSection));
  return build_pe(layout);
}

constexpr std::size_t kData = 1;
constexpr std::size_t kImports = 2;

TEST(PeFlatImages, OnlyEqualSectionAndFileAlignmentsBelowAPageAreFlat) {
  const std::string flat = flat_image();
  struct Case {
    const char* what;
    std::uint32_t section_alignment;
    std::uint32_t file_alignment;
    bool flat;
  };
  const Case cases[] = {
      {"both 0x200", 0x200, 0x200, true},
      {"both 0x80", 0x80, 0x80, true},
      {"file alignment below the section's", 0x200, 0x100, false},
      {"file alignment above the section's", 0x200, 0x400, false},
      {"both a page", 0x1000, 0x1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = flat;
    put_u32(bytes, kSectionAlignmentField, c.section_alignment);
    put_u32(bytes, kFileAlignmentField, c.file_alignment);
    // Raw fields that name nothing: only a flat mapping finds the sections' bytes.
    for (const std::size_t i : {kData, kImports}) put_u32(bytes, section_header(bytes, i) + 16, 0);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->sections.at(kData).data_size, c.flat ? 4096u : 0u);
    EXPECT_EQ(image->imports.has("ExitProcess"), c.flat);
  }
}

TEST(PeFlatImages, ASectionEndsWhereTheImageEndsThoughTheFileGoesOn) {
  const std::string flat = flat_image();
  const std::uint32_t data_rva = u32_at(flat, section_header(flat, kData) + 12);
  struct Case {
    std::uint32_t size_of_image;
    std::uint32_t data_size;
  };
  const Case cases[] = {
      {u32_at(flat, kSizeOfImageField), 4096},
      {data_rva + 4096, 4096},
      {data_rva + 256, 256},
      {data_rva, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size_of_image);
    std::string bytes = flat;
    put_u32(bytes, kSizeOfImageField, c.size_of_image);
    ASSERT_GT(bytes.size(), data_rva + 4096u);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->sections.at(kData).data_size, c.data_size);
  }
}

// The loader maps a flat file's last page whole: what lies past the file's bytes in it reads as
// zeros, so a value cut by the end of the file is read with zeros after it.
TEST(PeFlatImages, TheLastPageReadsOnAsZerosPastTheFile) {
  PeLayout layout = plain_pe();
  layout.flat_alignment = 0x200;
  constexpr std::uint32_t kCallback = 0x1234;
  layout.tls_callbacks = std::vector<std::uint32_t>{kCallback};
  const std::string whole = build_pe(layout);
  const std::uint32_t address = static_cast<std::uint32_t>(kImageBase32 + kCallback);
  const std::size_t array = whole.rfind(std::string(reinterpret_cast<const char*>(&address), 4));
  ASSERT_NE(array, std::string::npos);
  ASSERT_LE(array + 8, u32_at(whole, kSizeOfImageField));
  struct Case {
    const char* what;
    std::size_t length;
    bool callbacks;
  };
  const Case cases[] = {
      {"whole", whole.size(), true},
      {"cut after the callback's two low bytes", array + 2, true},
      {"cut before the callback", array, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = whole.substr(0, c.length);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->tls_callbacks, c.callbacks);
  }
}

}  // namespace
}  // namespace korvanel::testing
