/*
 * Opens addresses with the desktop's default handler and shows files in the file manager. An
 * address passes the scope test in open_url() before launch() finds its handler, checks who could
 * have written the handler's desktop entry and rebuilds the command line around a full program
 * path. Revealing asks the file manager over D-Bus first and falls back to launch() on the folder.
 * Failures leave as a thrown Error, for the caller to report.
 */
#include "shell/plugin_opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/private_files.h"
#include "platform/system_admin.h"
#include "shell/permissions.h"
#include "util/error.h"

namespace korvanel::shell {
namespace {

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};

// GLib escapes the path, so a space comes out as %20, and returns null for a relative path, which
// becomes an Error here.
std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (uri == nullptr) throw Error("cannot name " + path.string() + " as a file address");
  std::string out(uri);
  g_free(uri);
  return out;
}

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using AppInfo = std::unique_ptr<GAppInfo, ObjectDeleter>;

// The handler's program as a file of root's alone, never found on PATH.
std::filesystem::path system_program(const std::string& executable) {
  try {
    return platform::system_program(executable);
  } catch (const Error& e) {
    // The purpose is added so that the message says what the program was wanted for.
    throw Error(std::string(e.what()) + " to open the address");
  }
}

// The arguments of a handler's command line after its program, without the field codes the
// launch fills in itself.
std::string arguments_after_program(const std::string& commandline) {
  gint argc = 0;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(commandline.c_str(), &argc, &argv, nullptr)) {
    throw Error("cannot read the command line of the program that opens the address");
  }
  std::string rest;
  // Starts at 1 because the caller puts a full path in place of argv[0]. A two-character argument
  // starting with "%" is dropped, and the others are quoted again because GIO parses the result
  // once more. From "viewer --new %u" this returns " '--new'", whose leading space lets the caller
  // append it directly.
  for (gint i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument.size() == 2 && argument[0] == '%') continue;
    gchar* quoted = g_shell_quote(argv[i]);
    rest += ' ';
    rest += quoted;
    g_free(quoted);
  }
  g_strfreev(argv);
  return rest;
}

// Starts the default handler of `uri` (of its scheme, or the file manager for a folder), with its
// program taken from root's folders by full path, so no search of PATH chooses what runs.
void launch(const std::string& uri) {
  gchar* scheme = g_uri_parse_scheme(uri.c_str());
  if (scheme == nullptr) throw Error("cannot open " + uri);
  const std::string scheme_text(scheme);
  g_free(scheme);
  // A file address comes from reveal(), which passes a folder, so the handler is looked up by the
  // folder type and not by scheme.
  AppInfo handler(scheme_text == "file"
                      ? g_app_info_get_default_for_type("inode/directory", FALSE)
                      : g_app_info_get_default_for_uri_scheme(scheme_text.c_str()));
  if (!handler) throw Error("no program is set to open " + uri);
  // The handler's desktop entry chooses the command line: one another user could have written
  // (a data folder of hers on XDG_DATA_HOME or XDG_DATA_DIRS) is not taken as the user's choice.
  if (G_IS_DESKTOP_APP_INFO(handler.get())) {
    const char* entry = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(handler.get()));
    // An entry with no file name cannot be checked, so it is refused like one that fails the
    // check.
    if (entry == nullptr || !platform::users_or_roots_alone(entry)) {
      throw Error(std::string("will not open ") + uri +
                  ": the program set to open it is named by " +
                  (entry != nullptr ? entry : "an entry") +
                  ", which someone other than you or the administrator could have written");
    }
  }
  const char* executable = g_app_info_get_executable(handler.get());
  const char* commandline = g_app_info_get_commandline(handler.get());
  if (executable == nullptr || commandline == nullptr) throw Error("cannot open " + uri);
  // Quoted so that a path with a space stays one argument when GIO parses the joined line.
  gchar* program = g_shell_quote(system_program(executable).c_str());
  const std::string fixed = program + arguments_after_program(commandline);
  g_free(program);
  GError* raw = nullptr;
  // SUPPORTS_URIS has GIO hand over the address as a URI, which makes up for the field codes
  // dropped above.
  AppInfo pinned(g_app_info_create_from_commandline(
      fixed.c_str(), g_app_info_get_name(handler.get()), G_APP_INFO_CREATE_SUPPORTS_URIS, &raw));
  if (!pinned) {
    std::unique_ptr<GError, GErrorDeleter> error(raw);
    // The Error takes its copy of the message before the deleter frees the GError.
    throw Error(error ? error->message : "cannot open " + uri);
  }
  // A one-item list on the stack that borrows the text of uri, so nothing here needs freeing.
  GList uris{const_cast<gchar*>(uri.c_str()), nullptr, nullptr};
  if (!g_app_info_launch_uris(pinned.get(), &uris, nullptr, &raw)) {
    std::unique_ptr<GError, GErrorDeleter> error(raw);
    throw Error(error ? error->message : "cannot open " + uri);
  }
}

// The file manager's ShowItems over D-Bus selects the files; without one, open the folder.
void reveal(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> uris;
  // All paths are converted before the bus is contacted, so a path that cannot be converted throws
  // before any window opens.
  for (const auto& path : paths) uris.push_back(file_uri(path));
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& uri : uris) g_variant_builder_add(&builder, "s", uri.c_str());
    // g_variant_new() uses up the builder and the call takes over the floating value, so neither
    // is freed here. The wait is at most 5000 ms; an error or a timeout gives a null reply and
    // leads to the folder instead.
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
  // Needs at least one path, which handle() makes sure of; the folder opened is that of the first.
  launch(file_uri(paths.front().parent_path()));
}

}  // namespace

void open_url(std::string_view url) {
  // launch() does not test the scope itself, so addresses from outside must come through here.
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
    // Naming a program at all is refused, so the page cannot believe its choice was followed.
    if (args.optional_text("with")) {
      throw Error("opening with a chosen program is not allowed");
    }
    open_url(url);
    call.responder().resolve(nullptr);
    return true;
  }
  if (call.command == "reveal_item_in_dir") {
    std::vector<std::filesystem::path> paths;
    // The page may send a list as "paths" or a single "path"; when both are there, the list is
    // used.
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
    // Each path is checked before anything is shown, so one bad path refuses the whole call. With
    // the error code, exists() returns false where it would otherwise throw.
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
