// PeFile: the few parts of a Windows PE image (PE32 or PE32+) that the PE heuristic and the static
// classifier read: the COFF header's stamp and flags, the optional header's Subsystem, SizeOfCode
// and data directories, the section table and the import list.
//
// The bytes come from files being scanned, so every offset and count is checked against the
// buffer before it is used, and the work is bounded by the file's own size: every import read
// costs at least a thunk's bytes of the file, every descriptor its 20 bytes, and import names are
// views into the caller's bytes, read for at most as many bytes in all as the file has (a crafted
// file may point every thunk at one long name; no real file's names add up to its own size).
//
// RVAs map to file offsets as the loader maps the image: the headers (SizeOfHeaders bytes) at
// address 0, and each section over VirtualSize bytes (SizeOfRawData where VirtualSize is 0)
// rounded up to SectionAlignment, of which only the first min(VirtualSize, SizeOfRawData) come
// from the file, from PointerToRawData rounded down to a multiple of 0x200 when FileAlignment is
// at least 0x200; the rest reads as zeros. The section table itself keeps the stored values, as
// the entropy measurements want them. Malformed headers make `parse` return nothing; a malformed
// import table only loses the imports that cannot be read. Nothing here throws. All functions
// are pure and may run on many threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::pe {

struct Section {
  std::string name;  // the 8-byte name field up to its first zero byte, raw bytes
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t size_of_raw_data = 0;
  std::uint32_t pointer_to_raw_data = 0;
  std::uint32_t characteristics = 0;
};

// One imported function. `name` is the hint/name table's name, a view into the bytes given to
// `parse` (which must outlive it); imports by ordinal (and entries whose name cannot be read, or
// comes after the name budget is spent) have none.
struct Import {
  std::optional<std::string_view> name;
};

struct DataDirectory {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

struct OptionalHeader {
  bool pe32_plus = false;
  std::uint16_t subsystem = 0;
  std::uint32_t size_of_code = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t file_alignment = 0;
  std::uint32_t size_of_headers = 0;
  std::uint32_t number_of_rva_and_sizes = 0;    // as stored, may exceed the entries read
  std::vector<DataDirectory> data_directories;  // at most 16, only those inside the header
};

inline constexpr std::size_t kDirCertificate = 4;
inline constexpr std::size_t kDirTls = 9;
inline constexpr std::uint16_t kFileDll = 0x2000;

struct PeFile {
  std::uint32_t time_date_stamp = 0;
  std::uint16_t characteristics = 0;  // COFF header flags
  std::optional<OptionalHeader> optional_header;
  std::vector<Section> sections;  // header order
  std::vector<Import> imports;    // descriptor order, then thunk order

  // Data-directory entry `index` when it exists: the optional header is present, the entry lies
  // within NumberOfRvaAndSizes and the header, and its RVA or Size is non-zero.
  std::optional<DataDirectory> directory(std::size_t index) const;
};

// The image in `bytes`, or nothing when the bytes are not a PE image with sound headers.
std::optional<PeFile> parse(std::string_view bytes) noexcept;
// The image's names point into the bytes, so a temporary string cannot be parsed.
std::optional<PeFile> parse(std::string&& bytes) = delete;

// A section's name for display and comparison: the raw name when it is valid UTF-8, else "?".
std::string display_name(const Section& section);

// The part of a section's raw data that lies inside the file; nothing when SizeOfRawData is 0 or
// PointerToRawData is not below the file size.
std::optional<std::string_view> raw_data(std::string_view file, const Section& section);

// Largest file the PE layers read (50 MiB).
inline constexpr std::uint64_t kMaxAnalysedSize = 52'428'800;

// The content of a PE candidate: a regular file (links followed) of at most `max_size` bytes
// that starts with "MZ". Nothing for anything else or on any read error.
std::optional<std::string> read_candidate(const std::filesystem::path& path,
                                          std::uint64_t max_size = kMaxAnalysedSize) noexcept;

}  // namespace korvanel::pe
