/*
 * Shows native GTK file choosers and message boxes for the page's "open", "save" and "message"
 * commands. handle builds the dialog and returns at once; the answer comes later, from a
 * "response" signal handler on the main loop. Between the two, a heap-allocated struct carries the
 * responder, and the handler takes it back, answers and disposes of the dialog. Optional settings
 * are read leniently: a missing one, or one of the wrong type, falls back to a default.
 */
#include "shell/plugin_dialog.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/json_reader.h"

namespace korvanel::shell {
namespace {

// When a key occurs twice the last one wins, since the loop does not stop at a match. The result
// points into object and is valid only as long as it.
const json::Value* member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

std::string text_option(const json::Value& options, std::string_view key) {
  const json::Value* value = member(options, key);
  return value != nullptr && value->is_string() ? value->string : std::string();
}

bool bool_option(const json::Value& options, std::string_view key) {
  const json::Value* value = member(options, key);
  return value != nullptr && value->kind == json::Value::Kind::Bool && value->boolean;
}

// "*.html" matching any letter case, since GTK 3 patterns are case-sensitive.
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    // "mp3" becomes "*.[mM][pP]3". The ASCII functions ignore the locale, and bytes beyond ASCII
    // are copied as they are.
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      pattern += '\\';
      pattern += c;
    } else {
      pattern += c;
    }
  }
  return pattern;
}

void add_filters(GtkFileChooser* chooser, const json::Value& options) {
  const json::Value* filters = member(options, "filters");
  if (filters == nullptr || !filters->is_array()) return;
  for (const json::Value& filter : filters->items) {
    if (!filter.is_object()) continue;
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    const std::string name = text_option(filter, "name");
    gtk_file_filter_set_name(gtk_filter, name.c_str());
    if (const json::Value* extensions = member(filter, "extensions");
        extensions != nullptr && extensions->is_array()) {
      for (const json::Value& extension : extensions->items) {
        if (!extension.is_string()) continue;
        // Through any_case_pattern this would become "*.\*", which matches only names that end in
        // ".*".
        if (extension.string == "*") {
          gtk_file_filter_add_pattern(gtk_filter, "*");
        } else {
          gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(extension.string).c_str());
        }
      }
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
  }
}

// A folder only sets where the chooser opens. For "/home/a.html" when saving, the folder becomes
// /home and a.html the proposed name, whether or not it exists; when opening, the file is selected
// only if it exists. The error_code overloads make a failed lookup count as "no" instead of
// throwing.
void apply_default_path(GtkFileChooser* chooser, const std::string& default_path, bool saving) {
  if (default_path.empty()) return;
  const std::filesystem::path path(default_path);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  }
  if (saving && path.has_filename()) {
    gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  } else if (path.is_absolute() && std::filesystem::exists(path, ec)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  }
}

struct PendingChooser {
  GtkFileChooserNative* dialog;
  api::Responder responder;
  bool multiple;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
  if (response != GTK_RESPONSE_ACCEPT) {
    pending->responder.resolve(nullptr);
  } else {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = names; it != nullptr; it = it->next) {
      // Copied, because the list and its strings belong to this function and are freed just below.
      paths.emplace_back(static_cast<const char*>(it->data));
    }
    g_slist_free_full(names, g_free);
    if (paths.empty()) {
      pending->responder.resolve(nullptr);
    } else if (pending->multiple) {
      // With multiple set the page gets the whole list even if it holds one path; otherwise it
      // gets the path itself.
      pending->responder.resolve(paths);
    } else {
      pending->responder.resolve(paths.front());
    }
  }
  // Releases the reference from gtk_file_chooser_native_new, which kept the chooser alive until
  // the answer; GTK does not own a native dialog.
  g_object_unref(pending->dialog);
}

void run_chooser(GtkWindow* parent, const json::Value& options, bool saving,
                 const api::Responder& responder) {
  // Saving yields one file, so directory and multiple are ignored for it.
  const bool directory = !saving && bool_option(options, "directory");
  const bool multiple = !saving && bool_option(options, "multiple");
  std::string title = text_option(options, "title");
  if (title.empty()) title = saving ? "Save" : directory ? "Choose a folder" : "Open";
  const GtkFileChooserAction action = saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action,
                                                             saving ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!directory) add_filters(chooser, options);
  apply_default_path(chooser, text_option(options, "defaultPath"), saving);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // On the heap because this function returns before the user answers. The handler is connected
  // before the dialog is shown, so no response can be missed.
  auto* pending = new PendingChooser{dialog, responder, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct PendingMessage {
  api::Responder responder;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingMessage> pending(static_cast<PendingMessage*>(data));
  // The only button sends OK, so "Cancel" stands for the box being dismissed another way, such as
  // with Escape.
  pending->responder.resolve(response == GTK_RESPONSE_OK ? "Ok" : "Cancel");
  // Unlike the chooser, this is a widget: GTK holds the reference to a top-level window, and
  // destroying it releases that.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void run_message(GtkWindow* parent, const PluginCall& call) {
  const json::Value& args = call.request.args;
  const std::string message = call.args().text("message");
  const std::string title = text_option(args, "title");
  const std::string kind = text_option(args, "kind");
  const std::string ok_label = text_option(args, "okButtonLabel");
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  // The text goes in through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.empty() ? "_OK" : ok_label.c_str(),
                        GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "Korvanel" : title.c_str());
  auto* pending = new PendingMessage{call.responder()};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show(dialog);
}

}  // namespace

bool DialogPlugin::handle(const PluginCall& call) {
  // main_window may be unset or return null; the dialog then has no parent.
  GtkWindow* parent = context_.main_window ? context_.main_window() : nullptr;
  if (call.command == "open" || call.command == "save") {
    const json::Value* options = member(call.request.args, "options");
    // empty stands in when options is missing or not an object. A reference to this local is
    // enough, as run_chooser reads the options before it returns and keeps none.
    json::Value empty;
    empty.kind = json::Value::Kind::Object;
    const json::Value& opts = options != nullptr && options->is_object() ? *options : empty;
    run_chooser(parent, opts, call.command == "save", call.responder());
    return true;
  }
  if (call.command == "message") {
    run_message(parent, call);
    return true;
  }
  return false;
}

}  // namespace korvanel::shell
