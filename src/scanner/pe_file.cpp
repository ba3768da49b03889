#include "scanner/pe_file.h"

#include <algorithm>

#include "platform/file_open.h"
#include "util/text.h"

namespace korvanel::pe {
namespace {

constexpr std::size_t kMaxDataDirectories = 16;
constexpr std::size_t kMaxNameLength = 512;
// Section comparisons while mapping RVAs in an image whose sections overlap (no loadable image's
// do; those are looked up by binary search): many sections times many imports would otherwise
// make one file cost minutes.
constexpr std::uint64_t kMaxRvaLookupSteps = 16'000'000;
// The loader's sector size: raw data pointers are rounded down to it.
constexpr std::uint32_t kLoaderSector = 0x200;

constexpr std::uint16_t kMagicPe32 = 0x10b;
constexpr std::uint16_t kMagicPe32Plus = 0x20b;
constexpr std::size_t kDirImport = 1;

// Every read of the image goes through here. A read that does not fit returns 0 and marks the
// reader failed, so a run of header reads is checked once at its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool fits(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  bool failed() const { return failed_; }

  std::uint64_t le(std::uint64_t offset, unsigned width) {
    if (!fits(offset, width)) {
      failed_ = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[offset + i])} << (8 * i);
    }
    return value;
  }
  std::uint16_t u16(std::uint64_t offset) { return static_cast<std::uint16_t>(le(offset, 2)); }
  std::uint32_t u32(std::uint64_t offset) { return static_cast<std::uint32_t>(le(offset, 4)); }

  std::string_view view(std::uint64_t offset, std::uint64_t length) const {
    if (!fits(offset, length)) return {};
    return bytes_.substr(offset, length);
  }

 private:
  std::string_view bytes_;
  bool failed_ = false;
};

// Where an RVA lands in the image the loader builds: `available` bytes from `offset` on come from
// the file; past them the mapped range goes on as zeros for `zeros` more bytes.
struct Place {
  std::uint64_t offset = 0;
  std::uint64_t available = 0;
  std::uint64_t zeros = 0;
};

std::uint64_t align_up(std::uint64_t value, std::uint32_t alignment) {
  // The loader refuses an alignment that is not a power of two; such an image is read unrounded.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) return value;
  return (value + alignment - 1) & ~std::uint64_t{alignment - 1};
}

// Reads the import descriptors and their thunk tables. Stops at the first unreadable part and
// keeps what it read before it.
class ImportReader {
 public:
  ImportReader(Reader& reader, std::size_t file_size, const std::vector<Section>& sections,
               const OptionalHeader& header)
      : reader_(reader), pe32_plus_(header.pe32_plus), name_bytes_left_(file_size) {
    const bool rounds = header.file_alignment >= kLoaderSector;
    for (const Section& s : sections) {
      const std::uint32_t extent = s.virtual_size != 0 ? s.virtual_size : s.size_of_raw_data;
      if (extent == 0) continue;
      const std::uint32_t raw =
          rounds ? s.pointer_to_raw_data & ~(kLoaderSector - 1) : s.pointer_to_raw_data;
      const std::uint64_t loaded = std::min(extent, s.size_of_raw_data);
      // A file cut short holds no zeros where its section data should be, only nothing.
      const std::uint64_t in_file = raw < file_size ? file_size - raw : 0;
      ranges_.push_back({s.virtual_address, align_up(extent, header.section_alignment),
                         std::min(loaded, in_file), raw, loaded <= in_file});
    }
    // Header order decides between overlapping sections (which the loader refuses to map);
    // without overlaps the order does not matter and a sorted table answers in logarithmic time.
    std::vector<Range> sorted = ranges_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Range& x, const Range& y) { return x.rva < y.rva; });
    overlapping_ = false;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i - 1].rva + sorted[i - 1].size > sorted[i].rva) overlapping_ = true;
    }
    if (!overlapping_) ranges_ = std::move(sorted);
    // The headers are mapped at address 0, below every section.
    const std::uint64_t headers = header.size_of_headers;
    headers_ = {0, align_up(headers, header.section_alignment),
                std::min<std::uint64_t>(headers, file_size), 0, headers <= file_size};
    // Each import is at least one thunk of the file; thunk tables that overlap cannot make the
    // list longer than the file has thunks.
    imports_left_ = file_size / (pe32_plus_ ? 8 : 4);
  }

  void read(std::uint32_t table_rva, std::vector<Import>& out) {
    const auto table = to_place(table_rva);
    if (!table) return;
    // Descriptors run until an all-zero one (the mapped zeros past the file's bytes are one).
    for (std::uint64_t at = 0; at + 20 <= table->available; at += 20) {
      const std::uint64_t descriptor = table->offset + at;
      if (reader_.view(descriptor, 20).find_first_not_of('\0') == npos) return;
      const std::uint32_t lookup_rva = reader_.u32(descriptor);
      const std::uint32_t address_rva = reader_.u32(descriptor + 16);
      // Without an import lookup table the address table holds the same entries on disk.
      const auto thunks = to_place(lookup_rva != 0 ? lookup_rva : address_rva);
      if (thunks && !read_thunks(*thunks, out)) return;
    }
  }

 private:
  static constexpr auto npos = std::string_view::npos;

  struct Range {
    std::uint64_t rva;
    std::uint64_t size;    // the mapped extent
    std::uint64_t loaded;  // how much of it comes from the file
    std::uint64_t raw;     // where the loader reads it from
    bool zero_tail;        // the rest reads as zeros (false: the file ends before its data does)
  };

  // False when the budget is spent and reading should stop.
  bool read_thunks(const Place& table, std::vector<Import>& out) {
    const unsigned width = pe32_plus_ ? 8 : 4;
    const std::uint64_t ordinal_flag = pe32_plus_ ? (std::uint64_t{1} << 63) : (1u << 31);
    for (std::uint64_t at = 0; at + width <= table.available; at += width) {
      if (imports_left_ == 0) return false;
      const std::uint64_t thunk = reader_.le(table.offset + at, width);
      if (thunk == 0) break;
      --imports_left_;
      Import import;
      if ((thunk & ordinal_flag) == 0) {
        // Hint/name entry: a 16-bit hint, then the name.
        const auto entry = to_place(static_cast<std::uint32_t>(thunk & 0x7fffffff));
        if (!entry && lookups_left_ == 0) return false;
        if (entry) import.name = read_name(*entry);
      }
      out.push_back(import);
    }
    return true;
  }

  // The name after the hint: it ends at its terminator or where the file's bytes give way to the
  // mapped zeros, within kMaxNameLength bytes.
  std::optional<std::string_view> read_name(const Place& entry) {
    if (entry.available < 2) return std::nullopt;
    const std::uint64_t room = entry.available - 2;
    const std::uint64_t length = std::min<std::uint64_t>(room, kMaxNameLength + 1);
    if (length > name_bytes_left_) {
      name_bytes_left_ = 0;
      return std::nullopt;
    }
    const std::string_view rest = reader_.view(entry.offset + 2, length);
    const std::size_t end = rest.find('\0');
    name_bytes_left_ -= end == npos ? rest.size() : end + 1;
    if (end != npos) return rest.substr(0, end);
    if (rest.size() == room && room <= kMaxNameLength && entry.zeros > 0) return rest;
    return std::nullopt;
  }

  static std::optional<Place> place_in(const Range& r, std::uint32_t rva) {
    if (rva < r.rva) return std::nullopt;
    const std::uint64_t delta = rva - r.rva;
    const std::uint64_t size = std::max(r.size, r.loaded);
    if (delta >= size) return std::nullopt;
    if (!r.zero_tail && delta >= r.loaded) return std::nullopt;
    if (delta < r.loaded) {
      return Place{r.raw + delta, r.loaded - delta, r.zero_tail ? size - r.loaded : 0};
    }
    return Place{0, 0, size - delta};
  }

  // Where an RVA lands: in a section, else in the headers.
  std::optional<Place> to_place(std::uint32_t rva) {
    if (!overlapping_) {
      auto it = std::upper_bound(ranges_.begin(), ranges_.end(), rva,
                                 [](std::uint32_t key, const Range& r) { return key < r.rva; });
      if (it != ranges_.begin()) {
        if (auto place = place_in(*std::prev(it), rva)) return place;
      }
      return place_in(headers_, rva);
    }
    for (const Range& r : ranges_) {
      if (lookups_left_ == 0) return std::nullopt;
      --lookups_left_;
      if (auto place = place_in(r, rva)) return place;
    }
    return place_in(headers_, rva);
  }

  Reader& reader_;
  bool pe32_plus_;
  std::vector<Range> ranges_;
  Range headers_{};
  bool overlapping_ = false;
  std::uint64_t imports_left_ = 0;
  std::uint64_t name_bytes_left_ = 0;
  std::uint64_t lookups_left_ = kMaxRvaLookupSteps;
};

std::optional<OptionalHeader> read_optional_header(Reader& r, std::uint64_t at,
                                                   std::uint16_t size) {
  const std::uint16_t magic = r.u16(at);
  if (r.failed() || (magic != kMagicPe32 && magic != kMagicPe32Plus)) return std::nullopt;
  OptionalHeader header;
  header.pe32_plus = magic == kMagicPe32Plus;
  const std::uint64_t fixed_size = header.pe32_plus ? 112 : 96;
  if (size < fixed_size || !r.fits(at, size)) return std::nullopt;
  header.size_of_code = r.u32(at + 4);
  header.section_alignment = r.u32(at + 32);
  header.file_alignment = r.u32(at + 36);
  header.size_of_headers = r.u32(at + 60);
  header.subsystem = r.u16(at + 68);
  header.number_of_rva_and_sizes = r.u32(at + fixed_size - 4);
  const std::uint64_t room = (size - fixed_size) / 8;
  std::uint64_t count = header.number_of_rva_and_sizes;
  if (count > kMaxDataDirectories) count = kMaxDataDirectories;
  if (count > room) count = room;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t entry = at + fixed_size + i * 8;
    header.data_directories.push_back({r.u32(entry), r.u32(entry + 4)});
  }
  if (r.failed()) return std::nullopt;
  return header;
}

std::optional<PeFile> parse_image(std::string_view bytes) {
  Reader r(bytes);
  if (r.view(0, 2) != "MZ") return std::nullopt;
  const std::uint64_t pe_at = r.u32(0x3c);
  if (r.failed() || r.view(pe_at, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;

  const std::uint64_t coff = pe_at + 4;
  PeFile pe;
  const std::uint16_t section_count = r.u16(coff + 2);
  pe.time_date_stamp = r.u32(coff + 4);
  const std::uint16_t optional_size = r.u16(coff + 16);
  pe.characteristics = r.u16(coff + 18);
  if (r.failed()) return std::nullopt;

  const std::uint64_t optional_at = coff + 20;
  if (optional_size > 0) {
    pe.optional_header = read_optional_header(r, optional_at, optional_size);
    if (!pe.optional_header) return std::nullopt;
  }

  const std::uint64_t table = optional_at + optional_size;
  if (!r.fits(table, std::uint64_t{section_count} * 40)) return std::nullopt;
  pe.sections.reserve(section_count);
  for (std::uint64_t i = 0; i < section_count; ++i) {
    const std::uint64_t at = table + i * 40;
    Section s;
    const std::string_view field = r.view(at, 8);
    s.name = std::string(field.substr(0, field.find('\0')));
    s.virtual_size = r.u32(at + 8);
    s.virtual_address = r.u32(at + 12);
    s.size_of_raw_data = r.u32(at + 16);
    s.pointer_to_raw_data = r.u32(at + 20);
    s.characteristics = r.u32(at + 36);
    pe.sections.push_back(std::move(s));
  }
  if (r.failed()) return std::nullopt;

  if (const auto imports = pe.directory(kDirImport)) {
    ImportReader(r, bytes.size(), pe.sections, *pe.optional_header).read(imports->rva, pe.imports);
  }
  return pe;
}

}  // namespace

std::optional<DataDirectory> PeFile::directory(std::size_t index) const {
  if (!optional_header || index >= optional_header->data_directories.size()) return std::nullopt;
  const DataDirectory& entry = optional_header->data_directories[index];
  if (entry.rva == 0 && entry.size == 0) return std::nullopt;
  return entry;
}

std::optional<PeFile> parse(std::string_view bytes) noexcept {
  try {
    return parse_image(bytes);
  } catch (...) {  // only allocation failures can land here
    return std::nullopt;
  }
}

std::string display_name(const Section& section) {
  return text::is_valid_utf8(section.name) ? section.name : std::string("?");
}

std::optional<std::string_view> raw_data(std::string_view file, const Section& section) {
  if (section.size_of_raw_data == 0 || section.pointer_to_raw_data >= file.size()) {
    return std::nullopt;
  }
  return file.substr(section.pointer_to_raw_data, section.size_of_raw_data);
}

std::optional<std::string> read_candidate(const std::filesystem::path& path,
                                          std::uint64_t max_size) noexcept {
  try {
    // Opened without blocking and checked on the handle: a FIFO or a device swapped in for the
    // file fails here instead of blocking the reader.
    platform::ReadFile file = platform::open_regular_file(path);
    const std::uint64_t size = file.info().size;
    if (size > max_size || size < 2) return std::nullopt;
    char head[2];
    if (file.read(head, sizeof head) != sizeof head || head[0] != 'M' || head[1] != 'Z') {
      return std::nullopt;
    }
    // A file that grew after the size check is read only up to the size that was checked.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    bytes[0] = head[0];
    bytes[1] = head[1];
    std::size_t got = sizeof head;
    while (got < bytes.size()) {
      const std::size_t n = file.read(bytes.data() + got, bytes.size() - got);
      if (n == 0) break;
      got += n;
    }
    bytes.resize(got);
    return bytes;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace korvanel::pe
