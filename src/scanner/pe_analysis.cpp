#include "scanner/pe_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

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

// Whether `section` is where the image keeps its resources and nothing runs from it. Icons,
// images and other compressed resources measure like packed code, and nearly every program
// carries some, so such a section says nothing of packing; a packer's stub or payload that code
// runs from, or a section named ".rsrc" the resource directory does not point into, still counts.
bool holds_only_resources(const pe::PeFile& image, const pe::Section& section) {
  if ((section.characteristics & (pe::kSectionCode | pe::kSectionExecute)) != 0) return false;
  const std::optional<pe::DataDirectory> resources = image.directory(pe::kDirResource);
  if (!resources || resources->size == 0) return false;
  const std::uint64_t start = section.virtual_address;
  const std::uint64_t extent = std::max(section.virtual_size, section.size_of_raw_data);
  return resources->rva >= start && resources->rva < start + extent;
}

}  // namespace

std::optional<PeHeuristicResult> analyze_bytes(std::string_view bytes) {
  if (bytes.size() < 2 || bytes.substr(0, 2) != "MZ") return std::nullopt;
  const std::optional<pe::PeFile> image = pe::parse(bytes);
  if (!image) return std::nullopt;
  return analyze_image(bytes, *image);
}

PeHeuristicResult analyze_image(std::string_view bytes, const pe::PeFile& image) {
  PeHeuristicResult result;

  for (const pe::Section& section : image.sections) {
    if (!section.entropy || holds_only_resources(image, section)) continue;
    if (*section.entropy > kEntropyThreshold) {
      result.reasons.push_back(fmt::format("high entropy section '{}' ({:.2f})",
                                           pe::display_name(section), *section.entropy));
      result.score += kEntropyPoints;
      break;
    }
  }

  const auto has = [&](std::string_view name) { return image.imports.has(name); };

  if ((has("VirtualAlloc") || has("VirtualAllocEx")) && has("WriteProcessMemory") &&
      (has("CreateRemoteThread") || has("CreateRemoteThreadEx"))) {
    result.reasons.push_back(
        "process injection imports (VirtualAlloc + WriteProcessMemory + CreateRemoteThread)");
    result.score += kInjectionPoints;
  }

  if (image.tls_callbacks) {
    result.reasons.push_back("has TLS callbacks");
    result.score += kTlsPoints;
  }

  for (const std::string_view marker : kPackerMarkers) {
    if (bytes.find(marker) != std::string_view::npos) {
      result.reasons.push_back(fmt::format("packer signature '{}'", marker));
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
