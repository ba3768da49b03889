/*
 * Assembles the application's description from the embedded assets, the cloud address and the
 * updater key. make_application_config derives the policy directives, the script's hash source,
 * the update endpoint and the icon from these inputs. content_security_policy later joins the
 * stored directives and inserts the hash, and plugin_settings turns the updater part into JSON.
 */
#include "shell/app_config.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "signatures/cloud_client.h"
#include "util/error.h"

namespace korvanel::shell {

Json ApplicationConfig::plugin_settings() const {
  Json updater_json = Json::object();
  updater_json["active"] = updater.active;
  updater_json["dialog"] = updater.dialog;
  updater_json["endpoints"] = updater.endpoints;
  updater_json["pubkey"] = updater.pubkey;
  Json settings = Json::object();
  settings["updater"] = std::move(updater_json);
  return settings;
}

std::string cloud_origin(std::string_view base_url) {
  std::string_view rest = base_url;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
  }
  // The path, query and fragment go before the search for '@', so an '@' in a path such as
  // "host/a@b" is not taken for the end of user info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 literal has colons of its own, so it is cut after its bracket instead of at the first
  // colon: "[::1]:8080" gives "[::1]". Without a closing bracket the rest is kept whole.
  if (rest.starts_with('[')) {
    rest =
        rest.substr(0, rest.find(']') == std::string_view::npos ? rest.size() : rest.find(']') + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  return "https://" + std::string(rest);
}

std::string sha256_hash_source(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  // Base64 turns the 32 digest bytes into 4 * 11 = 44 characters, and EVP_EncodeBlock also writes
  // a terminating null, hence the extra byte. Its return value, 44, leaves the null out.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), SHA256_DIGEST_LENGTH);
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(encoded.data()),
                     static_cast<std::size_t>(length)) +
         "'";
}

const Asset* script_asset(std::span<const Asset> assets) {
  for (const Asset& asset : assets) {
    if (asset.path.ends_with(".js")) return &asset;
  }
  return nullptr;
}

WindowIcon default_window_icon() {
  // A light shield on a deep blue tile, drawn here so the program carries no image file for it.
  WindowIcon icon;
  constexpr int n = WindowIcon::kSize;
  icon.rgba.resize(static_cast<std::size_t>(n * n * 4));
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Sampling at pixel centres makes cx run from -15.5 to 15.5, so the shield is symmetric
      // about the middle of the tile.
      const double cx = x + 0.5 - n / 2.0;
      const double cy = y + 0.5;
      // Shield: a flat top from row 6, straight sides to row 16, then narrowing to a point at 27.
      const double half_width = cy < 16 ? 10.0 : 10.0 * (27.0 - cy) / 11.0;
      // For y = 21, cy is 21.5 and half_width is 10 * 5.5 / 11 = 5, so columns 11 to 20 belong to
      // the shield. The inner face allows 2.5 less, columns 13 to 18, which leaves a rim two
      // pixels wide on each side.
      const bool shield = cy >= 6 && cy <= 27 && std::abs(cx) <= half_width;
      const bool inner = shield && cy >= 8.5 && cy <= 24.5 && std::abs(cx) <= half_width - 2.5;
      static constexpr std::array<std::uint8_t, 3> kTile{0x12, 0x2a, 0x4a};
      static constexpr std::array<std::uint8_t, 3> kRim{0x38, 0xbd, 0xf8};
      static constexpr std::array<std::uint8_t, 3> kFace{0x0f, 0x4c, 0x81};
      const auto& colour = inner ? kFace : shield ? kRim : kTile;
      const auto i = static_cast<std::size_t>((y * n + x) * 4);
      std::copy(colour.begin(), colour.end(), icon.rgba.begin() + static_cast<std::ptrdiff_t>(i));
      // The colours hold three bytes and resize() filled the buffer with zeros, so without this
      // the pixel would be fully transparent.
      icon.rgba[i + 3] = 0xff;
    }
  }
  return icon;
}

ConfigInputs program_config_inputs(std::span<const Asset> assets) {
  return ConfigInputs{assets, cloud::cloud_base_url(), KORVANEL_UPDATER_PUBKEY};
}

ApplicationConfig make_application_config(const ConfigInputs& inputs) {
  ApplicationConfig config;
  config.product_name = "Korvanel";
  config.version = KORVANEL_VERSION;
  config.identifier = "com.korvanel.app";
  config.main_window = WindowConfig{};

  const std::string origin(kAppOrigin);
  config.csp_directives = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: asset: " + origin,
      "font-src 'self' data:",
      "connect-src 'self' ipc: " + origin + " " + cloud_origin(inputs.cloud_base_url),
      "object-src 'none'",
      "base-uri 'self'",
      "frame-ancestors 'none'",
      "form-action 'none'",
  };

  const Asset* script = script_asset(inputs.assets);
  if (script == nullptr) throw Error("the front end's build holds no script");
  // The hash covers the decompressed bytes because serve_asset sends those to the page; a hash of
  // the stored Brotli data would never match the script.
  config.script_hash_source = sha256_hash_source(decompress_asset(*script));

  // Trailing slashes are dropped so that the endpoint has a single slash before "api". The double
  // braces below are plain text in a string concatenation, not format escapes, and stay in the
  // endpoint.
  std::string base = inputs.cloud_base_url;
  while (base.ends_with('/')) base.pop_back();
  config.updater.active = true;
  config.updater.dialog = false;
  config.updater.endpoints = {base + "/api/update/{{target}}/{{current_version}}"};
  config.updater.pubkey = inputs.updater_pubkey;

  config.package = PackageInfo{"Korvanel",
                               KORVANEL_VERSION,
                               {"Korvanel developers"},
                               "Cross-platform on-demand malware scanner",
                               "korvanel"};
  config.icon = default_window_icon();
  config.assets = inputs.assets;
  return config;
}

std::string content_security_policy(const ApplicationConfig& config) {
  std::string policy;
  for (const std::string& directive : config.csp_directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
    // This is a prefix test, so a directive such as script-src-elem, if added to the list, would
    // receive the hash too.
    if (directive.starts_with("script-src") && !config.script_hash_source.empty()) {
      policy += " " + config.script_hash_source;
    }
  }
  return policy;
}

}  // namespace korvanel::shell
