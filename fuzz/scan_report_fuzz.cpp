// Fuzzes what the scan report does with a stored row: reading its threats_json as stored threats
// and rendering the page, with the input also as the scan's root path and extreme times. A page
// must always come out, and the input's text must never add markup: with the root path replaced
// by a harmless one, the page holds exactly as many "<" as before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/report.h"

namespace {

std::size_t count_lt(const std::string& page) {
  std::size_t n = 0;
  for (char c : page) n += c == '<';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvanel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  history::ScanRecord scan;
  scan.id = 1;
  scan.threats_json = std::string(text);
  scan.root_path = std::string(text);
  scan.started_at = static_cast<std::int64_t>(size) * -2'000'000'000'000'000;
  scan.finished_at = static_cast<std::int64_t>(size) * 104'729'000'000'000;
  scan.duration_ms = static_cast<std::int64_t>(size) * 1'000'003;
  // Both the cancelled notice and a stored count without a readable list are reached.
  scan.cancelled = size % 2 == 1;
  scan.threats_found = static_cast<std::int64_t>(size % 3);
  const report::ReportFigures figures{1, "linux x86_64", "0.1.3"};
  const std::string page = report::render_report(scan, figures);

  history::ScanRecord plain = scan;
  plain.root_path = "x";
  if (count_lt(page) != count_lt(report::render_report(plain, figures))) std::abort();
  return 0;
}
