/*
 * Checks how front-end files are found in an asset table, unpacked and turned into responses. Most
 * tests build a table, pass a path and a policy text to serve_asset and look at the status, type,
 * headers and body that come back. The stored bytes are brotli streams, so damaged ones can be
 * made by cutting or extending a good stream. The lookup, the unpacking and the choice of content
 * type are also called directly.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include "shell_test_support.h"
#include "util/error.h"

namespace korvanel::shell {
namespace {

using testing::AssetTable;

// Returns the first value whose name matches exactly, case included. An absent header and one with
// an empty value both give an empty string.
std::string header(const AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "";
}

TEST(Assets, ServesEachFileWithItsTypeAndThePolicyOnPagesOnly) {
  const AssetTable table({{"/index.html", "<!doctype html>"},
                          {"/assets/index-1.js", "console.log(1)"},
                          {"/assets/index-1.css", "body{}"},
                          {"/logo.png", std::string("\x89PNG\r\n", 6)}});
  const AssetResponse page = serve_asset(table.assets(), "/index.html", "default-src 'self'");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(page.body, "<!doctype html>");
  EXPECT_EQ(header(page, "Content-Security-Policy"), "default-src 'self'");

  // The bare root path answers with the index page.
  EXPECT_EQ(serve_asset(table.assets(), "/", "p").body, "<!doctype html>");

  const AssetResponse script = serve_asset(table.assets(), "/assets/index-1.js", "p");
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_EQ(script.body, "console.log(1)");
  EXPECT_EQ(header(script, "Content-Security-Policy"), "");
  EXPECT_EQ(header(script, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(serve_asset(table.assets(), "/assets/index-1.css", "p").content_type, "text/css");
  EXPECT_EQ(serve_asset(table.assets(), "/logo.png", "p").content_type, "image/png");
}

TEST(Assets, AnythingNotInTheTableIsNotFound) {
  const AssetTable table({{"/index.html", "x"}});
  // Paths are compared as they stand: letter case, a trailing slash, a missing leading slash and
  // dot segments all count, and nothing is normalised before the lookup.
  for (const std::string_view path :
       {"/missing.js", "/INDEX.HTML", "/index.html/", "index.html", "/../index.html", "/assets"}) {
    const AssetResponse response = serve_asset(table.assets(), path, "p");
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_EQ(response.body, "not found") << path;
  }
  // A path that is merely the beginning of a stored one must not match either.
  EXPECT_EQ(find_asset(table.assets(), "/index.htm"), nullptr);
}

TEST(Assets, BrokenStoredBytesAnswerAnErrorNotGarbage) {
  const std::string packed = testing::brotli(std::string(10000, 'a'));
  const std::string truncated = packed.substr(0, packed.size() / 2);
  // A complete stream followed by extra bytes counts as broken too, although all of its content
  // could be unpacked.
  const std::string trailing = packed + "junk";
  for (const std::string* bytes : {&truncated, &trailing}) {
    // The asset is made from a pointer into the string's own memory, so the strings are named
    // locals that outlive it.
    const Asset asset{"/a.js", reinterpret_cast<const unsigned char*>(bytes->data()),
                      bytes->size()};
    EXPECT_THROW(decompress_asset(asset), Error);
    // The failure that decompress_asset throws must not escape from serve_asset; it becomes a
    // status of 500.
    EXPECT_EQ(serve_asset(std::span(&asset, 1), "/a.js", "p").status, 500);
  }
}

// Unknown and missing extensions fall back to the general binary type. A name that consists of a
// dot and letters alone, as in "/.js", counts as having no extension.
TEST(Assets, ContentTypesByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a.html", "text/html"},
      {"/a.js", "text/javascript"},
      {"/a.mjs", "text/javascript"},
      {"/a.css", "text/css"},
      {"/a.svg", "image/svg+xml"},
      {"/a.woff2", "font/woff2"},
      {"/a.json", "application/json"},
      {"/a", "application/octet-stream"},
      {"/.js", "application/octet-stream"},
      {"/a.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace korvanel::shell
