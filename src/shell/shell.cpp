#include "shell/shell.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "panic_hook.h"
#include "paths.h"
#include "platform/private_files.h"
#include "platform/user_dirs.h"
#include "records/settings.h"
#include "shell/assets.h"
#include "shell/channel.h"
#include "shell/core_plugins.h"
#include "shell/event_hub.h"
#include "shell/log.h"
#include "shell/main_thread.h"
#include "shell/permissions.h"
#include "shell/plugin_notification.h"
#include "shell/plugin_opener.h"
#include "shell/tray_indicator.h"
#include "util/error.h"

namespace korvanel::shell {
namespace {

constexpr const char* kMessageHandler = "korvanel";
constexpr const char* kReportUriKey = "korvanel-report-uri";

bool has_argument(const std::vector<std::string>& args, std::string_view wanted) {
  for (const auto& arg : args) {
    if (arg == wanted) return true;
  }
  return false;
}

// The tray's icon file goes to a folder of the program's own cache, never to a shared temporary
// folder where another user could make it first.
std::optional<std::filesystem::path> tray_icon_dir() {
  const auto cache = program_cache_path();
  if (!cache) return std::nullopt;
  return *cache / "tray";
}

GdkPixbuf* icon_pixbuf(const WindowIcon& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, WindowIcon::kSize,
                                WindowIcon::kSize, WindowIcon::kSize * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Runs scripts in the main view; the view pointer is touched on the GTK thread only.
class GtkPage final : public PageChannel, public std::enable_shared_from_this<GtkPage> {
 public:
  void run_script(std::string script) override {
    main_thread::post([self = shared_from_this(), script = std::move(script)] {
      if (self->view_ == nullptr) return;
      webkit_web_view_evaluate_javascript(self->view_, script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }
  void attach(WebKitWebView* view) { view_ = view; }

 private:
  WebKitWebView* view_ = nullptr;  // GTK thread only
};

}  // namespace

struct Shell::Impl final : ShellControl, std::enable_shared_from_this<Shell::Impl> {
  ApplicationConfig config;
  std::string csp;
  std::string token;
  std::vector<std::string> args;
  bool automation = false;
  bool automation_session = false;  // GTK thread only
  bool minimized = false;
  std::vector<std::unique_ptr<Plugin>> plugins;
  NotificationPlugin* notifications = nullptr;
  std::shared_ptr<GtkPage> page = std::make_shared<GtkPage>();
  std::shared_ptr<EventHub> hub = std::make_shared<EventHub>(page);
  std::shared_ptr<AppHandle> app;
  std::unique_ptr<AppPlugin> app_plugin;
  std::unique_ptr<EventPlugin> event_plugin;
  std::unique_ptr<Router> router;
  CommandHandler handler;
  SetupRoutine setup;

  // GTK thread only.
  WebKitWebContext* context = nullptr;
  GtkWidget* main_window = nullptr;
  WebKitWebView* main_view = nullptr;
  // The page to show when the view is built again, kept while the window is hidden without it.
  std::string resume_uri;
  int open_windows = 0;
  std::unique_ptr<TrayIndicator> tray;
  int exit_code = 0;

  // Window labels in use; checked when a window is asked for from any thread.
  std::mutex labels_mutex;
  std::set<std::string> labels;  // guarded by labels_mutex

  ~Impl() override;

  void create_context();
  void create_main_window();
  void create_main_view(const std::string& uri);
  void release_main_view();
  void open_report_window(const WindowRequest& request);
  void track_window(GtkWidget* window, const std::string& label);
  void on_page_message(WebKitJavascriptResult* result);
  void serve(WebKitURISchemeRequest* request);

  // ShellControl
  void hide_main_window() override;
  void show_main_window(bool unminimize) override;
  void build_tray(TraySpec spec) override;
  void set_tray_tooltip(std::string text) override;
  void set_tray_labels(std::vector<TrayItem> items) override;
  void exit(int code) override;
};

namespace {

// The AppHandle of the running program. It outlives the shell in threads that keep a copy, so it
// reaches the shell only through a weak reference, and only on the GTK thread.
class GtkAppHandle final : public AppHandle {
 public:
  GtkAppHandle(std::weak_ptr<Shell::Impl> shell, std::shared_ptr<EventHub> hub)
      : shell_(std::move(shell)), hub_(std::move(hub)) {}

  std::filesystem::path app_data_path() const override { return program_data_path(); }

  std::optional<std::filesystem::path> resource_path() const override {
    // An installed program keeps its resources in <prefix>/share/korvanel beside <prefix>/bin.
    const auto program = platform::executable_path();
    if (!program) return std::nullopt;
    const auto dir = installed_resource_dir(*program);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir;
  }

  void emit(std::string_view event, const Json& payload) override { hub_->emit(event, payload); }

  ListenerId listen(std::string event, EventListener listener) override {
    return hub_->listen(std::move(event), std::move(listener));
  }

  void unlisten(ListenerId id) override { hub_->unlisten(id); }

  void notify(std::string_view title, std::string_view body) override {
    main_thread::run_or_post(
        [shell = shell_, title = std::string(title), body = std::string(body)] {
          const auto impl = shell.lock();
          if (impl && impl->notifications != nullptr) {
            impl->notifications->show(title, body);
          } else {
            log::warn("notifications: no notification service");
          }
        });
  }

  void open_window(const WindowRequest& request) override {
    if (!request.url.starts_with("file://")) {
      throw Error("only local files open in a window: " + request.url);
    }
    const auto impl = shell_.lock();
    if (!impl) throw Error("the window shell has ended");
    {
      std::lock_guard lock(impl->labels_mutex);
      if (!impl->labels.insert(request.label).second) {
        throw Error(fmt::format("a window with label `{}` already exists", request.label));
      }
    }
    main_thread::run_or_post([shell = shell_, request] {
      if (const auto live = shell.lock()) live->open_report_window(request);
    });
  }

 private:
  std::weak_ptr<Shell::Impl> shell_;
  std::shared_ptr<EventHub> hub_;
};

Shell::Impl* impl_of(gpointer data) { return static_cast<Shell::Impl*>(data); }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  impl_of(data)->serve(request);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  impl_of(data)->on_page_message(result);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  // A driver asks for the page even while the window is hidden without one.
  Shell::Impl* impl = impl_of(data);
  if (impl->main_view == nullptr && impl->main_window != nullptr) {
    impl->create_main_view(impl->resume_uri);
  }
  return impl->main_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  // The session lives in this context: it stays while a driver is connected.
  impl_of(data)->automation_session = true;
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

// Only the app origin may be shown in the main view, and only its own file in a report view;
// links elsewhere go to the opener when it may open them, and new windows are never made.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw_uri != nullptr ? raw_uri : "";
  const auto* report_uri =
      static_cast<const char*>(g_object_get_data(G_OBJECT(view), kReportUriKey));
  const bool allowed = report_uri != nullptr ? uri == report_uri : is_app_uri(uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action) && opener_url_in_scope(uri)) {
    try {
      open_url(uri);
    } catch (const std::exception& e) {
      log::warn(fmt::format("cannot open {}: {}", uri, e.what()));
    }
  }
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has its own listeners; the old one's subscriptions end with it.
  if (event == WEBKIT_LOAD_COMMITTED) impl_of(data)->hub->page_reset();
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  log::error(
      fmt::format("the page's web process ended (reason {}); reloading", static_cast<int>(reason)));
  webkit_web_view_reload(view);
}

void on_window_destroyed(GtkWidget* widget, gpointer data) {
  Shell::Impl* impl = impl_of(data);
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "korvanel-label"));
  if (label != nullptr) {
    std::lock_guard lock(impl->labels_mutex);
    impl->labels.erase(label);
  }
  if (widget == impl->main_window) {
    impl->main_window = nullptr;
    impl->main_view = nullptr;
    impl->page->attach(nullptr);
  }
  if (--impl->open_windows == 0) gtk_main_quit();
}

void refuse_drops(GtkWidget* view) {
  // The page has no use for dropped files; without a drop target GTK refuses them outright.
  gtk_drag_dest_unset(view);
}

}  // namespace

Shell::Impl::~Impl() {
  if (main_window != nullptr) {
    g_signal_handlers_disconnect_by_data(main_window, this);
  }
  if (context != nullptr) g_object_unref(context);
}

void Shell::Impl::create_context() {
  WebKitWebsiteDataManager* data_manager = nullptr;
  try {
    const auto data_dir = app_data_dir(*app) / "webview";
    const auto cache = program_cache_path();
    if (!cache) throw Error("no cache folder (neither XDG_CACHE_HOME nor HOME is set)");
    // The web engine makes its folders by name: the program's own folder is checked first, and
    // so are the folders above it, whose owners could put another in its place.
    const auto cache_dir = *cache / "webview";
    const platform::FolderHandle own_cache = platform::open_own_folder(*cache);
    platform::check_folders_above(own_cache, *cache);
    platform::open_own_folder(cache_dir);
    data_manager =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
  } catch (const std::exception& e) {
    log::warn(fmt::format("webview storage unavailable ({}); the page keeps nothing", e.what()));
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                         on_scheme_request, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), std::string(kAppScheme).c_str());
  // The engine reads no locale from the environment: told the region, the page writes figures as
  // the user's other programs do (a Spanish window in Spain writes 12.345).
  if (const std::string tag = settings::figures_language_tag(std::getenv); !tag.empty()) {
    const gchar* languages[] = {tag.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
  }
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

void Shell::Impl::track_window(GtkWidget* window, const std::string& label) {
  g_object_set_data_full(G_OBJECT(window), "korvanel-label", g_strdup(label.c_str()), g_free);
  ++open_windows;
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);
}

void Shell::Impl::create_main_window() {
  const WindowConfig& w = config.main_window;
  {
    std::lock_guard lock(labels_mutex);
    labels.insert(w.label);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
  gtk_window_set_deletable(GTK_WINDOW(window), w.closable);
  gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), w.skip_taskbar);
  gtk_window_set_keep_above(GTK_WINDOW(window), w.always_on_top);
  GdkPixbuf* icon = icon_pixbuf(config.icon);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  main_window = window;
  track_window(window, w.label);
  resume_uri = std::string(kAppOrigin) + "/" + w.page;
  // Started for the tray: the window is created hidden, and its view (with the web engine's
  // processes) only when it is first shown.
  if (w.visible && !minimized) {
    create_main_view(resume_uri);
    gtk_window_present(GTK_WINDOW(window));
  } else {
    hub->page_release();
  }
}

void Shell::Impl::create_main_view(const std::string& uri) {
  const WindowConfig& w = config.main_window;
  if (context == nullptr) create_context();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content,
                   std::string("script-message-received::").append(kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  const char* const allow[] = {"korvanel://localhost/*", nullptr};
  WebKitUserScript* bridge =
      webkit_user_script_new(bridge_script(token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automation, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  if (!w.accept_file_drops) refuse_drops(GTK_WIDGET(view));

  gtk_container_add(GTK_CONTAINER(main_window), GTK_WIDGET(view));
  main_view = view;
  page->attach(view);
  hub->page_resume();
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show(GTK_WIDGET(view));
}

// The hidden window gives up its view, and with the last view the web engine ends the page's
// process. What the page showed comes back when the view is built again: its address (which
// carries the current page), and the events it listened to in the meantime, which the hub keeps.
void Shell::Impl::release_main_view() {
  if (main_view == nullptr) return;
  if (const char* uri = webkit_web_view_get_uri(main_view); uri != nullptr && is_app_uri(uri)) {
    resume_uri = uri;
  }
  hub->page_release();
  page->attach(nullptr);
  WebKitWebView* view = std::exchange(main_view, nullptr);
  gtk_widget_destroy(GTK_WIDGET(view));
  // With its last view the context can go too, and the engine's network process with it; a
  // report window still open keeps it, as does a driver's session, which lives in it.
  if (open_windows == 1 && !automation_session && context != nullptr) {
    g_object_unref(std::exchange(context, nullptr));
  }
  // What the page's engine freed goes back to the system rather than waiting in the heap.
  ::malloc_trim(0);
}

void Shell::Impl::open_report_window(const WindowRequest& request) {
  if (context == nullptr) create_context();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), request.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), request.width > 0 ? request.width : 1000,
                              request.height > 0 ? request.height : 800);
  // No script message handler and no bridge: a report page cannot reach the back end.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  g_object_set_data_full(G_OBJECT(view), kReportUriKey, g_strdup(request.url.c_str()), g_free);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  refuse_drops(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  track_window(window, request.label);
  webkit_web_view_load_uri(view, request.url.c_str());
  gtk_widget_show_all(window);
}

void Shell::Impl::on_page_message(WebKitJavascriptResult* result) {
  // Only the main view's page at the app origin talks to the back end; the token (known only to
  // the bridge in the main frame) shuts out every other frame.
  if (main_view == nullptr) return;
  const char* uri = webkit_web_view_get_uri(main_view);
  if (uri == nullptr || !is_app_uri(uri)) {
    log::warn("command channel: message from outside the app origin dropped");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  auto message = parse_page_message(text != nullptr ? text : "", token);
  g_free(text);
  if (!message) {
    log::warn("command channel: malformed or unauthenticated message dropped");
    return;
  }
  router->handle(std::move(*message));
}

void Shell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetResponse answer = serve_asset(config.assets, path != nullptr ? path : "/", csp);
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  // The header list replaces the response's headers, so it carries the content type as well.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void Shell::Impl::hide_main_window() {
  if (main_window == nullptr) return;
  gtk_widget_hide(main_window);
  release_main_view();
}

void Shell::Impl::show_main_window(bool unminimize) {
  if (main_window == nullptr) return;
  if (main_view == nullptr) create_main_view(resume_uri);
  gtk_widget_show(main_window);
  gtk_window_present(GTK_WINDOW(main_window));
  if (unminimize) gtk_window_deiconify(GTK_WINDOW(main_window));
}

void Shell::Impl::build_tray(TraySpec spec) {
  tray = std::make_unique<TrayIndicator>(std::move(spec), config.icon, tray_icon_dir());
}

void Shell::Impl::set_tray_tooltip(std::string text) {
  main_thread::run_or_post([self = weak_from_this(), text = std::move(text)] {
    const auto impl = self.lock();
    if (impl && impl->tray) impl->tray->set_tooltip(text);
  });
}

void Shell::Impl::set_tray_labels(std::vector<TrayItem> items) {
  main_thread::run_or_post([self = weak_from_this(), items = std::move(items)] {
    const auto impl = self.lock();
    if (impl && impl->tray) impl->tray->set_labels(items);
  });
}

void Shell::Impl::exit(int code) {
  exit_code = code;
  gtk_main_quit();
}

ShellBuilder& ShellBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupRoutine setup) {
  setup_ = std::move(setup);
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

ShellBuilder& ShellBuilder::arguments(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

std::unique_ptr<Shell> ShellBuilder::build(ApplicationConfig config) {
  main_thread::adopt();
  auto impl = std::make_shared<Shell::Impl>();
  impl->config = std::move(config);
  impl->csp = content_security_policy(impl->config);
  impl->token = new_channel_token();
  impl->args = std::move(args_);
  impl->automation = has_argument(impl->args, "--automation");
  impl->minimized = has_argument(impl->args, "--minimized");
  impl->handler = std::move(handler_);
  impl->setup = std::move(setup_);
  impl->app = std::make_shared<GtkAppHandle>(impl, impl->hub);
  impl->plugins = std::move(plugins_);

  PluginContext context;
  context.config = &impl->config;
  context.main_window = [weak = std::weak_ptr<Shell::Impl>(impl)]() -> GtkWindow* {
    const auto live = weak.lock();
    return live && live->main_window != nullptr ? GTK_WINDOW(live->main_window) : nullptr;
  };
  for (const auto& plugin : impl->plugins) {
    plugin->init(context);
    if (auto* n = dynamic_cast<NotificationPlugin*>(plugin.get())) impl->notifications = n;
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    throw Error(fmt::format("cannot open display {}", display != nullptr && display[0] != '\0'
                                                          ? display
                                                          : "(DISPLAY unset)"));
  }

  impl->router = std::make_unique<Router>(impl->app, impl->page, impl->handler);
  impl->app_plugin = std::make_unique<AppPlugin>(
      impl->config, fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(),
                                webkit_get_minor_version(), webkit_get_micro_version()));
  impl->event_plugin = std::make_unique<EventPlugin>(*impl->hub);
  impl->router->add_plugin(*impl->app_plugin);
  impl->router->add_plugin(*impl->event_plugin);
  for (const auto& plugin : impl->plugins) impl->router->add_plugin(*plugin);
  return std::make_unique<Shell>(std::move(impl));
}

namespace {

// Under --automation only: SIGRTMIN+1 hides the main window and SIGRTMIN+2 shows it, as the tray
// does, so that a window test can put the program in the tray and bring it back. Not SIGUSR1 or
// SIGUSR2: the web engine's JavaScript collector suspends threads with SIGUSR1, and a handler of
// ours on it leaves the collector waiting for ever. Nothing else sends these; a program without
// --automation keeps their default action.
int automation_signal_pipe[2] = {-1, -1};

void on_automation_signal(int signal) {
  const int saved = errno;
  const char show = signal == SIGRTMIN + 2 ? 1 : 0;
  // A full pipe drops the request: the window tests send one at a time.
  [[maybe_unused]] const ssize_t written = ::write(automation_signal_pipe[1], &show, 1);
  errno = saved;
}

void watch_automation_signals(const std::shared_ptr<Shell::Impl>& impl) {
  if (::pipe2(automation_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log::error(fmt::format("shell: automation signals: pipe: {}", std::strerror(errno)));
    return;
  }
  struct sigaction action {};
  action.sa_handler = on_automation_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGRTMIN + 1, &action, nullptr);
  ::sigaction(SIGRTMIN + 2, &action, nullptr);
  g_unix_fd_add_full(
      G_PRIORITY_DEFAULT, automation_signal_pipe[0], G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        const auto* shell = static_cast<std::weak_ptr<Shell::Impl>*>(data);
        char requests[16];
        const ssize_t got = ::read(fd, requests, sizeof requests);
        const auto live = shell->lock();
        for (ssize_t i = 0; live && i < got; ++i) {
          if (requests[i] != 0) {
            live->show_main_window(true);
          } else {
            live->hide_main_window();
          }
        }
        return G_SOURCE_CONTINUE;
      },
      new std::weak_ptr<Shell::Impl>(impl),
      [](gpointer data) { delete static_cast<std::weak_ptr<Shell::Impl>*>(data); });
}

}  // namespace

Shell::Shell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() = default;

int Shell::run() {
  Impl& impl = *impl_;
  impl.create_context();
  impl.create_main_window();
  // The setup routine runs once the loop is running, with the main window already made.
  auto* once = new std::weak_ptr<Impl>(impl_);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(data));
        const auto live = weak->lock();
        if (live && live->setup) {
          try {
            live->setup(live->app, *live);
          } catch (...) {
            // Only a thread that cannot be started gets here: the start cannot go on.
            report_panic(std::current_exception(), std::source_location::current());
            std::abort();
          }
        }
        return G_SOURCE_REMOVE;
      },
      once, nullptr);
  // A session's log-out (SIGTERM) and Ctrl+C (SIGINT) end the loop as the tray's quit does, so the
  // caller's ordered end runs; the handlers stay, so a second signal cannot cut that end short.
  const auto quit = +[](gpointer) -> gboolean {
    if (gtk_main_level() > 0) gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  if (impl.automation) watch_automation_signals(impl_);
  gtk_main();
  impl.tray.reset();
  return impl.exit_code;
}

bool show_error_box(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace korvanel::shell
