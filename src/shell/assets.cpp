/*
 * Answers page requests from the table of embedded, Brotli-compressed front-end files. serve_asset
 * looks up the path, decompresses the file and adds the content type and headers, turning a
 * missing file into a 404 and a failed decompression into a 500. Nothing is cached, so each
 * request decompresses its file anew.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "util/error.h"

namespace korvanel::shell {
namespace {

// The front end's largest file is a few hundred KiB; anything near this is a broken table.
constexpr std::size_t kMaxInflated = 64u << 20;

// Lets unique_ptr free the decoder on every way out of decompress_asset, including the throws.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Looks only at the part after the last slash, so a dot in a folder name does not count.
// "app.min.js" gives "js"; ".config" and a name without a dot give an empty result.
std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

// Paths must match exactly, including case and the leading slash. The result points into the
// caller's table and is valid only as long as that table.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path) {
  for (const Asset& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string decompress_asset(const Asset& asset) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) throw Error("out of memory decompressing " + std::string(asset.path));
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  std::size_t available_in = asset.size;
  const std::uint8_t* next_in = asset.data;
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    // The decoder advances next_in and available_in itself, so they live outside the loop, while
    // the output window starts afresh each turn. What available_out has lost is the number of
    // bytes written.
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    // Checked after every chunk, so a runaway stream is stopped at most one 64 KiB chunk past the
    // limit.
    if (out.size() > kMaxInflated)
      throw Error("asset " + std::string(asset.path) + " is too large");
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) break;  // bytes after the end of the stream
      return out;
    }
    // The whole input was offered from the first call, so a request for more input means a
    // truncated stream and falls through to the corrupt-asset error.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    break;  // an error, or the stream ends early
  }
  throw Error("asset " + std::string(asset.path) + " is corrupt");
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {"html", "text/html"},        {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"}, {"map", "application/json"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},       {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},          {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  };
  // The comparison is case-sensitive, so "PNG" is not found and gets the general binary type.
  const std::string_view ext = extension_of(path);
  for (const Type& type : kTypes) {
    if (type.extension == ext) return type.content_type;
  }
  return "application/octet-stream";
}

AssetResponse serve_asset(std::span<const Asset> assets, std::string_view path,
                          std::string_view csp) {
  if (path.empty() || path == "/") path = "/index.html";
  AssetResponse response;
  const Asset* asset = find_asset(assets, path);
  if (asset == nullptr) {
    response.status = 404;
    response.content_type = "text/plain";
    response.body = "not found";
    return response;
  }
  try {
    response.body = decompress_asset(*asset);
  } catch (const Error& e) {
    response.status = 500;
    response.content_type = "text/plain";
    response.body = e.what();
    return response;
  }
  response.content_type = std::string(content_type_for(path));
  // With nosniff a browser relies on the declared type and refuses scripts and style sheets with a
  // wrong one, so a new kind of front-end file needs its entry in kTypes.
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (response.content_type == "text/html") {
    response.headers.emplace_back("Content-Security-Policy", std::string(csp));
  }
  return response;
}

}  // namespace korvanel::shell
