#include "scanner/pe_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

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
// Images aligned below it are mapped flat.
constexpr std::uint32_t kPageSize = 0x1000;

constexpr std::uint16_t kMagicPe32 = 0x10b;
constexpr std::uint16_t kMagicPe32Plus = 0x20b;
constexpr std::size_t kCoffSymbolSize = 18;
// Delay-import descriptors whose attributes lack this bit hold addresses, not RVAs (the form
// linkers wrote before the RVA one).
constexpr std::uint32_t kDelayAttributeRva = 1;

// Every read of the image goes through here. A read that does not fit returns 0 and marks the
// reader failed, so a run of header reads is checked once at its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }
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

// How the loader lays the file out in memory.
struct Layout {
  // Mapped as the file lies (the "low alignment" images, drivers and native programs among
  // them): RVA == file offset below `flat_end`, the file's bytes only up to `file_end`.
  bool flat = false;
  std::uint64_t file_end = 0;
  std::uint64_t flat_end = 0;
  bool rounds = false;  // raw data pointers rounded down to the loader's sector
};

Layout layout_of(const std::optional<OptionalHeader>& header, std::size_t file_size) {
  Layout layout;
  if (!header) return layout;
  layout.rounds = header->file_alignment >= kLoaderSector;
  layout.flat = header->section_alignment != 0 &&
                header->section_alignment == header->file_alignment &&
                header->section_alignment < kPageSize;
  if (layout.flat) {
    // The loader maps the file whole, no further than SizeOfImage; its last page is padded with
    // zeros.
    layout.file_end = std::min<std::uint64_t>(header->size_of_image, file_size);
    layout.flat_end =
        std::min<std::uint64_t>(header->size_of_image, align_up(file_size, kPageSize));
  }
  return layout;
}

// How the loader maps one section from the file.
struct Mapping {
  std::uint32_t extent = 0;   // the mapped size before alignment; 0: nothing is mapped
  std::uint32_t raw = 0;      // where its bytes are read from
  std::uint64_t loaded = 0;   // how many bytes it reads from the file
  std::uint64_t in_file = 0;  // how many of those the file has
};

Mapping mapping_of(const Section& s, const Layout& layout, std::size_t file_size) {
  Mapping m;
  m.extent = s.virtual_size != 0 ? s.virtual_size : s.size_of_raw_data;
  if (m.extent == 0) return m;
  if (layout.flat) {
    // The section is whatever the file holds at its address.
    m.raw = s.virtual_address;
    m.loaded = m.extent;
    m.in_file =
        std::min<std::uint64_t>(m.loaded, m.raw < layout.file_end ? layout.file_end - m.raw : 0);
    return m;
  }
  m.raw = layout.rounds ? s.pointer_to_raw_data & ~(kLoaderSector - 1) : s.pointer_to_raw_data;
  m.loaded = std::min(m.extent, s.size_of_raw_data);
  // A file cut short holds no zeros where its section data should be, only nothing.
  m.in_file = std::min<std::uint64_t>(m.loaded, m.raw < file_size ? file_size - m.raw : 0);
  return m;
}

// The image as the loader maps it, to read what RVAs point at.
class AddressMap {
 public:
  AddressMap(std::size_t file_size, const std::vector<Section>& sections,
             const OptionalHeader& header, const Layout& layout)
      : layout_(layout) {
    if (layout.flat) return;
    for (const Section& s : sections) {
      const Mapping m = mapping_of(s, layout, file_size);
      if (m.extent == 0) continue;
      ranges_.push_back({s.virtual_address, align_up(m.extent, header.section_alignment), m.in_file,
                         m.raw, m.loaded == m.in_file});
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
  }

  // Where an RVA lands: in a section, else in the headers; in a flat image, at its own offset.
  std::optional<Place> to_place(std::uint32_t rva) {
    if (layout_.flat) {
      if (rva < layout_.file_end) {
        return Place{rva, layout_.file_end - rva, layout_.flat_end - layout_.file_end};
      }
      if (rva < layout_.flat_end) return Place{0, 0, layout_.flat_end - rva};
      return std::nullopt;
    }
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

  bool exhausted() const { return lookups_left_ == 0; }

 private:
  struct Range {
    std::uint64_t rva;
    std::uint64_t size;    // the mapped extent
    std::uint64_t loaded;  // how much of it comes from the file
    std::uint64_t raw;     // where the loader reads it from
    bool zero_tail;        // the rest reads as zeros (false: the file ends before its data does)
  };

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

  Layout layout_;
  std::vector<Range> ranges_;
  Range headers_{};
  bool overlapping_ = false;
  std::uint64_t lookups_left_ = kMaxRvaLookupSteps;
};

// The thunks of the import tables read so far, by file offset, so that a table read once (or the
// part of it that another descriptor points into) is neither read nor counted again: descriptors
// that share a table cost nothing, and every distinct descriptor is read whatever came before it.
// A run is one table's thunks from its first up to its terminator or the first thunk read before;
// thunks lie `width` bytes apart, so two runs share entries only when their starts differ by a
// multiple of it. A few runs are kept as a list; past kMaxListedRuns (only crafted files have so
// many descriptors) one bit per byte of the file marks each thunk read instead. Either way no
// offset is read as a thunk twice, so the thunks read in all are at most the file's bytes.
class ThunkRuns {
 public:
  ThunkRuns(std::uint64_t file_size, unsigned width) : file_size_(file_size), width_(width) {}

  // Whether the thunk at `offset` was read before (with the list: as part of a run).
  bool read_before(std::uint64_t offset) const {
    if (!bits_.empty())
      return offset < file_size_ && (bits_[offset / 64] >> (offset % 64) & 1) != 0;
    return std::any_of(runs_.begin(), runs_.end(), [&](const Run& run) {
      return offset >= run.start && offset < run.end && (offset - run.start) % width_ == 0;
    });
  }

  // With the list: the first offset after `start` where a table starting there meets a run read
  // before; with the bits, reading asks read_before at each thunk instead.
  std::uint64_t meets_run_at(std::uint64_t start) const {
    std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
    for (const Run& run : runs_) {
      if (run.start > start && (run.start - start) % width_ == 0)
        first = std::min(first, run.start);
    }
    return first;
  }

  bool marks_each() const { return !bits_.empty(); }
  void mark(std::uint64_t offset) {
    if (offset < file_size_) bits_[offset / 64] |= std::uint64_t{1} << (offset % 64);
  }

  // The thunks in [start, end) have been read.
  void add(std::uint64_t start, std::uint64_t end) {
    if (start >= end || marks_each()) return;
    runs_.push_back({start, end});
    if (runs_.size() <= kMaxListedRuns) return;
    bits_.assign(file_size_ / 64 + 1, 0);
    for (const Run& run : runs_) {
      for (std::uint64_t at = run.start; at < run.end; at += width_) mark(at);
    }
    runs_.clear();
  }

 private:
  static constexpr std::size_t kMaxListedRuns = 64;
  struct Run {
    std::uint64_t start, end;
  };
  std::uint64_t file_size_;
  unsigned width_;
  std::vector<Run> runs_;
  std::vector<std::uint64_t> bits_;
};

// Reads what the image's directories point at: the import descriptors with their thunk tables,
// the delay-import descriptors with theirs, and the TLS callback array. Each stops at the first
// unreadable part and keeps what it read before it; all share one budget of names, one memory of
// the hint/name entries already read and one of the thunks already read.
class DirectoryReader {
 public:
  DirectoryReader(Reader& reader, AddressMap& map, const OptionalHeader& header)
      : reader_(reader),
        map_(map),
        pe32_plus_(header.pe32_plus),
        image_base_(header.image_base),
        name_bytes_left_(reader.size()),
        // Tables of addresses (older delay-load descriptors) read the same bytes as other names.
        thunk_runs_{ThunkRuns(reader.size(), header.pe32_plus ? 8 : 4),
                    ThunkRuns(reader.size(), header.pe32_plus ? 8 : 4)} {}

  void read_imports(std::uint32_t table_rva, Imports& out) {
    const auto table = map_.to_place(table_rva);
    if (!table) return;
    // Descriptors run until an all-zero one (the mapped zeros past the file's bytes are one).
    for (std::uint64_t at = 0; at + 20 <= table->available; at += 20) {
      const std::uint64_t descriptor = table->offset + at;
      if (reader_.view(descriptor, 20).find_first_not_of('\0') == npos) return;
      const std::uint32_t lookup_rva = reader_.u32(descriptor);
      const std::uint32_t address_rva = reader_.u32(descriptor + 16);
      core_ = is_core_library(reader_.u32(descriptor + 12), 0);
      // Without an import lookup table the address table holds the same entries on disk.
      const auto thunks = map_.to_place(lookup_rva != 0 ? lookup_rva : address_rva);
      if (thunks && !read_thunks(*thunks, 0, out)) return;
    }
  }

  // The delay-load helper walks descriptors until one without a DLL name and looks names up
  // through the import name table; the address table holds the helper's stubs, not names.
  void read_delay_imports(std::uint32_t table_rva, Imports& out) {
    const auto table = map_.to_place(table_rva);
    if (!table) return;
    for (std::uint64_t at = 0; at + 32 <= table->available; at += 32) {
      const std::uint64_t descriptor = table->offset + at;
      const std::uint32_t attributes = reader_.u32(descriptor);
      const std::uint32_t dll_name = reader_.u32(descriptor + 4);
      const std::uint32_t name_table = reader_.u32(descriptor + 16);
      if (dll_name == 0) return;
      const std::uint64_t base = (attributes & kDelayAttributeRva) != 0 ? 0 : image_base_;
      const auto table_rva_of = rva_of(name_table, base);
      if (!table_rva_of || name_table == 0) continue;
      core_ = is_core_library(dll_name, base);
      const auto thunks = map_.to_place(*table_rva_of);
      if (thunks && !read_thunks(*thunks, base, out)) return;
    }
  }

  // The export table: its names, and where its forwarders lead. Names, forwarder texts and the
  // table's arrays cost at most the file's bytes, as the imports do.
  void read_exports(const DataDirectory& directory, Exports& out) {
    const auto table = map_.to_place(directory.rva);
    if (!table || table->available < 40) return;
    const std::uint32_t functions = reader_.u32(table->offset + 20);
    const std::uint32_t names = reader_.u32(table->offset + 24);
    const auto function_table = map_.to_place(reader_.u32(table->offset + 28));
    const auto name_table = map_.to_place(reader_.u32(table->offset + 32));
    const auto ordinal_table = map_.to_place(reader_.u32(table->offset + 36));
    const std::uint64_t function_count =
        function_table ? std::min<std::uint64_t>(functions, function_table->available / 4) : 0;
    std::vector<bool> named(function_count, false);
    if (name_table && ordinal_table) {
      const std::uint64_t count =
          std::min<std::uint64_t>({names, name_table->available / 4, ordinal_table->available / 2});
      for (std::uint64_t i = 0; i < count; ++i) {
        const auto entry = map_.to_place(reader_.u32(name_table->offset + 4 * i));
        if (!entry && map_.exhausted()) return;
        const auto name = entry ? read_text(*entry) : std::nullopt;
        if (!name) continue;
        if (out.names.size() < kMaxImportNames || out.has(*name)) out.names.insert(*name);
        const std::uint16_t index = reader_.u16(ordinal_table->offset + 2 * i);
        if (index >= function_count) continue;
        named[index] = true;
        const auto target = forwarded_to(*function_table, index, directory);
        if (target && *target != *name) add_alias(*target, out);
      }
    }
    for (std::uint64_t index = 0; index < function_count; ++index) {
      if (named[index]) continue;
      if (const auto target = forwarded_to(*function_table, index, directory)) {
        add_alias(*target, out);
      }
      if (map_.exhausted() || name_bytes_left_ == 0) return;
    }
  }

  // The resource tree's data entries: type, name and language directories below the root, each
  // directory's entries read once in all (a tree may point back at itself) and the entries read
  // at most as many as the mapped tree has room for.
  void read_resources(std::uint32_t root_rva, std::vector<Resource>& out) {
    const auto root = map_.to_place(root_rva);
    if (!root) return;
    const std::uint64_t room = root->available;
    std::unordered_set<std::uint64_t> seen;
    std::uint64_t entries_left = room / 8;
    struct Pending {
      std::uint64_t offset;  // within the tree
      unsigned level;
      std::uint32_t type;
    };
    std::vector<Pending> pending{{0, 0, 0}};
    while (!pending.empty() && out.size() < kMaxResources) {
      const Pending dir = pending.back();
      pending.pop_back();
      if (dir.offset + 16 > room || !seen.insert(dir.offset).second) continue;
      const std::uint64_t at = root->offset + dir.offset;
      const std::uint64_t count = std::uint64_t{reader_.u16(at + 12)} + reader_.u16(at + 14);
      for (std::uint64_t i = 0; i < count && out.size() < kMaxResources; ++i) {
        if (entries_left == 0) return;
        --entries_left;
        const std::uint64_t entry = dir.offset + 16 + 8 * i;
        if (entry + 8 > room) break;
        const std::uint32_t id = reader_.u32(root->offset + entry);
        const std::uint32_t target = reader_.u32(root->offset + entry + 4);
        const std::uint32_t type = dir.level == 0 ? ((id & 0x80000000u) != 0 ? 0 : id) : dir.type;
        if ((target & 0x80000000u) != 0) {
          if (dir.level < 2) pending.push_back({target & 0x7fffffffu, dir.level + 1, type});
          continue;
        }
        if (std::uint64_t{target} + 16 > room) continue;
        const std::uint64_t data_entry = root->offset + target;
        const auto data = map_.to_place(reader_.u32(data_entry));
        if (!data && map_.exhausted()) return;
        Resource resource;
        resource.type = type;
        if (data && data->available > 0) {
          resource.data_offset = static_cast<std::uint32_t>(data->offset);
          resource.data_size = static_cast<std::uint32_t>(
              std::min<std::uint64_t>(reader_.u32(data_entry + 4), data->available));
        }
        out.push_back(resource);
      }
    }
  }

  bool tls_callbacks(std::uint32_t directory_rva) {
    const unsigned width = pe32_plus_ ? 8 : 4;
    // AddressOfCallBacks follows the raw data's start and end and the index's address.
    const auto array = load(directory_rva + std::uint64_t{3} * width, width);
    if (!array || *array == 0) return false;
    const auto array_rva = rva_of(*array, image_base_);
    if (!array_rva) return false;
    const auto first = load(*array_rva, width);
    return first && *first != 0;
  }

 private:
  static constexpr auto npos = std::string_view::npos;

  // An address made relative to `base`; nothing when it lies outside the 4 GiB after it.
  static std::optional<std::uint32_t> rva_of(std::uint64_t address, std::uint64_t base) {
    if (address < base || address - base > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(address - base);
  }

  // A little-endian value of the mapped image, file bytes and the loader's zeros alike.
  std::optional<std::uint64_t> load(std::uint64_t rva, unsigned width) {
    if (rva > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    const auto place = map_.to_place(static_cast<std::uint32_t>(rva));
    if (!place || place->available + place->zeros < width) return std::nullopt;
    const unsigned from_file =
        static_cast<unsigned>(std::min<std::uint64_t>(place->available, width));
    return from_file == 0 ? 0 : reader_.le(place->offset, from_file);
  }

  // False when the address lookups are spent and reading should stop. `base` is subtracted from
  // the hint/name addresses of descriptors that hold addresses. Thunks read before, by this table
  // or another, end the table: what follows them was read and counted then.
  bool read_thunks(const Place& table, std::uint64_t base, Imports& out) {
    ThunkRuns& runs = thunk_runs_[base != 0 ? 1 : 0];
    if (runs.read_before(table.offset)) return true;
    std::uint64_t end = table.offset;
    const bool more = read_new_thunks(table, base, runs, out, end);
    runs.add(table.offset, end);
    return more;
  }

  // read_thunks's reading, up to the table's end or the first thunk read before; `*end` is left
  // past the last thunk read.
  bool read_new_thunks(const Place& table, std::uint64_t base, ThunkRuns& runs, Imports& out,
                       std::uint64_t& end) {
    const unsigned width = pe32_plus_ ? 8 : 4;
    const std::uint64_t ordinal_flag = pe32_plus_ ? (std::uint64_t{1} << 63) : (1u << 31);
    const std::uint64_t meets = runs.meets_run_at(table.offset);
    for (std::uint64_t at = 0; at + width <= table.available; at += width) {
      const std::uint64_t offset = table.offset + at;
      if (offset >= meets || (runs.marks_each() && runs.read_before(offset))) break;
      const std::uint64_t thunk = reader_.le(offset, width);
      if (thunk == 0) break;
      if (runs.marks_each()) runs.mark(offset);
      end = offset + width;
      ++out.count;
      if ((thunk & ordinal_flag) != 0) {
        if (core_) ++out.core_ordinals;
        continue;
      }
      // Hint/name entry: a 16-bit hint, then the name.
      const auto rva =
          base != 0 ? rva_of(thunk, base) : std::optional<std::uint32_t>(thunk & 0x7fffffff);
      // A run of thunks naming one entry (the common flood) costs no lookups.
      if (!rva || *rva == last_rva_) continue;
      last_rva_ = *rva;
      const auto entry = map_.to_place(*rva);
      if (!entry && map_.exhausted()) return false;
      if (!entry || entry->available < 2 || read_before(entry->offset)) continue;
      const auto name = read_name(*entry);
      if (name && (out.names.size() < kMaxImportNames || out.has(*name))) out.names.insert(*name);
    }
    return true;
  }

  // Whether the import descriptor's library, named at `name_rva` (an address when `base` is not
  // 0), is one whose ordinals only the machine's own copy resolves. At most the 16 bytes such a
  // name takes are read, so every descriptor costs a few bytes more whatever its name says, and
  // the names' budget is left to the imports' own names.
  bool is_core_library(std::uint64_t name_rva, std::uint64_t base) {
    constexpr std::uint64_t kLongest = 16;  // "kernelbase.dll" and its terminator, rounded up
    const auto rva = rva_of(name_rva, base);
    const auto place = rva ? map_.to_place(*rva) : std::nullopt;
    if (!place) return false;
    const std::string_view head =
        reader_.view(place->offset, std::min<std::uint64_t>(place->available, kLongest));
    const std::size_t end = head.find('\0');
    // A name running into the mapped zeros ends there.
    if (end == npos && (head.size() == kLongest || place->zeros == 0)) return false;
    std::string lower = text::ascii_lower(head.substr(0, end));
    if (lower.ends_with(".dll")) lower.resize(lower.size() - 4);
    return lower == "kernel32" || lower == "kernelbase" || lower == "ntdll";
  }

  // The function an export's forwarder names ("DLL.Function": the part after the last dot),
  // when the export at `index` of the function table is a forwarder: its address lies inside the
  // export directory.
  std::optional<std::string_view> forwarded_to(const Place& functions, std::uint64_t index,
                                               const DataDirectory& directory) {
    const std::uint32_t rva = reader_.u32(functions.offset + 4 * index);
    if (rva < directory.rva || rva - directory.rva >= directory.size) return std::nullopt;
    const auto place = map_.to_place(rva);
    const auto text = place ? read_text(*place) : std::nullopt;
    if (!text) return std::nullopt;
    const std::size_t dot = text->rfind('.');
    if (dot == npos || dot + 1 == text->size() || (*text)[dot + 1] == '#') return std::nullopt;
    return text->substr(dot + 1);
  }

  static void add_alias(std::string_view target, Exports& out) {
    if (out.aliased.size() < kMaxImportNames || out.aliased.count(target) != 0) {
      out.aliased.insert(target);
    }
  }

  // A zero-ended text at `place` of at most kMaxNameLength bytes, paid from the name budget.
  std::optional<std::string_view> read_text(const Place& place) {
    const std::uint64_t length = std::min<std::uint64_t>(place.available, kMaxNameLength + 1);
    if (length == 0) return std::nullopt;
    if (length > name_bytes_left_) {
      name_bytes_left_ = 0;
      return std::nullopt;
    }
    const std::string_view rest = reader_.view(place.offset, length);
    const std::size_t end = rest.find('\0');
    name_bytes_left_ -= end == npos ? rest.size() : end + 1;
    if (end != npos) return rest.substr(0, end);
    if (rest.size() == place.available && place.available <= kMaxNameLength && place.zeros > 0) {
      return rest;
    }
    return std::nullopt;
  }

  // Whether the hint/name entry at file offset `offset` was read already; marks it read. The
  // memory (one bit per byte of the file) is made only once names have cost an eighth of the
  // file, which no program's imports do; each entry read before then may be read once more.
  bool read_before(std::uint64_t offset) {
    if (offset >= reader_.size()) return true;
    if (read_.empty()) {
      if (reader_.size() - name_bytes_left_ < reader_.size() / 8) return false;
      read_.assign(reader_.size() / 64 + 1, 0);
    }
    std::uint64_t& word = read_[offset / 64];
    const std::uint64_t bit = std::uint64_t{1} << (offset % 64);
    const bool before = (word & bit) != 0;
    word |= bit;
    return before;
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

  Reader& reader_;
  AddressMap& map_;
  bool pe32_plus_;
  std::uint64_t image_base_;
  std::uint64_t name_bytes_left_;
  std::array<ThunkRuns, 2> thunk_runs_;  // of tables holding RVAs, and of those holding addresses
  std::optional<std::uint32_t> last_rva_;
  bool core_ = false;                // the descriptor being read imports from a core library
  std::vector<std::uint64_t> read_;  // the entries read, by file offset
};

std::optional<OptionalHeader> read_optional_header(Reader& r, std::uint64_t at) {
  const std::uint16_t magic = r.u16(at);
  if (r.failed() || (magic != kMagicPe32 && magic != kMagicPe32Plus)) return std::nullopt;
  OptionalHeader header;
  header.pe32_plus = magic == kMagicPe32Plus;
  const std::uint64_t fixed_size = header.pe32_plus ? 112 : 96;
  header.size_of_code = r.u32(at + 4);
  header.image_base = header.pe32_plus ? r.le(at + 24, 8) : r.u32(at + 28);
  header.section_alignment = r.u32(at + 32);
  header.file_alignment = r.u32(at + 36);
  header.size_of_image = r.u32(at + 56);
  header.size_of_headers = r.u32(at + 60);
  header.subsystem = r.u16(at + 68);
  header.number_of_rva_and_sizes = r.u32(at + fixed_size - 4);
  const std::uint64_t count =
      std::min<std::uint64_t>(header.number_of_rva_and_sizes, kMaxDataDirectories);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t entry = at + fixed_size + i * 8;
    header.data_directories.push_back({r.u32(entry), r.u32(entry + 4)});
  }
  if (r.failed()) return std::nullopt;
  return header;
}

// binutils' reading of the base64 index of a "//" name: six digits, most significant first.
std::optional<std::uint64_t> base64_index(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    unsigned digit;
    if (c >= 'A' && c <= 'Z')
      digit = static_cast<unsigned>(c - 'A');
    else if (c >= 'a' && c <= 'z')
      digit = static_cast<unsigned>(c - 'a') + 26;
    else if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0') + 52;
    else if (c == '+')
      digit = 62;
    else if (c == '/')
      digit = 63;
    else
      return std::nullopt;
    value = value * 64 + digit;
  }
  return value;
}

// The string-table offset a "/N" or "//" section name stands for.
std::optional<std::uint64_t> long_name_index(std::string_view field) {
  if (field.size() < 2 || field[0] != '/') return std::nullopt;
  if (field[1] == '/') return base64_index(field.substr(2));
  const std::string_view digits = field.substr(1, field.find('\0') - 1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// The COFF string table GNU ld keeps long section names in: after the symbol table, its first
// four bytes its size (themselves included). Resolved names cost at most the file's bytes.
class StringTable {
 public:
  StringTable(Reader& r, std::uint64_t coff) : bytes_left_(r.size()) {
    const std::uint32_t symbols_at = r.u32(coff + 8);
    const std::uint64_t at = symbols_at + std::uint64_t{r.u32(coff + 12)} * kCoffSymbolSize;
    if (r.failed() || symbols_at == 0 || !r.fits(at, 4)) return;
    const std::uint32_t size = r.u32(at);
    if (size < 4 || !r.fits(at, size)) return;
    table_ = r.view(at, size);
  }

  // The name `field` stands for, or nothing when it is no long name or the table lacks it.
  std::optional<std::string> resolve(std::string_view field) {
    const auto index = long_name_index(field);
    if (!index || *index >= table_.size()) return std::nullopt;
    const std::string_view rest = table_.substr(*index);
    const std::size_t scanned = std::min<std::uint64_t>(rest.size(), bytes_left_);
    const std::size_t end = rest.substr(0, scanned).find('\0');
    if (end == std::string_view::npos && scanned < rest.size()) {
      bytes_left_ = 0;
      return std::nullopt;
    }
    // binutils ends a name that runs to the table's end there.
    const std::size_t length = end == std::string_view::npos ? scanned : end;
    bytes_left_ -= std::min<std::uint64_t>(bytes_left_, length + 1);
    return std::string(rest.substr(0, length));
  }

 private:
  std::string_view table_;
  std::uint64_t bytes_left_;
};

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
  // The loader reads the optional header whatever its stated size; only a table of sections
  // placed over it makes a size of 0 mean there is none.
  if (optional_size > 0 || section_count == 0) {
    Reader header_reader = r;
    pe.optional_header = read_optional_header(header_reader, optional_at);
    if (!pe.optional_header && optional_size > 0) return std::nullopt;
  }

  const std::uint64_t table = optional_at + optional_size;
  if (section_count > 0 && !r.fits(table, std::uint64_t{section_count} * 40)) return std::nullopt;
  StringTable strings(r, coff);
  const Layout layout = layout_of(pe.optional_header, bytes.size());
  pe.sections.reserve(section_count);
  for (std::uint64_t i = 0; i < section_count; ++i) {
    const std::uint64_t at = table + i * 40;
    Section s;
    const std::string_view field = r.view(at, 8);
    s.name = strings.resolve(field).value_or(std::string(field.substr(0, field.find('\0'))));
    s.virtual_size = r.u32(at + 8);
    s.virtual_address = r.u32(at + 12);
    s.size_of_raw_data = r.u32(at + 16);
    s.pointer_to_raw_data = r.u32(at + 20);
    s.characteristics = r.u32(at + 36);
    const Mapping m = mapping_of(s, layout, bytes.size());
    if (m.in_file > 0) {
      s.data_offset = m.raw;
      s.data_size = static_cast<std::uint32_t>(m.in_file);
    }
    pe.sections.push_back(std::move(s));
  }
  if (r.failed()) return std::nullopt;

  RangeEntropy ranges(bytes);
  for (Section& s : pe.sections) {
    if (const auto data = raw_data(bytes, s)) s.entropy = ranges.of(*data);
  }

  if (pe.optional_header) {
    AddressMap map(bytes.size(), pe.sections, *pe.optional_header, layout);
    DirectoryReader directories(r, map, *pe.optional_header);
    if (const auto imports = pe.directory(kDirImport)) {
      directories.read_imports(imports->rva, pe.imports);
    }
    if (const auto delayed = pe.directory(kDirDelayImport)) {
      directories.read_delay_imports(delayed->rva, pe.imports);
    }
    if (const auto exports = pe.directory(kDirExport); exports && exports->rva != 0) {
      directories.read_exports(*exports, pe.exports);
    }
    // The loader finds no resources in a directory of size 0.
    if (const auto resources = pe.directory(kDirResource); resources && resources->size != 0) {
      directories.read_resources(resources->rva, pe.resources);
    }
    if (const auto tls = pe.directory(kDirTls); tls && tls->rva != 0) {
      pe.tls_callbacks = directories.tls_callbacks(tls->rva);
    }
  }
  return pe;
}

using ByteCounts = std::array<std::uint64_t, 256>;

}  // namespace

double entropy_of_counts(const ByteCounts& counts, std::uint64_t total) {
  if (total == 0) return 0.0;
  const double length = static_cast<double>(total);
  double entropy = 0.0;
  for (const std::uint64_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / length;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

namespace {

constexpr std::size_t kFineBlock = 1024;
constexpr std::size_t kCoarseBlock = 65536;  // fine counts since it stay below 2^16
constexpr std::size_t kFinePerCoarse = kCoarseBlock / kFineBlock;
// Ranges this short are counted directly: the running counts would cost as much.
constexpr std::size_t kDirectAlways = 2 * kFineBlock;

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
  if (section.data_size == 0 || section.data_offset >= file.size()) return std::nullopt;
  return file.substr(section.data_offset, section.data_size);
}

double shannon_entropy(std::string_view bytes) {
  ByteCounts counts{};
  for (const char c : bytes) ++counts[static_cast<unsigned char>(c)];
  return entropy_of_counts(counts, bytes.size());
}

RangeEntropy::RangeEntropy(std::string_view file) : file_(file), direct_left_(2 * file.size()) {}

RangeEntropy::Counts RangeEntropy::counts_before(std::size_t position) const {
  // From the nearer KiB boundary: at most half a KiB is counted by hand. A count may wrap
  // around while bytes are taken off; the difference of two never does.
  std::size_t fine = position / kFineBlock;
  const std::size_t next = (fine + 1) * kFineBlock;
  const bool from_next = position - fine * kFineBlock > kFineBlock / 2 && next <= file_.size();
  if (from_next) ++fine;
  const std::uint32_t* coarse = &coarse_[fine / kFinePerCoarse * 256];
  const std::uint16_t* within = &fine_[fine * 256];
  Counts counts;
  for (std::size_t v = 0; v < 256; ++v) counts[v] = coarse[v] + within[v];
  if (from_next) {
    for (const char c : file_.substr(position, next - position)) {
      --counts[static_cast<unsigned char>(c)];
    }
  } else {
    for (const char c : file_.substr(fine * kFineBlock, position - fine * kFineBlock)) {
      ++counts[static_cast<unsigned char>(c)];
    }
  }
  return counts;
}

double RangeEntropy::of(std::string_view range) {
  const auto offset = static_cast<std::size_t>(range.data() - file_.data());
  const std::uint64_t key = (std::uint64_t{offset} << 32) ^ range.size();
  if (const auto it = measured_.find(key); it != measured_.end()) return it->second;
  const double entropy = entropy_of_counts(counts(range), range.size());
  measured_.emplace(key, entropy);
  return entropy;
}

RangeEntropy::ByteCounts RangeEntropy::counts(std::string_view range) {
  const auto offset = static_cast<std::size_t>(range.data() - file_.data());
  ByteCounts counts{};
  if (range.size() <= direct_left_ || range.size() <= kDirectAlways ||
      file_.size() > std::numeric_limits<std::uint32_t>::max()) {
    direct_left_ -= std::min<std::uint64_t>(direct_left_, range.size());
    for (const char c : range) ++counts[static_cast<unsigned char>(c)];
  } else {
    if (coarse_.empty()) {
      // One pass: counts at every KiB boundary, relative to the 64 KiB boundary before it.
      const std::size_t fines = file_.size() / kFineBlock;
      coarse_.assign((fines / kFinePerCoarse + 1) * 256, 0);
      fine_.assign((fines + 1) * 256, 0);
      std::array<std::uint32_t, 256> total{};
      for (std::size_t f = 0; f < fines; ++f) {
        for (const char c : file_.substr(f * kFineBlock, kFineBlock)) {
          ++total[static_cast<unsigned char>(c)];
        }
        const std::size_t boundary = f + 1;
        std::uint32_t* base = &coarse_[boundary / kFinePerCoarse * 256];
        if (boundary % kFinePerCoarse == 0) {
          std::copy(total.begin(), total.end(), base);
        } else {
          for (std::size_t v = 0; v < 256; ++v) {
            fine_[boundary * 256 + v] = static_cast<std::uint16_t>(total[v] - base[v]);
          }
        }
      }
    }
    const Counts end = counts_before(offset + range.size());
    const Counts start = counts_before(offset);
    for (std::size_t v = 0; v < 256; ++v) counts[v] = end[v] - start[v];
  }
  return counts;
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
