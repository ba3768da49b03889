// Fuzzes the local API's request-body readers: any body either gives the request or fails with a
// json::Error, and the bad JSON answer built from that error is always valid JSON.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/local_server.h"
#include "util/json_reader.h"

namespace local_server = korvanel::api::local_server;

namespace {

void check_bad_json(const korvanel::json::Error& error) {
  const std::string body = local_server::bad_json_body(error.what());
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    (void)local_server::read_check_url_req(body);
  } catch (const korvanel::json::Error& e) {
    check_bad_json(e);
  }
  try {
    const local_server::ReportBlockReq request = local_server::read_report_block_req(body);
    const local_server::BlockReport report = local_server::block_report(request);
    if (report.metadata.size() != 3) std::abort();
  } catch (const korvanel::json::Error& e) {
    check_bad_json(e);
  }
  return 0;
}
