#include "shell/plugin_opener.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/permissions.h"
#include "util/error.h"

namespace korvanel::shell {
namespace {

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};

std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) throw Error("cannot name " + path.string() + " as a file address");
  std::string out(uri);
  g_free(uri);
  return out;
}

void launch(const std::string& uri) {
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    std::unique_ptr<GError, GErrorDeleter> error(raw);
    throw Error(error ? error->message : "cannot open " + uri);
  }
}

// The file manager's ShowItems over D-Bus selects the files; without one, open the folder.
void reveal(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> uris;
  for (const auto& path : paths) uris.push_back(file_uri(path));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& uri : uris) g_variant_builder_add(&builder, "s", uri.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &builder, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
  }
  launch(file_uri(paths.front().parent_path()));
}

}  // namespace

void open_url(std::string_view url) {
  if (!opener_url_in_scope(url)) {
    throw Error("not allowed to open " + std::string(url) +
                ": only mailto, tel, http and https addresses are opened");
  }
  launch(std::string(url));
}

bool OpenerPlugin::handle(const PluginCall& call) {
  const api::Args args = call.args();
  if (call.command == "open_url") {
    const std::string url = args.text("url");
    if (args.optional_text("with")) {
      throw Error("opening with a chosen program is not allowed");
    }
    open_url(url);
    call.responder().resolve(nullptr);
    return true;
  }
  if (call.command == "reveal_item_in_dir") {
    std::vector<std::filesystem::path> paths;
    bool listed = false;
    for (const auto& member : call.request.args.members) {
      if (member.key == "paths") listed = true;
    }
    if (listed) {
      for (const auto& p : json::read_string_list(args.raw("paths"))) paths.emplace_back(p);
    } else {
      paths.emplace_back(args.path("path"));
    }
    if (paths.empty()) throw Error("no path to reveal");
    for (auto& path : paths) {
      std::error_code ec;
      if (!path.is_absolute() || !std::filesystem::exists(path, ec)) {
        throw Error("cannot reveal " + path.string() + ": no such file");
      }
    }
    reveal(paths);
    call.responder().resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace korvanel::shell
