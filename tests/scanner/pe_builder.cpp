/*
 * Turns a PeLayout into the bytes of a PE image in memory. build_pe first fixes the size of the
 * headers, then gives each section its RVA, and only then writes headers and contents, because the
 * header fields depend on those positions. Imports, delay-load imports, exports and the TLS
 * directory are gathered by data_section into one extra section, whose RVA must be known
 * beforehand since its tables point into itself. Buffers grow at the end only, so an offset taken
 * earlier stays valid. The remaining functions make section contents and a ready layout to start
 * from.
 */
#include "scanner/pe_builder.h"

#include <algorithm>

namespace korvanel::testing {
namespace {

constexpr std::uint32_t kSectionAlignment = 0x1000;

// Rounds up to a multiple: 0x1001 gives 0x2000, while 0x1000 stays as it is. Zero stays zero, so
// callers that need room for an empty section pass at least 1. The alignment is a divisor and must
// not be zero.
std::uint32_t align_up(std::uint64_t value, std::uint32_t alignment = kSectionAlignment) {
  return static_cast<std::uint32_t>((value + alignment - 1) / alignment * alignment);
}

// Writes the low `width` bytes, lowest first, so 0x14c in two bytes becomes 4c 01. The buffer
// grows with zeros when the field ends past it, which makes an offset equal to the current size an
// append.
void put_le(std::string& bytes, std::size_t offset, std::uint64_t value, unsigned width) {
  if (bytes.size() < offset + width) bytes.resize(offset + width, '\0');
  for (unsigned i = 0; i < width; ++i) {
    bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

// Thunk tables (one per DLL, ended by a zero thunk) for `imports`, appended to `data`, whose
// first byte lies at `base_rva`; names go through hint/name entries appended after the tables.
// Returns each table's offset in `data`. `address_base` is added to the hint/name RVAs (the
// delay-load form that holds addresses).
std::vector<std::size_t> thunk_tables(std::string& data, const std::vector<DllImports>& imports,
                                      std::uint32_t base_rva, bool pe32_plus,
                                      std::uint64_t address_base) {
  const unsigned width = pe32_plus ? 8 : 4;
  // The top bit of a thunk tells an import by ordinal from the RVA of a hint/name entry.
  const std::uint64_t ordinal_flag = pe32_plus ? (std::uint64_t{1} << 63) : (1u << 31);
  std::vector<std::size_t> tables;
  // All tables are reserved before any name is added, so the names cannot land between them. The
  // extra slot stays zero and ends the table: five names in PE32 take 6 * 4 = 24 bytes.
  for (const DllImports& dll : imports) {
    tables.push_back(data.size());
    data.resize(data.size() + (dll.names.size() + dll.ordinals.size() + 1) * width, '\0');
  }
  for (std::size_t d = 0; d < imports.size(); ++d) {
    const DllImports& dll = imports[d];
    std::size_t slot = tables[d];
    for (const std::string& name : dll.names) {
      // The size at this point is where the entry appended just below will start.
      put_le(data, slot, address_base + base_rva + data.size(), width);
      slot += width;
      data += std::string(2, '\0') + name + '\0';  // hint 0
      // Keeps the next entry's two-byte hint at an even offset.
      if (data.size() % 2 != 0) data += '\0';
    }
    for (const std::uint16_t ordinal : dll.ordinals) {
      put_le(data, slot, ordinal_flag | ordinal, width);
      slot += width;
    }
  }
  return tables;
}

// The section's bytes with the directory entries that point into them; the entries already hold
// RVAs, not offsets into `data`.
struct DataSection {
  std::string data;
  std::array<std::uint32_t, 2> imports{};  // directory entries, {0, 0} when absent
  std::array<std::uint32_t, 2> delay_imports{};
  std::array<std::uint32_t, 2> tls{};
  std::array<std::uint32_t, 2> exports{};
};

// The ".idata" content for a layout when the section starts at `base_rva`: import descriptors
// with one lookup table per DLL (also used as its address table), hint/name entries and DLL
// names; then the delay-load descriptors and their name tables; then the TLS directory.
DataSection data_section(const PeLayout& layout, std::uint32_t base_rva, std::uint64_t image_base) {
  const bool plus = layout.pe32_plus;
  DataSection out;
  std::string& data = out.data;
  if (!layout.imports.empty()) {
    // Descriptors are 20 bytes each, and the additional one stays zero to end the list.
    data.assign((layout.imports.size() + 1) * 20, '\0');
    out.imports = {base_rva, static_cast<std::uint32_t>(data.size())};
    const auto tables = thunk_tables(data, layout.imports, base_rva, plus, 0);
    for (std::size_t d = 0; d < layout.imports.size(); ++d) {
      const std::size_t descriptor = d * 20;
      put_le(data, descriptor, base_rva + tables[d], 4);         // OriginalFirstThunk
      // The DLL name is appended at the end of this pass, so the current size is its offset.
      put_le(data, descriptor + 12, base_rva + data.size(), 4);  // Name
      put_le(data, descriptor + 16, base_rva + tables[d], 4);    // FirstThunk
      data += layout.imports[d].dll + '\0';
    }
  }
  if (!layout.delay_imports.empty()) {
    while (data.size() % 8 != 0) data += '\0';
    const std::size_t first = data.size();
    // Added to every RVA in the descriptors and name thunks, turning them into addresses when
    // asked. The descriptor fields are 4 bytes wide, which fits 0x400000 plus an RVA but not
    // 0x140000000 plus one, so the address form is for PE32 layouts.
    const std::uint64_t base = layout.delay_addresses ? image_base : 0;
    data.resize(first + (layout.delay_imports.size() + 1) * 32, '\0');
    out.delay_imports = {base_rva + static_cast<std::uint32_t>(first),
                         static_cast<std::uint32_t>(data.size() - first)};
    const auto tables = thunk_tables(data, layout.delay_imports, base_rva, plus, base);
    for (std::size_t d = 0; d < layout.delay_imports.size(); ++d) {
      const std::size_t descriptor = first + d * 32;
      // Bit 0 tells the reader that the fields are RVAs; clear, they are addresses.
      put_le(data, descriptor, layout.delay_addresses ? 0 : 1, 4);     // Attributes
      put_le(data, descriptor + 4, base + base_rva + data.size(), 4);  // DllNameRVA
      put_le(data, descriptor + 12, base + base_rva + tables[d], 4);   // IAT (unused here)
      put_le(data, descriptor + 16, base + base_rva + tables[d], 4);   // INT
      data += layout.delay_imports[d].dll + '\0';
    }
  }
  if (!layout.exports.empty()) {
    while (data.size() % 8 != 0) data += '\0';
    const std::size_t directory = data.size();
    const std::size_t n = layout.exports.size();
    std::size_t named = 0;
    for (const ExportEntry& e : layout.exports) named += e.name.empty() ? 0 : 1;
    // The 40-byte directory is followed by one function RVA per export, then a name RVA and a
    // two-byte index per named export. With three exports, two of them named, these start at 40,
    // 52 and 60 from the directory and end at 64.
    const std::size_t functions = directory + 40;
    const std::size_t names = functions + 4 * n;
    const std::size_t ordinals = names + 4 * named;
    data.resize(ordinals + 2 * named, '\0');
    // The ordinal table holds plain indexes, so with this base the export at index 0 has ordinal
    // 1.
    put_le(data, directory + 16, 1, 4);  // Base
    put_le(data, directory + 20, n, 4);
    put_le(data, directory + 24, named, 4);
    put_le(data, directory + 28, base_rva + functions, 4);
    put_le(data, directory + 32, base_rva + names, 4);
    put_le(data, directory + 36, base_rva + ordinals, 4);
    // Forwarder texts lie inside the directory, as the loader tells them from code by that.
    for (std::size_t i = 0; i < n; ++i) {
      if (layout.exports[i].forward.empty()) continue;
      put_le(data, functions + 4 * i, base_rva + data.size(), 4);
      data += layout.exports[i].forward + '\0';
    }
    // Taken after the forwarder texts and before the names, so the directory's size covers the
    // former and leaves out the latter.
    const std::size_t directory_end = data.size();
    // Counts named exports only, keeping the name and ordinal tables in step while `i` runs over
    // all functions. Names stay in the layout's order; nothing sorts them.
    std::size_t slot = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Every ordinary function shares this RVA, the start of the first section unless the layout
      // is flat. With a section ahead of this one it lies outside the directory and so does not
      // read as a forwarder.
      if (layout.exports[i].forward.empty()) put_le(data, functions + 4 * i, 0x1000, 4);
      if (layout.exports[i].name.empty()) continue;
      put_le(data, names + 4 * slot, base_rva + data.size(), 4);
      put_le(data, ordinals + 2 * slot, i, 2);
      ++slot;
      data += layout.exports[i].name + '\0';
    }
    out.exports = {base_rva + static_cast<std::uint32_t>(directory),
                   static_cast<std::uint32_t>(directory_end - directory)};
  }
  // An empty list still produces a directory, whose callback array is just the terminator.
  if (layout.tls_callbacks) {
    const unsigned width = plus ? 8 : 4;
    while (data.size() % 8 != 0) data += '\0';
    const std::size_t directory = data.size();
    data.resize(directory + 6 * width, '\0');
    const std::size_t array = data.size();
    for (const std::uint32_t rva : *layout.tls_callbacks) {
      // Appends a full address, e.g. 0x400000 + 0x1000 = 0x401000 in PE32.
      put_le(data, data.size(), image_base + rva, width);
    }
    data.resize(data.size() + width, '\0');
    put_le(data, directory + 3 * width, image_base + base_rva + array,
           width);  // AddressOfCallBacks
    // The size comes from the layout, not from the bytes written, so a test can choose it freely.
    out.tls = {base_rva + static_cast<std::uint32_t>(directory), layout.tls_size};
  }
  return out;
}

}  // namespace

void put_u16(std::string& bytes, std::size_t offset, std::uint16_t value) {
  put_le(bytes, offset, value, 2);
}

void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
  put_le(bytes, offset, value, 4);
}

SectionLayout section(std::string name, std::string data, std::uint32_t characteristics) {
  SectionLayout s;
  s.name = std::move(name);
  s.data = std::move(data);
  s.characteristics = characteristics;
  return s;
}

std::string uniform_bytes(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

std::string mixed_bytes(int singles, std::size_t blocks) {
  std::string block;
  for (int v = 0; v < singles; ++v) block += static_cast<char>(v);
  // Each step adds two bytes, so `singles` must be even and at most 256 for a block of exactly
  // 256. With 128 singles, the values 128 to 191 follow twice each.
  for (int v = singles; block.size() < 256; ++v) block += std::string(2, static_cast<char>(v));
  std::string bytes;
  for (std::size_t i = 0; i < blocks; ++i) bytes += block;
  return bytes;
}

std::string build_pe(const PeLayout& layout) {
  // The bytes ahead of the data directories; the last four of them hold the directory count.
  const std::size_t fixed_size = layout.pe32_plus ? 112 : 96;
  // Limits the entries written to the 16 the layout holds, while the count field further down gets
  // the requested number unchanged.
  const std::size_t dir_count = std::min<std::size_t>(layout.number_of_rva_and_sizes, 16);
  const std::size_t optional_size = layout.optional_header ? fixed_size + 8 * dir_count : 0;
  const bool with_data = !layout.imports.empty() || !layout.delay_imports.empty() ||
                         layout.tls_callbacks || !layout.exports.empty();
  const std::uint64_t image_base = layout.pe32_plus ? kImageBase64 : kImageBase32;
  // The generated section needs its own header, so it has to be counted before the end of the
  // headers is known. For PE32 with 16 directories and two sections, the table starts at 88 + 224
  // = 312 and the headers end at 392.
  const std::size_t section_count = layout.sections.size() + (with_data ? 1 : 0);
  const std::size_t table_at = kOptionalOffset + optional_size;
  const std::size_t headers_end = table_at + 40 * section_count;

  struct Placed {
    SectionLayout layout;
    std::uint32_t rva;
  };
  std::vector<Placed> placed;
  const std::uint32_t alignment = layout.flat_alignment.value_or(kSectionAlignment);
  // A flat image's sections start after the rounded headers, since their RVAs are also file
  // offsets: 392 bytes of headers at alignment 0x200 put the first one at 0x200.
  std::uint32_t rva = layout.flat_alignment ? align_up(headers_end, alignment) : kSectionAlignment;
  for (const SectionLayout& s : layout.sections) {
    placed.push_back({s, rva});
    // A flat image's next section follows this one's bytes in the file.
    const std::uint64_t extent =
        layout.flat_alignment ? s.data.size()
                              : std::max<std::uint64_t>(s.virtual_size.value_or(0), s.data.size());
    // Even an empty section takes one alignment step, so no two sections share an RVA.
    rva += align_up(std::max<std::uint64_t>(extent, 1), alignment);
  }
  auto directories = layout.directories;
  if (with_data) {
    DataSection idata = data_section(layout, rva, image_base);
    // A part that was built has a nonzero RVA and replaces the layout's own entry; for an absent
    // part the caller's entry stays.
    if (idata.imports[0] != 0) directories[1] = idata.imports;
    if (idata.delay_imports[0] != 0) directories[13] = idata.delay_imports;
    if (idata.tls[0] != 0) directories[9] = idata.tls;
    if (idata.exports[0] != 0) directories[0] = idata.exports;
    // Has to be read before the data is moved away on the next line.
    const std::uint64_t extent = std::max<std::size_t>(idata.data.size(), 1);
    placed.push_back({section(".idata", std::move(idata.data), kDataSection), rva});
    rva += align_up(extent, alignment);
  }

  std::string image(headers_end, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  put_u32(image, 0x3c, kPeOffset);
  // The explicit length keeps the two zero bytes that a plain C string would lose.
  image.replace(kPeOffset, 4, std::string("PE\0\0", 4));
  put_u16(image, kCoffOffset, layout.pe32_plus ? 0x8664 : 0x14c);
  put_u16(image, kCoffOffset + 2, static_cast<std::uint16_t>(section_count));
  put_u32(image, kCoffOffset + 4, layout.time_date_stamp);
  put_u16(image, kCoffOffset + 16, static_cast<std::uint16_t>(optional_size));
  put_u16(image, kCoffOffset + 18, layout.characteristics);
  if (layout.optional_header) {
    const std::size_t at = kOptionalOffset;
    put_u16(image, at, layout.pe32_plus ? 0x20b : 0x10b);
    put_u32(image, at + 4, layout.size_of_code);
    if (layout.pe32_plus) {
      put_le(image, at + 24, image_base, 8);
    } else {
      put_u32(image, at + 28, static_cast<std::uint32_t>(image_base));
    }
    put_u32(image, at + 32, alignment);                                // SectionAlignment
    // Packed sections start at arbitrary file offsets, which a larger alignment would not
    // describe.
    put_u32(image, at + 36, layout.flat_alignment.value_or(1));        // FileAlignment
    // After the placement loop `rva` is the rounded end of the last section.
    put_u32(image, at + 56, rva);                                      // SizeOfImage
    put_u32(image, at + 60, static_cast<std::uint32_t>(headers_end));  // SizeOfHeaders
    put_u16(image, at + 68, layout.subsystem);
    put_u32(image, at + fixed_size - 4, layout.number_of_rva_and_sizes);
    for (std::size_t i = 0; i < dir_count; ++i) {
      put_u32(image, at + fixed_size + 8 * i, directories[i][0]);
      put_u32(image, at + fixed_size + 8 * i + 4, directories[i][1]);
    }
  }
  // Name offsets count from the size field, so the first long name is at 4: ".eh_frame" is stored
  // as "/4", and with its 10 bytes including the zero the next one becomes "/14".
  std::string strings(4, '\0');  // the COFF string table, its size first
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const SectionLayout& s = placed[i].layout;
    const std::size_t at = table_at + 40 * i;
    std::string name = s.name;
    if (name.size() > 8) {
      name = "/" + std::to_string(strings.size());
      strings += s.name + '\0';
    }
    // Replaces as many bytes as it writes, so the headers keep their length; a name of exactly 8
    // bytes has no terminator.
    image.replace(at, std::min<std::size_t>(name.size(), 8), name.substr(0, 8));
    const auto data_size = static_cast<std::uint32_t>(s.data.size());
    // Pads the file until its offset equals the RVA, which must happen before the raw pointer is
    // taken from the image's size.
    if (layout.flat_alignment) image.resize(placed[i].rva, '\0');
    put_u32(image, at + 8, s.virtual_size.value_or(data_size));
    put_u32(image, at + 12, placed[i].rva);
    // The size and pointer overrides change only the header fields; the section's data is appended
    // whole regardless.
    put_u32(image, at + 16, s.raw_size.value_or(data_size));
    put_u32(image, at + 20, s.raw_pointer.value_or(static_cast<std::uint32_t>(image.size())));
    put_u32(image, at + 36, s.characteristics);
    image += s.data;
  }
  if (strings.size() > 4) {
    // The string table follows the symbol table, and with a symbol count of zero it starts right
    // at this pointer.
    put_u32(image, kCoffOffset + 8, static_cast<std::uint32_t>(image.size()));  // no symbols
    put_u32(strings, 0, static_cast<std::uint32_t>(strings.size()));
    image += strings;
  }
  return image + layout.overlay;
}

std::string resource_section(std::uint32_t rva, const std::vector<ResourceData>& resources,
                             std::uint32_t* tree_size) {
  const std::size_t n = resources.size();
  // The root, then per resource a type and a language directory of one entry each, then the
  // data entries, then the data.
  const std::size_t root = 0;
  // The root takes 16 bytes plus 8 per resource, each chain two 24-byte directories, and each data
  // entry 16 bytes. Two resources put the chains at 32 and the data entries at 128, and the tree
  // ends at 160.
  const std::size_t chains = 16 + 8 * n;
  const std::size_t data_entries = chains + n * 2 * 24;
  std::string bytes(data_entries + 16 * n, '\0');
  put_u16(bytes, root + 14, static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t names = chains + i * 48;
    const std::size_t languages = names + 24;
    put_u32(bytes, root + 16 + 8 * i, resources[i].type);
    // The high bit marks an offset that leads to another directory; the language entry leaves it
    // clear because it leads to a data entry. These offsets count from the start of the section.
    put_u32(bytes, root + 20 + 8 * i, 0x80000000u | static_cast<std::uint32_t>(names));
    put_u16(bytes, names + 14, 1);
    put_u32(bytes, names + 16, 1);
    put_u32(bytes, names + 20, 0x80000000u | static_cast<std::uint32_t>(languages));
    put_u16(bytes, languages + 14, 1);
    put_u32(bytes, languages + 16, 0x409);
    put_u32(bytes, languages + 20, static_cast<std::uint32_t>(data_entries + 16 * i));
  }
  // Taken before any resource data is appended, so it covers directories and data entries only.
  if (tree_size) *tree_size = static_cast<std::uint32_t>(bytes.size());
  for (std::size_t i = 0; i < n; ++i) {
    while (bytes.size() % 8 != 0) bytes += '\0';
    // Unlike the tree's offsets, a data entry holds an RVA, hence the section's `rva` is added.
    put_u32(bytes, data_entries + 16 * i, rva + static_cast<std::uint32_t>(bytes.size()));
    put_u32(bytes, data_entries + 16 * i + 4, static_cast<std::uint32_t>(resources[i].data.size()));
    bytes += resources[i].data;
  }
  return bytes;
}

std::string png_image(const std::string& pixels) {
  const auto chunk = [](std::string_view type, const std::string& body) {
    std::string out(4, '\0');
    const auto size = static_cast<std::uint32_t>(body.size());
    // PNG lengths are big-endian, so put_le does not fit here: 13 becomes 00 00 00 0d. The length
    // counts the body alone, without type or check sum.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(size >> (24 - 8 * i));
    return out + std::string(type) + body + std::string(4, '\0');
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", std::string(13, '\x01')) +
         chunk("IDAT", pixels) + chunk("IEND", "");
}

PeLayout plain_pe() {
  PeLayout layout;
  std::string code;
  while (code.size() < 512) code += std::string("\x55\x8b\xec\x83\xec\x08\x90\x90\xc9\xc3", 10);
  // The 10-byte pattern is repeated until it reaches 512, giving 520 bytes. That fits one 0x1000
  // step, so the import section lands at RVA 0x2000.
  layout.sections.push_back(section(".text", code));
  layout.imports.push_back(
      {"KERNEL32.dll",
       {"GetModuleHandleA", "GetProcAddress", "ExitProcess", "LoadLibraryA", "GetLastError"},
       {}});
  layout.directories[4] = {0x200, 16};  // a certificate table, so the image is not "unsigned"
  return layout;
}

}  // namespace korvanel::testing
