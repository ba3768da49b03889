/*
 * Shows desktop notifications through libnotify, for the page's "notify" calls and for other code
 * that calls show(). init() starts the library and records whether that worked, and both show()
 * and the destructor go by that flag. Titles and bodies pass through notification_text() before
 * libnotify gets them.
 */
#include "shell/plugin_notification.h"

#include <fmt/format.h>
#include <libnotify/notify.h>

#include <string>

#include "shell/log.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace korvanel::shell {
namespace {

// Whether the running notification server reads markup in bodies; asked for each notification,
// as another server may have taken over the bus name since the last.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* item = caps; item != nullptr; item = item->next) {
    if (std::string_view(static_cast<const char*>(item->data)) == "body-markup") markup = true;
  }
  // The list and its strings are the caller's to free. With no list the loop does not run and the
  // answer is false.
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

std::string notification_text(std::string_view text, bool markup) {
  const std::string visible = text::visible_text(text);
  if (!markup) return visible;
  // Escaping comes last, so it also covers whatever visible_text() wrote out.
  return text::escape_markup(visible);
}

NotificationPlugin::~NotificationPlugin() {
  if (initialised_) notify_uninit();
}

void NotificationPlugin::init(const PluginContext&) {
  initialised_ = notify_init("Korvanel");
  if (!initialised_) log::warn("notifications: libnotify could not be initialised");
}

void NotificationPlugin::show(std::string_view title, std::string_view body) {
  if (!initialised_) {
    log::warn("notifications: no notification service");
    return;
  }
  // The summary is plain text on every server; only the body may be read as markup.
  const std::string t = notification_text(title, false);
  // An empty body spares the server the question and is passed on below as null, meaning no body.
  const std::string b =
      body.empty() ? std::string() : notification_text(body, server_reads_body_markup());
  NotifyNotification* n =
      notify_notification_new(t.c_str(), b.empty() ? nullptr : b.c_str(), nullptr);
  notify_notification_set_app_name(n, "Korvanel");
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    log::warn(fmt::format("notifications: cannot show \"{}\": {}", t,
                          error != nullptr ? error->message : "unknown error"));
    if (error != nullptr) g_error_free(error);
  }
  g_object_unref(n);
}

bool NotificationPlugin::handle(const PluginCall& call) {
  if (call.command == "notify") {
    const api::Args args = call.args();
    std::string title;
    std::string body;
    const json::Value& options = args.raw("options");
    // A member that is absent or not a string leaves its text empty; if a key is listed twice, the
    // last string wins.
    for (const auto& member : options.members) {
      if (member.key == "title" && member.value.is_string()) title = member.value.string;
      if (member.key == "body" && member.value.is_string()) body = member.value.string;
    }
    show(title, body);
    // show() reports a failure to the log alone, so the page gets null either way.
    call.responder().resolve(nullptr);
    return true;
  }
  // The permission commands get fixed answers that do not depend on whether init() succeeded.
  if (call.command == "is_permission_granted") {
    call.responder().resolve(true);
    return true;
  }
  if (call.command == "request_permission" || call.command == "permission_state") {
    call.responder().resolve("granted");
    return true;
  }
  return false;
}

}  // namespace korvanel::shell
