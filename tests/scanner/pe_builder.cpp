#include "scanner/pe_builder.h"

#include <algorithm>

namespace korvanel::testing {
namespace {

constexpr std::uint32_t kSectionAlignment = 0x1000;

std::uint32_t align_up(std::uint64_t value) {
  return static_cast<std::uint32_t>((value + kSectionAlignment - 1) / kSectionAlignment *
                                    kSectionAlignment);
}

void put_le(std::string& bytes, std::size_t offset, std::uint64_t value, unsigned width) {
  if (bytes.size() < offset + width) bytes.resize(offset + width, '\0');
  for (unsigned i = 0; i < width; ++i) {
    bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

// The ".idata" content for `imports` when the section starts at `base_rva`: descriptors, one
// lookup table per DLL (also used as its address table), hint/name entries, DLL names.
std::string import_section(const std::vector<DllImports>& imports, std::uint32_t base_rva,
                           bool pe32_plus) {
  const unsigned width = pe32_plus ? 8 : 4;
  const std::uint64_t ordinal_flag = pe32_plus ? (std::uint64_t{1} << 63) : (1u << 31);
  std::string data((imports.size() + 1) * 20, '\0');
  std::vector<std::size_t> tables;
  for (const DllImports& dll : imports) {
    tables.push_back(data.size());
    data.resize(data.size() + (dll.names.size() + dll.ordinals.size() + 1) * width, '\0');
  }
  for (std::size_t d = 0; d < imports.size(); ++d) {
    const DllImports& dll = imports[d];
    std::size_t slot = tables[d];
    for (const std::string& name : dll.names) {
      put_le(data, slot, base_rva + data.size(), width);
      slot += width;
      data += std::string(2, '\0') + name + '\0';  // hint 0
      if (data.size() % 2 != 0) data += '\0';
    }
    for (const std::uint16_t ordinal : dll.ordinals) {
      put_le(data, slot, ordinal_flag | ordinal, width);
      slot += width;
    }
    const std::size_t descriptor = d * 20;
    put_le(data, descriptor, base_rva + tables[d], 4);         // OriginalFirstThunk
    put_le(data, descriptor + 12, base_rva + data.size(), 4);  // Name
    put_le(data, descriptor + 16, base_rva + tables[d], 4);    // FirstThunk
    data += dll.dll + '\0';
  }
  return data;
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
  for (int v = singles; block.size() < 256; ++v) block += std::string(2, static_cast<char>(v));
  std::string bytes;
  for (std::size_t i = 0; i < blocks; ++i) bytes += block;
  return bytes;
}

std::string build_pe(const PeLayout& layout) {
  const std::size_t fixed_size = layout.pe32_plus ? 112 : 96;
  const std::size_t dir_count = std::min<std::size_t>(layout.number_of_rva_and_sizes, 16);
  const std::size_t optional_size = layout.optional_header ? fixed_size + 8 * dir_count : 0;
  const bool with_imports = !layout.imports.empty();
  const std::size_t section_count = layout.sections.size() + (with_imports ? 1 : 0);
  const std::size_t table_at = kOptionalOffset + optional_size;
  const std::size_t headers_end = table_at + 40 * section_count;

  struct Placed {
    SectionLayout layout;
    std::uint32_t rva;
  };
  std::vector<Placed> placed;
  std::uint32_t rva = kSectionAlignment;
  for (const SectionLayout& s : layout.sections) {
    placed.push_back({s, rva});
    rva += align_up(std::max<std::uint64_t>({s.virtual_size.value_or(0), s.data.size(), 1}));
  }
  auto directories = layout.directories;
  if (with_imports) {
    SectionLayout idata =
        section(".idata", import_section(layout.imports, rva, layout.pe32_plus), kDataSection);
    directories[1] = {rva, static_cast<std::uint32_t>((layout.imports.size() + 1) * 20)};
    placed.push_back({std::move(idata), rva});
  }

  std::string image(headers_end, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  put_u32(image, 0x3c, kPeOffset);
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
    put_u32(image, at + 32, kSectionAlignment);  // SectionAlignment
    put_u32(image, at + 36, 1);                  // FileAlignment: data is packed tightly
    put_u16(image, at + 68, layout.subsystem);
    put_u32(image, at + fixed_size - 4, layout.number_of_rva_and_sizes);
    for (std::size_t i = 0; i < dir_count; ++i) {
      put_u32(image, at + fixed_size + 8 * i, directories[i][0]);
      put_u32(image, at + fixed_size + 8 * i + 4, directories[i][1]);
    }
  }
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const SectionLayout& s = placed[i].layout;
    const std::size_t at = table_at + 40 * i;
    image.replace(at, std::min<std::size_t>(s.name.size(), 8), s.name.substr(0, 8));
    const auto data_size = static_cast<std::uint32_t>(s.data.size());
    put_u32(image, at + 8, s.virtual_size.value_or(data_size));
    put_u32(image, at + 12, placed[i].rva);
    put_u32(image, at + 16, s.raw_size.value_or(data_size));
    put_u32(image, at + 20, s.raw_pointer.value_or(static_cast<std::uint32_t>(image.size())));
    put_u32(image, at + 36, s.characteristics);
    image += s.data;
  }
  return image + layout.overlay;
}

PeLayout plain_pe() {
  PeLayout layout;
  std::string code;
  while (code.size() < 512) code += std::string("\x55\x8b\xec\x83\xec\x08\x90\x90\xc9\xc3", 10);
  layout.sections.push_back(section(".text", code));
  layout.imports.push_back(
      {"KERNEL32.dll",
       {"GetModuleHandleA", "GetProcAddress", "ExitProcess", "LoadLibraryA", "GetLastError"},
       {}});
  layout.directories[4] = {0x200, 16};  // a certificate table, so the image is not "unsigned"
  return layout;
}

}  // namespace korvanel::testing
