// The PE reader and the PE heuristic on arbitrary bytes: no crash, no read out of bounds, and a
// parsed image whose imports are no more than the file holds thunks (in each of the two table
// forms), whose import and export names lie in the file and stay within their budget, whose
// resources name bytes of the file, and whose sections' entropies are those of their mapped bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scanner/pe_analysis.h"
#include "scanner/pe_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto image = korvanel::pe::parse(bytes)) {
    // Each offset is read as a thunk at most once as a table of RVAs and once as a table of
    // addresses (the older delay-load form): the same bytes are other entries in each.
    if (image->imports.count > 2 * (size / 4)) std::abort();
    if (image->imports.names.size() > korvanel::pe::kMaxImportNames) std::abort();
    for (const std::string_view name : image->imports.names) {
      if (name.data() < bytes.data() || name.data() + name.size() > bytes.data() + size) {
        std::abort();
      }
    }
    // Export names and forwarder targets are views into the file as the import names are, and
    // resources name only bytes of the file.
    const auto inside = [&](std::string_view view) {
      return view.data() >= bytes.data() && view.data() + view.size() <= bytes.data() + size;
    };
    for (const std::string_view name : image->exports.names) {
      if (!inside(name)) std::abort();
    }
    for (const std::string_view name : image->exports.aliased) {
      if (!inside(name)) std::abort();
    }
    if (image->resources.size() > korvanel::pe::kMaxResources) std::abort();
    for (const auto& resource : image->resources) {
      if (std::uint64_t{resource.data_offset} + resource.data_size > size) std::abort();
    }
    if (image->optional_header && image->optional_header->data_directories.size() > 16) {
      std::abort();
    }
    for (const auto& section : image->sections) {
      if (const auto raw = korvanel::pe::raw_data(bytes, section)) {
        if (raw->data() < bytes.data() || raw->data() + raw->size() > bytes.data() + size) {
          std::abort();
        }
        // The running counts the reader may measure from agree with counting the bytes.
        if (!section.entropy ||
            std::fabs(*section.entropy - korvanel::pe::shannon_entropy(*raw)) > 1e-9) {
          std::abort();
        }
      }
    }
  }
  (void)korvanel::pe_analysis::analyze_bytes(bytes);
  return 0;
}
