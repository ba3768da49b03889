// The front end's files, stored brotli-compressed inside the program and served by path.
//
// The table is generated at build time from the front end's build output (embedded_assets.h);
// tests pass tables of their own. Lookups are pure and thread-safe; each response decompresses
// its asset afresh, so nothing is cached and nothing is shared between requests.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanel::shell {

// One stored file: its URL path ("/index.html", "/assets/index-<hash>.js") and its brotli bytes.
struct Asset {
  std::string_view path;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

// The asset stored under exactly `path`, or nullptr.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

// The asset's original bytes. Throws Error when the stored bytes are not a complete brotli
// stream or inflate beyond 64 MiB.
std::string decompress_asset(const Asset& asset);

// The content type served for a path, by its extension ("application/octet-stream" when the
// extension is not one the front end uses).
std::string_view content_type_for(std::string_view path);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The answer to a request for `path` (query and fragment already removed): "/" means
// "/index.html"; an HTML page carries the content security policy `csp` as a header; a path that
// is not in the table answers 404.
AssetResponse serve_asset(std::span<const Asset> assets, std::string_view path,
                          std::string_view csp);

}  // namespace korvanel::shell
