// A small PE image writer for tests: sections with chosen bytes, imports, data directories and
// trailing data, so each PE rule can be tried on a file made for it. Not a linker: images need
// not load, they only have to be read the way scanned files are.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvanel::testing {

inline constexpr std::uint32_t kCodeSection = 0x60000020;  // code, execute, read
inline constexpr std::uint32_t kDataSection = 0xC0000040;  // initialised data, read, write

struct SectionLayout {
  std::string name;  // up to 8 bytes written as is; a longer one through the COFF string table
  std::string data;  // the raw bytes, placed right after the previous section's
  std::uint32_t characteristics = kCodeSection;
  std::optional<std::uint32_t> virtual_size;  // default: the data's size
  std::optional<std::uint32_t> raw_size;      // default: the data's size
  std::optional<std::uint32_t> raw_pointer;   // default: where the data is placed
};

// A section of `data` with the other fields at their defaults.
SectionLayout section(std::string name, std::string data,
                      std::uint32_t characteristics = kCodeSection);

// One import descriptor; names are imported through the hint/name table, ordinals by number.
struct DllImports {
  std::string dll;
  std::vector<std::string> names;
  std::vector<std::uint16_t> ordinals;
};

// One export: a function of the image (`forward` empty) or a forwarder ("DLL.Function").
// Without a name it is exported by ordinal only.
struct ExportEntry {
  std::string name;
  std::string forward;
};

struct PeLayout {
  bool pe32_plus = false;
  bool optional_header = true;
  std::uint32_t time_date_stamp = 0;
  std::uint16_t characteristics = 0x0102;  // executable image, 32-bit machine
  std::uint16_t subsystem = 3;             // console
  std::uint32_t size_of_code = 0x200;
  std::uint32_t number_of_rva_and_sizes = 16;                  // entries written: at most 16
  std::array<std::array<std::uint32_t, 2>, 16> directories{};  // {rva, size}; 1 is set for imports
  std::vector<SectionLayout> sections;
  // Written into an ".idata" section after the others, with the delay-load descriptors (in the
  // form that holds addresses when `delay_addresses`) and the TLS directory.
  std::vector<DllImports> imports;
  std::vector<DllImports> delay_imports;
  bool delay_addresses = false;
  // An export directory (entry 0) in the same section.
  std::vector<ExportEntry> exports;
  // A TLS directory (entry 9, of `tls_size` bytes) whose callback array holds these RVAs as
  // addresses, then a zero.
  std::optional<std::vector<std::uint32_t>> tls_callbacks;
  std::uint32_t tls_size = 0x18;
  std::string overlay;  // bytes after the last section (and the string table, when there is one)
  // Section and file alignment both this value, each section at the file offset that is its RVA,
  // as the loader maps images aligned below the page size; otherwise sections at 0x1000 steps in
  // memory and packed tightly in the file.
  std::optional<std::uint32_t> flat_alignment;
};

// The ImageBase the builder writes.
inline constexpr std::uint64_t kImageBase32 = 0x400000;
inline constexpr std::uint64_t kImageBase64 = 0x140000000;

// Where the builder puts the headers (e_lfanew is always 0x40).
inline constexpr std::size_t kPeOffset = 0x40;
inline constexpr std::size_t kCoffOffset = kPeOffset + 4;
inline constexpr std::size_t kOptionalOffset = kCoffOffset + 20;

std::string build_pe(const PeLayout& layout);

// A minimal valid image: one ".text" section of a few code-like bytes, five ordinary imports.
PeLayout plain_pe();

// One resource of a resource section: its type id and its bytes.
struct ResourceData {
  std::uint32_t type;
  std::string data;
};

// The bytes of a resource section placed at `rva`: a tree with a type, a name and a language
// level for each resource, then the resources' bytes. Its first `tree_size` bytes (when given)
// receive the size of the tree, for the data-directory entry.
std::string resource_section(std::uint32_t rva, const std::vector<ResourceData>& resources,
                             std::uint32_t* tree_size = nullptr);

// A PNG file holding `pixels` as its one IDAT chunk (check sums left zero).
std::string png_image(const std::string& pixels);

void put_u16(std::string& bytes, std::size_t offset, std::uint16_t value);
void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value);

// `length` bytes in which every byte value occurs equally often (entropy 8 when length is a
// multiple of 256).
std::string uniform_bytes(std::size_t length);

// `blocks` blocks of 256 bytes in which `singles` byte values occur once and the next
// (256 - singles) / 2 values twice: entropy (8 * singles + 14 * doubles) / 256 exactly, e.g. 7.5
// for 128 singles, 7.25 for 64, 7.75 for 192.
std::string mixed_bytes(int singles, std::size_t blocks = 1);

}  // namespace korvanel::testing
