// Fuzzes the two readers the scan records added: the stored list of files a scan left out (the
// history keeps it as JSON text), which either fails with a reader error or reads back to the
// same list after writing, and the PE extent reader, whose answer never reaches past the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "scanner/scan_pipeline.h"
#include "scanner/threat_hit.h"
#include "util/json.h"
#include "util/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace scanner = korvanel::scanner;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto files = scanner::read_left_out_files(korvanel::json::parse(text));
    if (files.size() > scanner::kMaxLeftOutListed) std::abort();
    const std::string written = korvanel::json::dump_compact(
        scanner::to_json(std::span<const scanner::LeftOutFile>(files)));
    if (scanner::read_left_out_files(korvanel::json::parse(written)) != files) std::abort();
  } catch (const korvanel::json::Error&) {
  }
  const std::span<const std::uint8_t> head(data, size);
  for (const std::uint64_t file_size : {std::uint64_t{size}, std::uint64_t{1} << 30}) {
    bool beyond = false;
    const auto extent = scanner::pe_image_extent(head, file_size, &beyond);
    if (extent && (*extent > file_size || beyond)) std::abort();
  }
  return 0;
}
