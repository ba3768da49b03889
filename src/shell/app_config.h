// ApplicationConfig: the build-time description of the application that the shell runs.
//
// Identity, the main window, the content security policy with the script's hash source, the
// updater's settings, the package description, the default window icon, the embedded front-end
// files and the plug-in grant. Built once at start-up on the configuration thread, then read
// only; nothing changes it at run time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"
#include "util/json.h"

namespace korvanel::shell {

// The origin of every page the shell serves from its own scheme.
inline constexpr std::string_view kAppScheme = "korvanel";
inline constexpr std::string_view kAppOrigin = "korvanel://localhost";

struct WindowConfig {
  std::string label = "main";
  std::string title = "Korvanel";
  std::string page = "index.html";
  int width = 1200;
  int height = 800;
  int min_width = 900;
  int min_height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Dropped files would hand the page paths it never asked for; the webview refuses them.
  bool accept_file_drops = false;
  bool zoom_hotkeys = false;
};

struct UpdaterConfig {
  bool active = true;
  bool dialog = false;
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public key file (comment line and key line)
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::vector<std::string> authors;
  std::string description;
  std::string internal_name;
};

// 32 x 32 pixels, RGBA, rows top to bottom.
struct WindowIcon {
  static constexpr int kSize = 32;
  std::vector<std::uint8_t> rgba;
};

struct ApplicationConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig main_window;
  std::vector<std::string> csp_directives;  // in order, without the script's hash source
  std::string script_hash_source;           // 'sha256-<base64>' of the front end's script
  UpdaterConfig updater;
  PackageInfo package;
  WindowIcon icon;
  std::span<const Asset> assets;

  // The updater's settings as the plug-in reads them: {"updater": {active, dialog, endpoints,
  // pubkey}}.
  Json plugin_settings() const;
};

// Build-time inputs of the configuration.
struct ConfigInputs {
  std::span<const Asset> assets;
  std::string cloud_base_url;  // the cloud service, e.g. "https://cloud.example"
  std::string updater_pubkey;
};

// The program's own inputs: `assets` with the program's cloud origin (cloud::cloud_base_url, the
// one the signature updates and the reputation lookup use as well) and updater key.
ConfigInputs program_config_inputs(std::span<const Asset> assets);

// Builds the configuration. Throws Error when the assets hold no script to hash (a broken build).
ApplicationConfig make_application_config(const ConfigInputs& inputs);

// The policy text the shell sends with every page: the directives joined by "; ", with the
// script's hash source added to script-src.
std::string content_security_policy(const ApplicationConfig& config);

// "https://" and the host of `base_url` (scheme, user info, port and path dropped).
std::string cloud_origin(std::string_view base_url);

// The hash source of `bytes`: "'sha256-" + base64(SHA-256) + "'" (53 characters).
std::string sha256_hash_source(std::string_view bytes);

// The front end's script: the one ".js" file of the table; nullptr when there is none.
const Asset* script_asset(std::span<const Asset> assets);

// The default window icon: an opaque 32 x 32 image (also the tray's icon).
WindowIcon default_window_icon();

}  // namespace korvanel::shell
