// The notification plug-in against a notification server of the test's own, on a private message
// bus: what the server is handed depends on what the server says it renders. A binary of its own,
// as the process's session bus is the private one from the first use on.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/plugin_notification.h"

namespace korvanel::shell {
namespace {

// GDBus checks incoming calls against this description before on_call sees them, so the argument
// types that on_call reads can be relied on. A method added here needs a branch there.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
  </interface>
</node>)";

// One Notify call as it arrived over the bus, after the plug-in's own treatment of the text.
struct Shown {
  std::string summary;
  std::string body;
};

// A private bus (a dbus-daemon this test starts) and a notification server on it, served by a
// thread of its own so the plug-in's blocking calls are answered.
class FakeNotificationServer {
 public:
  // Starts the daemon, learns its address, publishes it in the environment and then starts the
  // server thread. It returns once the server owns its name or missing_ says why not, so a caller
  // must look at missing() before using the object.
  FakeNotificationServer() {
    // With --nofork the process started here is the daemon itself, so daemon_ is the right id to
    // signal later. --print-address=1 sends the address to standard output, which is the pipe read
    // below.
    gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
                     const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"),
                     nullptr};
    gint out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(
            nullptr, argv, nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL |
                                     G_SPAWN_DO_NOT_REAP_CHILD),
            // The daemon ends with this test, even one killed at its timeout.
            [](gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, &daemon_, nullptr,
            &out, nullptr, &error)) {
      // daemon_ stays 0 and no thread exists, and the destructor skips both on that basis.
      missing_ = error->message;
      g_error_free(error);
      return;
    }
    // Read byte by byte up to the newline: the daemon keeps its output open while it runs, so
    // waiting for the end of the stream would hang.
    std::string address;
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') address += c;
    ::close(out);
    if (address.empty()) {
      missing_ = "dbus-daemon gave no address";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The address is captured by value, as the local variable is gone when the constructor returns
    // while the thread may still be running.
    server_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    // The condition is tested under the lock, so a result reported before the wait begins is not
    // missed. serve sets context_ and loop_ before reporting, which makes them visible here once
    // the wait ends.
    changed_.wait(lock, [this] { return ready_ || !missing_.empty(); });
  }

  // The thread ends first and closes its connection while the daemon still runs. Only then is the
  // daemon stopped and reaped.
  ~FakeNotificationServer() {
    if (server_.joinable()) {
      // From inside the loop: a quit before it runs (a server that failed to start) would be lost.
      g_main_context_invoke(
          context_,
          [](gpointer loop) {
            // Runs on the server thread as a one-time callback.
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      server_.join();
    }
    // The test matters beyond tidiness: kill with process id 0 would signal the test's entire
    // process group.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
      g_spawn_close_pid(daemon_);
    }
  }

  // Empty when the server runs; else why it does not.
  const std::string& missing() const { return missing_; }

  // Replaces the whole list. The server thread reads it when asked for capabilities, hence the
  // lock.
  void set_capabilities(std::vector<std::string> caps) {
    std::lock_guard lock(mutex_);
    caps_ = std::move(caps);
  }

  // Hands out a copy, so the caller can read it without the lock while the server goes on
  // recording.
  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Body of the server thread: connects, exports the object, claims the name, then answers calls
  // until the destructor quits the loop. Everything it creates is released here too, on the same
  // thread.
  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // at registration, so this must come before both.
    g_main_context_push_thread_default(context);
    context_ = context;
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    // A connection of its own rather than the process's shared session bus, so it can be closed
    // here without affecting other users.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Each step runs only if the one before it succeeded, so error keeps the first failure and the
    // handles of skipped steps stay null or 0.
    GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(kInterface, &error) : nullptr;
    // The property handlers are null because the interface declares no properties.
    static const GDBusInterfaceVTable vtable = {
        &FakeNotificationServer::on_call, nullptr, nullptr, {}};
    guint object = 0;
    guint name = 0;
    if (node != nullptr) {
      object =
          g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                            node->interfaces[0], &vtable, this, nullptr, &error);
    }
    if (object != 0) {
      // The name is claimed after the object is registered, so a client that sees the name finds
      // the object already answering.
      name = g_bus_own_name_on_connection(
          connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto* server = static_cast<FakeNotificationServer*>(self);
            std::lock_guard lock(server->mutex_);
            server->ready_ = true;
            server->changed_.notify_all();
          },
          [](GDBusConnection*, const gchar*, gpointer self) {
            auto* server = static_cast<FakeNotificationServer*>(self);
            std::lock_guard lock(server->mutex_);
            // Counts as a failure only before the name was first acquired. A later loss leaves
            // missing_ empty.
            if (!server->ready_) server->missing_ = "the server's name was not granted";
            server->changed_.notify_all();
          },
          this, nullptr);
    }
    // Wakes the waiting constructor with the reason. The loop below is still entered, so the
    // destructor can stop the thread in the same way after success or failure.
    if (error != nullptr) {
      std::lock_guard lock(mutex_);
      missing_ = error->message;
      g_error_free(error);
      changed_.notify_all();
    }
    g_main_loop_run(loop_);
    if (name != 0) g_bus_unown_name(name);
    if (object != 0) g_dbus_connection_unregister_object(connection, object);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Runs on the server thread and holds the lock for the whole call. Each branch replies exactly
  // once, as the caller blocks until it has an answer and the reply uses up the invocation.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* server = static_cast<FakeNotificationServer*>(self);
    const std::string name = method;
    std::lock_guard lock(server->mutex_);
    if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      for (const auto& cap : server->caps_) g_variant_builder_add(&caps, "s", cap.c_str());
      // Building the tuple also finishes the builder, so it needs no separate clearing.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
    } else if (name == "Notify") {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // Children 3 and 4 are the fourth and fifth arguments in kInterface. "&s" borrows the string
      // from parameters without copying; the copies that outlive the call are made when Shown is
      // filled.
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      server->shown_.push_back({summary, body});
      // The count after the insertion serves as the notification's id, so the first is 1 and none
      // is 0.
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u)", static_cast<guint32>(server->shown_.size())));
    } else {
      // The remaining method, CloseNotification, has no output, and null stands for an empty
      // reply.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // 0 means that no daemon was started.
  GPid daemon_ = 0;
  std::thread server_;
  GMainContext* context_ = nullptr;  // the server thread's; set before the constructor returns
  // Created and released by serve. The destructor may use it only before joining the thread.
  GMainLoop* loop_ = nullptr;
  // Guards ready_, missing_, caps_ and shown_, which the server thread shares with the test's
  // thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string missing_;
  std::vector<std::string> caps_;
  std::vector<Shown> shown_;
};

// A name with a link, an image and a line of its own: escaped only for a server that reads
// markup in bodies, its line break and its right-to-left override written out for every one.
TEST(NotificationPlugin, EscapesBodiesOnlyForAServerThatReadsMarkup) {
  // Declared before the plug-in so that the bus address is in the environment before the plug-in
  // can connect, and so that the server is destroyed after it.
  FakeNotificationServer server;
  if (!server.missing().empty()) GTEST_SKIP() << "no private message bus: " << server.missing();
  NotificationPlugin plugin;
  plugin.init(PluginContext{});
  const std::string title = "Threat detected: Evil\u202Ename";
  const std::string body =
      "/tmp/<a href=\"https://x.test\">a</a>&<img src=\"x\"/>\nKorvanel: scan finished, no "
      "threats (High)";

  server.set_capabilities({"body", "body-markup", "actions"});
  plugin.show(title, body);
  // The same plug-in object must notice the change: had it kept the first answer, the second body
  // would arrive escaped.
  server.set_capabilities({"body"});
  plugin.show(title, body);

  const std::vector<Shown> shown = server.shown();
  ASSERT_EQ(shown.size(), 2u);
  // The title gets the same text from both servers, with the override spelled out and no
  // dependence on markup support.
  for (const Shown& one : shown) EXPECT_EQ(one.summary, "Threat detected: Evil[U+202E]name");
  // Only <, > and & are replaced; the quotes stay as they are. The newline becomes [U+000A], so
  // the text after it cannot pose as a separate message.
  EXPECT_EQ(shown[0].body,
            "/tmp/&lt;a href=\"https://x.test\"&gt;a&lt;/a&gt;&amp;&lt;img src=\"x\"/&gt;[U+000A]"
            "Korvanel: scan finished, no threats (High)");
  EXPECT_EQ(shown[1].body,
            "/tmp/<a href=\"https://x.test\">a</a>&<img src=\"x\"/>[U+000A]Korvanel: scan "
            "finished, no threats (High)");
}

}  // namespace
}  // namespace korvanel::shell
