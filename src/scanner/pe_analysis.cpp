#include "scanner/pe_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <queue>
#include <set>

#include "scanner/pe_file.h"

namespace korvanel::pe_analysis {
namespace {

constexpr double kEntropyThreshold = 7.5;
constexpr std::uint32_t kEntropyPoints = 30;
constexpr std::uint32_t kInjectionPoints = 50;
constexpr std::uint32_t kTlsPoints = 20;
constexpr std::uint32_t kPackerPoints = 15;
constexpr std::uint32_t kAntiAnalysisPoints = 10;
constexpr std::uint32_t kAntiAnalysisCap = 30;

// Searched in this order; the first one found anywhere in the file is reported.
constexpr std::array<std::string_view, 13> kPackerMarkers = {
    "UPX!",  "UPX0",    "UPX1",    "Themida", ".themida", "VMProtect", ".vmp0",
    ".vmp1", "MPRESS1", "MPRESS2", "ASPack",  ".aspack",  ".petite"};

constexpr std::array<std::string_view, 3> kAntiAnalysisImports = {
    "IsDebuggerPresent", "CheckRemoteDebuggerPresent", "NtQueryInformationProcess"};

// The injection sign's groups: one name of each must be resolved.
constexpr std::array<std::string_view, 2> kAllocationGroup = {"VirtualAlloc", "VirtualAllocEx"};
constexpr std::array<std::string_view, 1> kWriteGroup = {"WriteProcessMemory"};
constexpr std::array<std::string_view, 2> kThreadGroup = {"CreateRemoteThread",
                                                          "CreateRemoteThreadEx"};
constexpr std::array<std::string_view, 5> kInjectionNames = {
    "VirtualAlloc", "VirtualAllocEx", "WriteProcessMemory", "CreateRemoteThread",
    "CreateRemoteThreadEx"};

// Imports through which a program looks functions up by the names it holds.
constexpr std::array<std::string_view, 2> kResolvers = {"GetProcAddress", "LdrGetProcedureAddress"};

// Sections mapping fewer bytes than this are measured together with the other small sections
// as dense as random bytes of their size (a payload cut into pieces of a few hundred bytes
// measures low in each piece: n random bytes come to about 8 - 184/n bits a byte, 7.3 for 256),
// a pool being measured once it holds kPoolSize bytes and at the end. A small section below
// 8 - 2 * 184/n bits a byte (code, text, tables) is left out of the pools, where it would only
// thin them.
constexpr std::uint64_t kSmallSection = 1024;
constexpr double kRandomShortfall = 184.0;
constexpr std::uint64_t kPoolSize = 4096;
// A run of base64 text this long is measured by the bytes it decodes to.
constexpr std::uint64_t kMinBase64Run = 4096;
// Interval subtractions for the images left out of the sections' measures, each costing the
// counting of at most a few KiB: far more than any real program needs (a few dozen icons); past
// them (only crafted files get there) images count like any other bytes.
constexpr std::uint64_t kMaxExclusions = 65'536;

// The packer markers and the injection names, found in one pass over the file: the first two
// bytes of every word are marked in a table, so most positions cost one look-up. A name counts
// only as a whole zero-ended text, as GetProcAddress is given it.
class WordScan {
 public:
  WordScan() {
    for (const std::string_view word : kPackerMarkers) add(word);
    for (const std::string_view word : kInjectionNames) add(word);
  }

  struct Found {
    std::array<bool, kPackerMarkers.size()> markers{};
    std::array<bool, kInjectionNames.size()> names{};
  };

  Found scan(std::string_view bytes) const {
    Found found;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    for (std::size_t i = 0; i + kMinWord <= size; ++i) {
      const std::uint8_t bucket = buckets_[data[i] | (unsigned{data[i + 1]} << 8)];
      if (bucket == 0) continue;
      std::uint32_t head;
      std::memcpy(&head, data + i, sizeof head);
      for (const std::uint8_t w : lists_[bucket - 1]) {
        const std::string_view word = words_[w];
        if (head != heads_[w] || word.size() > size - i ||
            std::memcmp(data + i + kMinWord, word.data() + kMinWord, word.size() - kMinWord) != 0) {
          continue;
        }
        if (w < kPackerMarkers.size()) {
          found.markers[w] = true;
          continue;
        }
        const bool starts = i == 0 || !is_name_char(data[i - 1]);
        const bool ends = i + word.size() < size && data[i + word.size()] == 0;
        if (starts && ends) found.names[w - kPackerMarkers.size()] = true;
      }
    }
    return found;
  }

 private:
  static constexpr std::size_t kMinWord = 4;  // every word is at least this long

  static bool is_name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  void add(std::string_view word) {
    const unsigned pair =
        static_cast<unsigned char>(word[0]) | (unsigned{static_cast<unsigned char>(word[1])} << 8);
    if (buckets_[pair] == 0) {
      lists_.emplace_back();
      buckets_[pair] = static_cast<std::uint8_t>(lists_.size());
    }
    lists_[buckets_[pair] - 1].push_back(static_cast<std::uint8_t>(words_.size()));
    std::uint32_t head;
    std::memcpy(&head, word.data(), sizeof head);
    heads_.push_back(head);
    words_.push_back(word);
  }

  // By a word's first two bytes, 1 + the index of the list of the words starting so (0: none).
  std::array<std::uint8_t, 65536> buckets_{};
  std::vector<std::vector<std::uint8_t>> lists_;
  std::vector<std::uint32_t> heads_;  // each word's first four bytes
  std::vector<std::string_view> words_;
};

const WordScan& word_scan() {
  static const WordScan scan;
  return scan;
}

// Whether `data` is a whole compressed image as image files hold one: a PNG whose chunks run
// from its signature to an IEND chunk at its end, a JPEG from its start marker to its end marker,
// or a GIF to its trailer. Such data measures like packed code in every program that carries
// icons or pictures; a payload that borrows an image's first bytes is not one.
bool is_image(std::string_view data, std::uint64_t& steps_left) {
  constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  if (data.starts_with(kPng)) {
    std::uint64_t at = kPng.size();
    bool first = true;
    while (at + 12 <= data.size()) {
      if (steps_left == 0) return false;
      --steps_left;
      const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
      const std::uint64_t length = (std::uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      const std::string_view type = data.substr(at + 4, 4);
      if (first && type != "IHDR") return false;
      first = false;
      if (length > data.size() - at - 12) return false;
      at += 12 + length;
      if (type == "IEND") return at == data.size();
    }
    return false;
  }
  if (data.size() >= 4 && data.starts_with("\xff\xd8\xff") && data.ends_with("\xff\xd9")) {
    return true;
  }
  return (data.starts_with("GIF87a") || data.starts_with("GIF89a")) && data.ends_with(";");
}

using ByteCounts = pe::RangeEntropy::ByteCounts;

struct Measure {
  ByteCounts counts{};
  std::uint64_t total = 0;
  double entropy() const { return pe::entropy_of_counts(counts, total); }
};

void subtract(Measure& from, const ByteCounts& counts, std::uint64_t total) {
  for (std::size_t v = 0; v < 256; ++v) from.counts[v] -= counts[v];
  from.total -= total;
}

void add(Measure& to, const Measure& more) {
  for (std::size_t v = 0; v < 256; ++v) to.counts[v] += more.counts[v];
  to.total += more.total;
}

// Each byte's base64 value; kLineBreak for CR and LF, which a base64 text may hold; kOther for
// the rest.
constexpr std::int8_t kLineBreak = -1;
constexpr std::int8_t kOther = -2;
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(kOther);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  values['\r'] = kLineBreak;
  values['\n'] = kLineBreak;
  return values;
}();

struct Base64Run {
  std::uint64_t start;
  Measure decoded;
};

// The runs of base64 text (line breaks allowed inside) of at least kMinBase64Run characters, in
// file order, each with the counts of the bytes it decodes to. One pass over the file.
std::vector<Base64Run> base64_runs(std::string_view bytes) {
  std::vector<Base64Run> runs;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (kBase64Values[data[i]] < 0) {
      ++i;
      continue;
    }
    // A run shorter than the least measured costs only its length; the decoding starts once
    // the run is known to be long enough.
    std::size_t end = i;
    std::uint64_t characters = 0;
    for (; end < bytes.size(); ++end) {
      const std::int8_t value = kBase64Values[data[end]];
      if (value == kOther) break;
      characters += value >= 0 ? 1 : 0;
    }
    if (characters < kMinBase64Run) {
      i = end;
      continue;
    }
    Base64Run run{i, {}};
    std::uint32_t group = 0;
    int held = 0;
    for (; i < end; ++i) {
      const std::int8_t value = kBase64Values[data[i]];
      if (value < 0) continue;
      group = (group << 6) | static_cast<std::uint32_t>(value);
      if (++held == 4) {
        ++run.decoded.counts[(group >> 16) & 0xff];
        ++run.decoded.counts[(group >> 8) & 0xff];
        ++run.decoded.counts[group & 0xff];
        run.decoded.total += 3;
        group = 0;
        held = 0;
      }
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

// For each section, the measure the entropy sign takes: the bytes the loader maps into it, less
// the whole images (of any resource type: what the directory claims is not trusted) in a section
// nothing runs from, or the bytes decoded from a long base64 text in it, whichever measures
// higher. Nothing for a section with no such bytes.
std::vector<std::optional<Measure>> section_measures(std::string_view bytes,
                                                     const pe::PeFile& image) {
  pe::RangeEntropy ranges(bytes);
  // The images' bytes, as merged intervals of the file.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> images;
  std::uint64_t steps_left = bytes.size() / 4 + 1024;
  for (const pe::Resource& r : image.resources) {
    if (r.data_size == 0) continue;
    const std::string_view data = bytes.substr(r.data_offset, r.data_size);
    if (is_image(data, steps_left)) {
      images.emplace_back(r.data_offset, std::uint64_t{r.data_offset} + r.data_size);
    }
  }
  std::sort(images.begin(), images.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& interval : images) {
    if (!merged.empty() && interval.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, interval.second);
    } else {
      merged.push_back(interval);
    }
  }

  std::vector<std::optional<Measure>> measures(image.sections.size());
  std::uint64_t exclusions_left = kMaxExclusions;
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    const pe::Section& s = image.sections[i];
    const auto data = pe::raw_data(bytes, s);
    if (!data) continue;
    Measure m;
    m.counts = ranges.counts(*data);
    m.total = data->size();
    const bool runs_code = (s.characteristics & (pe::kSectionCode | pe::kSectionExecute)) != 0;
    const std::uint64_t start = s.data_offset;
    const std::uint64_t end = start + data->size();
    auto it = std::upper_bound(merged.begin(), merged.end(), std::make_pair(start, start));
    if (it != merged.begin()) --it;
    for (; !runs_code && it != merged.end() && it->first < end; ++it) {
      const std::uint64_t from = std::max(start, it->first);
      const std::uint64_t to = std::min(end, it->second);
      if (from >= to) continue;
      if (exclusions_left == 0) break;
      --exclusions_left;
      subtract(m, ranges.counts(bytes.substr(from, to - from)), to - from);
    }
    if (m.total > 0) measures[i] = m;
  }

  // Each long base64 text belongs to the first section (in header order) that maps where it
  // starts: sections sorted by start, those that have begun kept by header order, those that
  // have ended dropped.
  const std::vector<Base64Run> runs = base64_runs(bytes);
  if (runs.empty()) return measures;
  std::vector<std::size_t> by_start;
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    if (image.sections[i].data_size > 0) by_start.push_back(i);
  }
  std::sort(by_start.begin(), by_start.end(), [&](std::size_t a, std::size_t b) {
    return image.sections[a].data_offset < image.sections[b].data_offset;
  });
  const auto end_of = [&](std::size_t i) {
    return std::uint64_t{image.sections[i].data_offset} + image.sections[i].data_size;
  };
  std::set<std::size_t> active;
  using Ending = std::pair<std::uint64_t, std::size_t>;
  std::priority_queue<Ending, std::vector<Ending>, std::greater<>> endings;
  std::size_t next = 0;
  std::vector<std::optional<Measure>> decoded(image.sections.size());
  for (const Base64Run& run : runs) {
    for (; next < by_start.size() && image.sections[by_start[next]].data_offset <= run.start;
         ++next) {
      active.insert(by_start[next]);
      endings.emplace(end_of(by_start[next]), by_start[next]);
    }
    while (!endings.empty() && endings.top().first <= run.start) {
      active.erase(endings.top().second);
      endings.pop();
    }
    if (active.empty()) continue;
    std::optional<Measure>& into = decoded[*active.begin()];
    if (!into) into.emplace();
    add(*into, run.decoded);
  }
  for (std::size_t i = 0; i < measures.size(); ++i) {
    if (!decoded[i]) continue;
    if (!measures[i] || decoded[i]->entropy() > measures[i]->entropy()) measures[i] = decoded[i];
  }
  return measures;
}

// The first section (in header order) whose measure is above the threshold, alone or pooled with
// the small sections after it, with that entropy.
std::optional<std::pair<std::size_t, double>> packed_section(std::string_view bytes,
                                                             const pe::PeFile& image) {
  const std::vector<std::optional<Measure>> measures = section_measures(bytes, image);
  Measure pool;
  std::size_t pool_first = 0;
  std::size_t pooled = 0;
  for (std::size_t i = 0; i < measures.size(); ++i) {
    if (!measures[i]) continue;
    const double entropy = measures[i]->entropy();
    if (entropy > kEntropyThreshold) return std::pair{i, entropy};
    const double size = static_cast<double>(measures[i]->total);
    if (measures[i]->total >= kSmallSection || entropy <= 8.0 - 2 * kRandomShortfall / size) {
      continue;
    }
    if (pooled++ == 0) pool_first = i;
    add(pool, *measures[i]);
    if (pool.total < kPoolSize) continue;
    if (pool.entropy() > kEntropyThreshold) return std::pair{pool_first, pool.entropy()};
    pool = Measure{};
    pooled = 0;
  }
  if (pooled >= 2 && pool.entropy() > kEntropyThreshold) {
    return std::pair{pool_first, pool.entropy()};
  }
  return std::nullopt;
}

}  // namespace

pe::Imports scored_imports(const pe::PeFile& image) {
  pe::Imports scored;
  scored.count = image.imports.count;
  scored.core_ordinals = image.imports.core_ordinals;
  for (const std::string_view name : image.imports.names) {
    if (!image.exports.has(name)) scored.names.insert(name);
  }
  for (const std::string_view name : image.exports.aliased) scored.names.insert(name);
  return scored;
}

std::optional<PeHeuristicResult> analyze_bytes(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.substr(0, 2) != "MZ") return std::nullopt;
  const std::optional<pe::PeFile> image = pe::parse(bytes);
  if (!image) return std::nullopt;
  return analyze_image(bytes, *image);
}

PeHeuristicResult analyze_image(std::string_view bytes, const pe::PeFile& image) {
  PeHeuristicResult result;

  if (const auto packed = packed_section(bytes, image)) {
    result.reasons.push_back(fmt::format("high entropy section '{}' ({:.2f})",
                                         pe::display_name(image.sections[packed->first]),
                                         packed->second));
    result.score += kEntropyPoints;
  }

  const pe::Imports imports = scored_imports(image);
  const auto has = [&](std::string_view name) { return imports.has(name); };
  const WordScan::Found words = word_scan().scan(bytes);
  const bool resolves =
      std::any_of(kResolvers.begin(), kResolvers.end(), [&](std::string_view r) { return has(r); });
  // What the loader or the program's own look-ups resolve: an imported name, a name the program
  // hands GetProcAddress, or (counted below) an ordinal of a core library.
  const auto resolved = [&](std::string_view name) {
    if (has(name)) return true;
    if (!resolves || image.exports.has(name)) return false;
    for (std::size_t i = 0; i < kInjectionNames.size(); ++i) {
      if (kInjectionNames[i] == name && words.names[i]) return true;
    }
    return false;
  };
  const auto any_of = [&](const auto& group) {
    return std::any_of(group.begin(), group.end(), resolved);
  };
  const std::uint64_t missing =
      std::uint64_t{!any_of(kAllocationGroup)} + !any_of(kWriteGroup) + !any_of(kThreadGroup);
  if (missing == 0 || imports.core_ordinals >= missing) {
    result.reasons.push_back(
        "process injection imports (VirtualAlloc + WriteProcessMemory + CreateRemoteThread)");
    result.score += kInjectionPoints;
  }

  if (image.tls_callbacks) {
    result.reasons.push_back("has TLS callbacks");
    result.score += kTlsPoints;
  }

  for (std::size_t i = 0; i < kPackerMarkers.size(); ++i) {
    if (words.markers[i]) {
      result.reasons.push_back(fmt::format("packer signature '{}'", kPackerMarkers[i]));
      result.score += kPackerPoints;
      break;
    }
  }

  std::uint32_t anti_analysis = 0;
  for (const std::string_view name : kAntiAnalysisImports) {
    if (!has(name)) continue;
    result.reasons.push_back(fmt::format("anti-analysis import '{}'", name));
    anti_analysis += kAntiAnalysisPoints;
  }
  result.score += std::min(anti_analysis, kAntiAnalysisCap);
  return result;
}

std::optional<PeHeuristicResult> analyze(const std::filesystem::path& path) {
  const std::optional<std::string> bytes = pe::read_candidate(path);
  if (!bytes) return std::nullopt;
  return analyze_bytes(*bytes);
}

}  // namespace korvanel::pe_analysis
