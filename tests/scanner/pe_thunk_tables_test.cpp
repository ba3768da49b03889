// How the PE reader counts imports whose thunk tables share or overlap bytes: every distinct
// thunk of every table once, whichever descriptor reaches it first and however the tables are
// out of step with each other.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "scanner/pe_builder.h"
#include "scanner/pe_file.h"

namespace korvanel::testing {
namespace {

constexpr std::uint32_t kThunksRva = 0x1000;  // the first section's, where the tables lie

// A PE32 image whose import descriptors point at `starts` (byte offsets into `words`, the 32-bit
// thunks of a section at kThunksRva), one descriptor each in that order, and whose delay-import
// descriptors (in the form that holds addresses when `delay_addresses`) point at `delay_starts`.
std::string image_with_tables(const std::vector<std::uint32_t>& words,
                              const std::vector<std::uint32_t>& starts,
                              const std::vector<std::uint32_t>& delay_starts = {},
                              bool delay_addresses = false) {
  PeLayout layout;
  std::string thunks(words.size() * 4, '\0');
  for (std::size_t i = 0; i < words.size(); ++i) put_u32(thunks, 4 * i, words[i]);
  layout.sections.push_back(section(".thk", thunks, kDataSection));
  for (std::size_t i = 0; i < starts.size(); ++i) layout.imports.push_back({"D.dll", {}, {1}});
  for (std::size_t i = 0; i < delay_starts.size(); ++i) {
    layout.delay_imports.push_back({"L.dll", {}, {1}});
  }
  layout.delay_addresses = delay_addresses;
  std::string bytes = build_pe(layout);
  const auto image = pe::parse(bytes);
  EXPECT_TRUE(image);
  if (!image) return bytes;
  const pe::Section& idata = image->sections.at(1);
  const auto offset_of = [&](std::uint32_t rva) {
    return idata.pointer_to_raw_data + (rva - idata.virtual_address);
  };
  const std::size_t descriptors = offset_of(image->directory(pe::kDirImport)->rva);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    put_u32(bytes, descriptors + 20 * i, kThunksRva + starts[i]);       // lookup table
    put_u32(bytes, descriptors + 20 * i + 16, kThunksRva + starts[i]);  // address table
  }
  if (!delay_starts.empty()) {
    const std::size_t delayed = offset_of(image->directory(pe::kDirDelayImport)->rva);
    const std::uint32_t base = delay_addresses ? static_cast<std::uint32_t>(kImageBase32) : 0;
    for (std::size_t i = 0; i < delay_starts.size(); ++i) {
      put_u32(bytes, delayed + 32 * i + 16, base + kThunksRva + delay_starts[i]);  // name table
    }
  }
  return bytes;
}

constexpr std::uint32_t ordinal(std::uint32_t n) { return 0x80000000u | n; }

TEST(PeThunkTables, SharedAndOverlappingTablesCountEachThunkOnce) {
  // Four thunks, two zero words, four more.
  const std::vector<std::uint32_t> two_tables = {ordinal(1), ordinal(2), ordinal(3), ordinal(4), 0,
                                                 0,          ordinal(5), ordinal(6), 0};
  struct Case {
    const char* what;
    std::vector<std::uint32_t> starts;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"one table", {0}, 4},
      {"two descriptors on one table", {0, 0}, 4},
      {"a table inside another, in step", {0, 8}, 4},
      // Read two bytes into the first table, the words straddle its thunks: other entries.
      {"a table starting between another's thunks", {0, 2}, 8},
      {"a table out of step read first, then one starting before it", {2, 0}, 8},
      {"a table running into one read before", {8, 0}, 4},
      {"a table starting on another's last thunk", {0, 12}, 4},
      {"a table starting past another's last thunk", {0, 16}, 4},
      {"two tables apart", {0, 24}, 6},
  };
  for (const Case& c : cases) {
    const std::string bytes = image_with_tables(two_tables, c.starts);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(image->imports.count, c.count) << c.what;
  }
}

// Past a few dozen tables the reader marks each thunk instead of listing runs; what was read
// before the change, and after it, still counts once.
TEST(PeThunkTables, TablesReadBeforeCountOnceAfterManyDescriptors) {
  constexpr std::uint32_t kTables = 80;
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> starts;
  for (std::uint32_t t = 0; t < kTables; ++t) {
    starts.push_back(static_cast<std::uint32_t>(words.size() * 4));
    words.push_back(ordinal(t + 1));
    words.push_back(ordinal(t + 1000));
    words.push_back(0);
  }
  struct Case {
    const char* what;
    std::vector<std::uint32_t> again;  // byte offsets pointed at once more, after all tables
  };
  const Case cases[] = {
      {"none again", {}},
      {"the first tables", {starts[0], starts[1], starts[0] + 4}},
      {"tables read just before the change", {starts[63], starts[64], starts[65]}},
      {"tables read after the change", {starts[70], starts[79] + 4}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> all = starts;
    all.insert(all.end(), c.again.begin(), c.again.end());
    const std::string bytes = image_with_tables(words, all);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(image->imports.count, 2u * kTables) << c.what;
  }
}

// The older delay-load form holds addresses, not RVAs: the same bytes read as such a table are
// other entries than an import table's, and are read for them.
TEST(PeThunkTables, DelayLoadTablesOnAnImportTablesBytes) {
  const std::vector<std::uint32_t> table = {ordinal(1), ordinal(2), ordinal(3), 0};
  struct Case {
    const char* what;
    bool addresses;
    std::uint64_t count;
  };
  const Case cases[] = {
      {"a delay-load table of RVAs shares the import table's thunks", false, 3},
      {"a delay-load table of addresses is read besides", true, 6},
  };
  for (const Case& c : cases) {
    const std::string bytes = image_with_tables(table, {0}, {0}, c.addresses);
    const auto image = pe::parse(bytes);
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(image->imports.count, c.count) << c.what;
  }
}

}  // namespace
}  // namespace korvanel::testing
