// PeFile: the few parts of a Windows PE image (PE32 or PE32+) that the PE heuristic and the static
// classifier read: the COFF header's stamp and flags, the optional header's Subsystem, SizeOfCode
// and data directories, the section table with each section's mapped bytes and their entropy,
// the imports (ordinary and delay-loaded), the export table's names and forwarders, the resource
// tree's data entries and whether the TLS directory lists callbacks.
//
// The bytes come from files being scanned, so every offset and count is checked against the
// buffer before it is used, and the work is bounded by the file's own size: no thunk of the file
// is read twice (descriptors that share a table, or point into one read before, add nothing and
// cost nothing, so they cannot use up the reading before the other descriptors), every
// descriptor costs its 20 (or 32) bytes, and import and long section names are read for at most
// as many bytes in all as the file has (a crafted file may point every thunk at one long name; no
// real file's names add up to its own size).
// Imports are counted, not stored: once names have cost an eighth of the file, a hint/name entry
// read before is not read again, and only the distinct names are kept, at most kMaxImportNames of
// them, so a flood of millions of thunks or descriptors costs a pass over them and memory of an
// eighth of the file's size at most.
//
// The headers are read as the loader reads them: the optional header's fixed fields and
// min(NumberOfRvaAndSizes, 16) data directories at their own offsets, SizeOfOptionalHeader only
// locating the section table (and ignored when there is none). RVAs map to file offsets as the
// loader maps the image. An image whose SectionAlignment equals its FileAlignment and is below
// the page size is mapped flat, as the file lies: an RVA is its file offset, below SizeOfImage
// and within the file (the rest of the last page reads as zeros), and a section maps the bytes at
// its VirtualAddress over its VirtualSize (SizeOfRawData where VirtualSize is 0), whatever its
// raw fields say. Any other image is mapped by sections: the headers (SizeOfHeaders bytes) at
// address 0, and each section over VirtualSize bytes (SizeOfRawData where VirtualSize is 0)
// rounded up to SectionAlignment, of which only the first min(VirtualSize, SizeOfRawData) come
// from the file, from PointerToRawData rounded down to a multiple of 0x200 when FileAlignment is
// at least 0x200; the rest reads as zeros. Those bytes from the file are also what a section's
// entropy measures. Malformed headers make `parse` return nothing; a malformed import table or
// TLS directory only loses what cannot be read. Nothing here throws. All functions are pure and
// may run on many threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvanel::pe {

struct Section {
  // The name as the toolchain wrote it: a "/N" (or "//" base64) name is resolved through the
  // COFF string table; otherwise, or when that table is missing or does not hold the name, the
  // 8-byte field up to its first zero byte. Raw bytes.
  std::string name;
  std::uint32_t virtual_size = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t size_of_raw_data = 0;
  std::uint32_t pointer_to_raw_data = 0;
  std::uint32_t characteristics = 0;
  // The bytes the loader maps into the section from the file (size 0: none), and their entropy
  // in bits per byte (nothing when there are none).
  std::uint32_t data_offset = 0;
  std::uint32_t data_size = 0;
  std::optional<double> entropy;
};

// Distinct import names kept per image: far more than any real program imports (the largest
// import a few thousand functions), and a few MiB at most.
inline constexpr std::size_t kMaxImportNames = 65'536;

// What the image imports: every entry of the descriptors' thunk tables counted (an entry that
// several descriptors' tables share, once), and the distinct names of the hint/name entries, as
// views into the bytes given to `parse` (which must outlive them). Imports by ordinal, entries
// whose name cannot be read (or comes after the name budget is spent) and names past
// kMaxImportNames distinct ones count but leave no name.
struct Imports {
  std::uint64_t count = 0;
  std::unordered_set<std::string_view> names;
  // Entries imported by ordinal from the system's core libraries (kernel32, kernelbase, ntdll):
  // which function each stands for is known only to the library on the machine that loads it.
  std::uint64_t core_ordinals = 0;

  bool has(std::string_view name) const { return names.count(name) != 0; }
};

// What the image exports: the names of its export table (views into the bytes, as the import
// names), and the functions its forwarders hand to another library under a name they are not
// exported by (an export "Alloc" forwarded to "KERNEL32.VirtualAlloc" gives "VirtualAlloc").
// A forwarder exported by the name of the function it forwards to ("VirtualAlloc" to
// "KERNELBASE.VirtualAlloc") is the library providing that function, as wine's and Windows's
// kernel32 provide theirs, and counts only among the names.
struct Exports {
  std::unordered_set<std::string_view> names;
  std::unordered_set<std::string_view> aliased;

  bool has(std::string_view name) const { return names.count(name) != 0; }
};

// One data entry of the resource tree: its type's id in the tree's first level (0 for a named
// type or an entry above that level), and the bytes of the file it maps (size 0: none).
struct Resource {
  std::uint32_t type = 0;
  std::uint32_t data_offset = 0;
  std::uint32_t data_size = 0;
};

// Resource data entries kept per image: far more than any real program carries.
inline constexpr std::size_t kMaxResources = 65'536;

struct DataDirectory {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

struct OptionalHeader {
  bool pe32_plus = false;
  std::uint16_t subsystem = 0;
  std::uint32_t size_of_code = 0;
  std::uint64_t image_base = 0;
  std::uint32_t section_alignment = 0;
  std::uint32_t file_alignment = 0;
  std::uint32_t size_of_image = 0;
  std::uint32_t size_of_headers = 0;
  std::uint32_t number_of_rva_and_sizes = 0;    // as stored, may exceed the entries read
  std::vector<DataDirectory> data_directories;  // min(NumberOfRvaAndSizes, 16) entries
};

inline constexpr std::size_t kDirExport = 0;
inline constexpr std::size_t kDirImport = 1;
inline constexpr std::size_t kDirResource = 2;
inline constexpr std::size_t kDirCertificate = 4;
inline constexpr std::size_t kDirTls = 9;
inline constexpr std::size_t kDirDelayImport = 13;
inline constexpr std::uint16_t kFileDll = 0x2000;
inline constexpr std::uint32_t kSectionCode = 0x00000020;
inline constexpr std::uint32_t kSectionExecute = 0x20000000;

struct PeFile {
  std::uint32_t time_date_stamp = 0;
  std::uint16_t characteristics = 0;  // COFF header flags
  std::optional<OptionalHeader> optional_header;
  std::vector<Section> sections;  // header order
  // The import directory's entries and the delay-import directory's.
  Imports imports;
  Exports exports;
  // The resource tree's data entries, read three levels deep from a resource directory of
  // non-zero size, at most kMaxResources of them.
  std::vector<Resource> resources;
  // The TLS directory (found by its address, as the loader finds it) names a callback array
  // whose first entry is not zero.
  bool tls_callbacks = false;

  // Data-directory entry `index` when it exists: the optional header is present, the entry lies
  // within NumberOfRvaAndSizes and 16, and its RVA or Size is non-zero.
  std::optional<DataDirectory> directory(std::size_t index) const;
};

// The image in `bytes`, or nothing when the bytes are not a PE image with sound headers.
std::optional<PeFile> parse(std::string_view bytes) noexcept;
// The image's names point into the bytes, so a temporary string cannot be parsed.
std::optional<PeFile> parse(std::string&& bytes) = delete;

// A section's name for display and comparison: the raw name when it is valid UTF-8, else "?".
std::string display_name(const Section& section);

// The bytes of `file` the loader maps into `section` (its data_offset and data_size); nothing
// when there are none.
std::optional<std::string_view> raw_data(std::string_view file, const Section& section);

// Shannon entropy in bits per byte; 0 for no bytes.
double shannon_entropy(std::string_view bytes);
// The same for byte counts that add up to `total`.
double entropy_of_counts(const std::array<std::uint64_t, 256>& counts, std::uint64_t total);

// The entropy of ranges of one file. Section headers may point any number of sections at the
// same or overlapping bytes; each distinct range is measured once, and once twice the file's
// size has been counted directly, longer ranges are measured from running byte counts kept at
// every KiB (built once, in one pass), so every section is measured and the work per range is
// bounded by a few KiB whatever its length. Belongs to one thread.
class RangeEntropy {
 public:
  explicit RangeEntropy(std::string_view file);
  using ByteCounts = std::array<std::uint64_t, 256>;

  // The entropy of `range`, which must lie within the file.
  double of(std::string_view range);
  // How often each byte value occurs in `range`, which must lie within the file: counted
  // directly while the direct budget lasts, else from the running counts, as `of` measures.
  ByteCounts counts(std::string_view range);

 private:
  using Counts = std::array<std::uint32_t, 256>;
  // The counts of each byte value in the file's first `position` bytes.
  Counts counts_before(std::size_t position) const;

  std::string_view file_;
  std::uint64_t direct_left_;
  std::vector<std::uint32_t> coarse_;  // 256 counts at every 64 KiB boundary, made on demand
  std::vector<std::uint16_t> fine_;    // 256 counts at every KiB, since its 64 KiB boundary
  std::unordered_map<std::uint64_t, double> measured_;  // by offset and length
};

// Largest file the PE layers read (50 MiB).
inline constexpr std::uint64_t kMaxAnalysedSize = 52'428'800;

// The content of a PE candidate: a regular file (links followed) of at most `max_size` bytes
// that starts with "MZ". Nothing for anything else or on any read error.
std::optional<std::string> read_candidate(const std::filesystem::path& path,
                                          std::uint64_t max_size = kMaxAnalysedSize) noexcept;

}  // namespace korvanel::pe
