/*
 * Turns facts already parsed from a PE file into scored findings by comparing them with the fixed
 * name tables and thresholds below. The functions share nothing but these constants, and each one
 * only appends to the caller's list, so none relies on another having run and the order of calls
 * only sets the order of the findings. The section rules go over the section table once, keep
 * tallies, and then emit at most one finding per rule, however many sections match. Points are
 * fixed per rule and are not summed or clamped here.
 */
#include "scanner/ml_structure.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace korvanel::ml {
namespace {

// One row of the import table: `two_points` is given for exactly two matching names,
// `three_points` for three or more, and a single match gives nothing.
struct ImportCategory {
  std::string_view category;
  std::int32_t two_points;
  std::int32_t three_points;
  std::vector<std::string_view> names;  // in the order a detail lists them
};

// The A and W forms of a function are separate entries, so finding both "FindFirstFileA" and
// "FindFirstFileW" already makes two matches and 5 points.
const std::array<ImportCategory, 5> kImportCategories = {{
    {"imports.injection",
     18,
     30,
     {"VirtualAlloc", "VirtualAllocEx", "WriteProcessMemory", "CreateRemoteThread",
      "CreateRemoteThreadEx", "NtCreateThreadEx", "QueueUserAPC", "SetThreadContext",
      "ResumeThread", "CreateProcessW", "CreateProcessA"}},
    {"imports.persistence",
     4,
     10,
     {"CreateServiceA", "CreateServiceW", "OpenSCManagerA", "OpenSCManagerW", "RegSetValueExA",
      "RegSetValueExW", "RegCreateKeyExA", "RegCreateKeyExW"}},
    {"imports.evasion",
     12,
     22,
     {"IsDebuggerPresent", "CheckRemoteDebuggerPresent", "NtQueryInformationProcess",
      "SetWindowsHookExA", "SetWindowsHookExW", "OutputDebugStringA"}},
    {"imports.network_crypto",
     8,
     14,
     {"InternetOpenA", "InternetOpenW", "InternetOpenUrlA", "InternetOpenUrlW", "HttpSendRequestA",
      "HttpSendRequestW", "WinHttpOpen", "WinHttpSendRequest", "CryptEncrypt", "CryptDecrypt",
      "CryptAcquireContextA", "CryptAcquireContextW", "WSAStartup", "connect", "send", "recv"}},
    {"imports.file_enum",
     5,
     9,
     {"FindFirstFileA", "FindFirstFileW", "FindNextFileA", "FindNextFileW", "DeleteFileA",
      "DeleteFileW", "MoveFileA", "MoveFileW", "CopyFileA", "CopyFileW"}},
}};

// Both section-name tables are matched ignoring ASCII case.
constexpr std::array<std::string_view, 20> kPackerSectionNames = {
    "UPX0",     "UPX1",     "UPX2",      "UPX3",   ".UPX",    ".themida", ".vmp0",
    ".vmp1",    ".vmp2",    ".aspack",   ".adata", ".petite", ".mpress1", ".mpress2",
    ".enigma1", ".enigma2", ".pebundle", ".taz",   "y0da",    ".pelock"};

// A non-empty name counts as unusual when it is missing from this table, the packer table, the
// prefixes and the unwind name below, so adding an entry here lowers scores.
constexpr std::array<std::string_view, 33> kStandardSectionNames = {
    ".text",  ".data",  ".rdata",  ".bss",    ".rsrc",    ".idata",   ".edata",
    ".reloc", ".pdata", ".tls",    ".debug",  "CODE",     "DATA",     "BSS",
    ".CRT",   ".xdata", ".gfids",  ".didat",  ".gxfg",    ".retplne", ".voltbl",
    "INIT",   "PAGE",   ".00cfg",  ".rodata", ".eh_fram", ".buildid", ".note",
    "_RDATA", "_TEXT",  ".mrdata", ".giats",  ".rtc"};

constexpr std::uint32_t kScnMemExecute = 0x20000000;
constexpr std::uint32_t kScnMemWrite = 0x80000000;
constexpr std::uint32_t kBlowupMinRaw = 4096;
constexpr std::size_t kFewImportsMax = 4;
// Exclusive bound: 600 imports give no finding, 601 do.
constexpr std::size_t kManyImportsAbove = 600;
constexpr std::uint64_t kFutureMargin = 1'576'800'000;  // 50 years of 365 days
constexpr std::uint16_t kMaxSubsystem = 16;
constexpr std::uint64_t kLargeOverlay = 5'242'880;
constexpr std::uint64_t kMiB = 1'048'576;

// The GNU tool chain names its unwind tables and DWARF sections in full (".eh_frame",
// ".debug_info", ".zdebug_line" when compressed) once long names are resolved; the table holds
// only the eight-byte forms.
constexpr std::array<std::string_view, 2> kStandardSectionPrefixes = {".debug_", ".zdebug_"};
// Compared as a whole name, not as a prefix.
constexpr std::string_view kUnwindSectionName = ".eh_frame";

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::any_of(table.begin(), table.end(),
                     [&](std::string_view entry) { return text::ascii_iequals(entry, name); });
}

// For example, ".debug" passes through the table and ".debug_info" through its prefix, while
// ".debugx" matches neither and is not standard.
bool is_standard_name(std::string_view name) {
  if (in_table(kStandardSectionNames, name) || text::ascii_iequals(name, kUnwindSectionName)) {
    return true;
  }
  return std::any_of(kStandardSectionPrefixes.begin(), kStandardSectionPrefixes.end(),
                     [&](std::string_view prefix) {
                       return name.size() >= prefix.size() &&
                              text::ascii_iequals(name.substr(0, prefix.size()), prefix);
                     });
}

// Joins at most the first `limit` items and leaves no mark for those dropped, so a caller that
// cuts the list has to state the full count itself.
std::string join(const std::vector<std::string>& items, std::size_t limit) {
  std::string joined;
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
    if (i > 0) joined += ", ";
    joined += items[i];
  }
  return joined;
}

}  // namespace

void feature_import_categories(const pe::Imports& imports, std::vector<Feature>& out) {
  for (const ImportCategory& row : kImportCategories) {
    std::vector<std::string> matched;
    for (const std::string_view name : row.names) {
      if (imports.has(name)) matched.emplace_back(name);
    }
    // One match is too common to count. With five matches the detail says 5 but lists only the
    // first four in table order, and the row gives `three_points`.
    if (matched.size() < 2) continue;
    out.push_back({std::string(row.category),
                   fmt::format("{} imports from category: {}", matched.size(), join(matched, 4)),
                   matched.size() >= 3 ? row.three_points : row.two_points});
  }
}

void feature_section_names(const std::vector<pe::Section>& sections, std::vector<Feature>& out) {
  std::optional<std::string> packer;
  std::vector<std::string> unusual;
  std::size_t zero_raw = 0;
  std::size_t write_execute = 0;
  std::size_t blown_up = 0;
  for (const pe::Section& section : sections) {
    std::string name = pe::display_name(section);
    // The last match wins and is reported once: sections "UPX0" and "UPX1" give a single 25-point
    // finding naming "UPX1". A packer name is not counted as unusual as well.
    if (in_table(kPackerSectionNames, name)) {
      packer = name;
    } else if (!is_standard_name(name) && !name.empty()) {
      unusual.push_back(std::move(name));
    }
    if (section.size_of_raw_data == 0 && section.virtual_size != 0) ++zero_raw;
    const std::uint32_t wx = kScnMemExecute | kScnMemWrite;
    // Both bits have to be set; testing for a non-zero result would also count sections that are
    // only executable or only writable.
    if ((section.characteristics & wx) == wx) ++write_execute;
    // Widened to 64 bits because four times the raw size may not fit in 32. With 8192 raw bytes
    // the virtual size has to exceed 32768. The minimum raw size also keeps out sections with no
    // raw data, which the zero-size rule counts.
    if (section.size_of_raw_data > kBlowupMinRaw &&
        std::uint64_t{section.size_of_raw_data} * 4 < section.virtual_size) {
      ++blown_up;
    }
  }
  if (packer) {
    out.push_back({"sections.packer", fmt::format("known packer section '{}'", *packer), 25});
  }
  // Four or more unusual names give 12 points and only their number; one to three give 6 points
  // and are all listed.
  if (unusual.size() > 3) {
    out.push_back({"sections.unusual_names",
                   fmt::format("{} non-standard section names", unusual.size()), 12});
  } else if (!unusual.empty()) {
    out.push_back({"sections.unusual_names",
                   fmt::format("non-standard sections: {}", join(unusual, unusual.size())), 6});
  }
  if (zero_raw > 0) {
    out.push_back({"sections.zero_raw_size",
                   fmt::format("{} section(s) with raw size 0 but vsize > 0", zero_raw), 8});
  }
  if (write_execute > 0) {
    out.push_back({"sections.wx", fmt::format("{} section(s) marked W+X", write_execute), 14});
  }
  if (blown_up > 0) {
    out.push_back(
        {"sections.vsize_blowup",
         fmt::format("{} section(s) where vsize > 4x raw_size (unpacker pattern)", blown_up), 10});
  }
}

// The ranges do not overlap, so at most one finding results: 0 gives 12 points, 1 to 4 give 10, 5
// to 600 give none, and more gives 6.
void feature_import_count(std::uint64_t count, std::vector<Feature>& out) {
  if (count == 0) {
    out.push_back({"imports.count_zero", "0 imports — almost certainly packed", 12});
  } else if (count <= kFewImportsMax) {
    out.push_back(
        {"imports.count_low", fmt::format("only {} imports (suspiciously few)", count), 10});
  } else if (count > kManyImportsAbove) {
    out.push_back({"imports.count_huge", fmt::format("{} imports (unusually many)", count), 6});
  }
}

void feature_header(const pe::PeFile& image, std::uint64_t now_unix_secs,
                    std::vector<Feature>& out) {
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  // The clock is clamped before the margin is added, so the sum cannot wrap; the second clamp
  // keeps the limit within the 32-bit range of the stamp. A clock of 1700000000 gives a limit of
  // 3276800000, and only a later stamp is reported. From a clock of 2718167295 on, the limit is
  // the largest 32-bit value and the rule can no longer fire.
  const std::uint64_t limit = std::min(std::min(now_unix_secs, kU32Max) + kFutureMargin, kU32Max);
  if (image.time_date_stamp != 0 && image.time_date_stamp > limit) {
    out.push_back({"header.future_timestamp",
                   fmt::format("TimeDateStamp {} far in the future", image.time_date_stamp), 6});
  }
  // The stamp rule above does not need the optional header, so it still applies to an image
  // without one; the rules below do.
  if (!image.optional_header) return;
  const pe::OptionalHeader& header = *image.optional_header;
  if (header.subsystem == 0 || header.subsystem > kMaxSubsystem) {
    out.push_back(
        {"header.subsystem", fmt::format("unusual subsystem value {}", header.subsystem), 6});
  }
  // DLLs are exempt because one that carries only resources can properly have no code.
  if (header.size_of_code == 0 && (image.characteristics & pe::kFileDll) == 0) {
    out.push_back({"header.no_code", "OptionalHeader.SizeOfCode == 0", 8});
  }
}

void feature_resources(const std::vector<pe::Section>& sections, std::uint64_t file_size,
                       std::vector<Feature>& out) {
  std::uint64_t end = 0;
  std::uint64_t total = 0;
  std::uint64_t resources = 0;
  for (const pe::Section& section : sections) {
    // Takes the furthest end of any section, so the table need not be in file order. The sum is
    // done in 64 bits because offset plus size can exceed 32.
    end = std::max(end, std::uint64_t{section.pointer_to_raw_data} + section.size_of_raw_data);
    total += section.size_of_raw_data;
    if (text::ascii_iequals(pe::display_name(section), ".rsrc")) {
      resources += section.size_of_raw_data;
    }
  }
  // The subtraction is unsigned, so a file shorter than its sections claim must not reach it.
  // Without sections `end` is 0 and the whole file counts as overlay.
  if (sections.empty() || file_size > end) {
    const std::uint64_t overlay = file_size - end;
    if (overlay > kLargeOverlay) {
      out.push_back({"overlay.large",
                     fmt::format("overlay of {:.1f} MB after last section",
                                 static_cast<double>(overlay) / static_cast<double>(kMiB)),
                     8});
    }
  }
  // A zero total would make the division below meaningless.
  if (sections.empty() || total == 0) return;
  const double share = static_cast<double>(resources) / static_cast<double>(total);
  // Both conditions are needed, so a small program that is mostly icons is not reported. With 8
  // MiB of resources in 10 MiB of sections the detail reads 80% and 8 MB; the size is an integer
  // division and rounds down.
  if (share > 0.7 && resources > kMiB) {
    out.push_back({"resources.outsized",
                   fmt::format(".rsrc is {:.0f}% of total section bytes ({} MB)", share * 100.0,
                               resources / kMiB),
                   10});
  }
}

void feature_signature(const pe::PeFile& image, std::vector<Feature>& out) {
  const auto certificates = image.directory(pe::kDirCertificate);
  // A missing directory entry and one of size 0 are treated alike. Only the presence of
  // certificate data is tested here, not whether the signature verifies.
  if (!certificates || certificates->size == 0) {
    out.push_back({"signature.unsigned", "no Authenticode signature", 3});
  }
}

}  // namespace korvanel::ml
