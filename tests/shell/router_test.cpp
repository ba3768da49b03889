/*
 * Drives the router and the event hub with messages as a page would send them, and reads back the
 * scripts they run in that page. A message goes through send into the router, which turns to a
 * plugin or to the command handler; the answer and any events end up as script text in one
 * recording page, in the order they were run. Taking the scripts empties the page, so each test
 * must collect one step's output before it checks the next. The later tests release and resume the
 * page to pin which events are held meanwhile and who receives them.
 */
#include "shell/router.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "scan_in_flight.h"
#include "shell/app_config.h"
#include "shell/core_plugins.h"
#include "shell/event_hub.h"
#include "shell_test_support.h"
#include "util/error.h"

namespace korvanel::shell {
namespace {

// Stands in for the web view: it stores scripts in the order they arrive and runs none. The mutex
// lets a script be added from another thread while a test takes the list.
class RecordingPage final : public PageChannel {
 public:
  void run_script(std::string script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // The exchange leaves an empty list behind, so a call returns just the scripts added since the
    // call before it.
    return std::exchange(scripts_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> scripts_;
};

// Gives the router a plugin with three outcomes: "open" throws, "message" reads an argument before
// it resolves, and other commands return false for not handled. It takes the "dialog" group
// because the grant lets those commands through.
class FailingPlugin final : public Plugin {
 public:
  std::string_view group() const override { return "dialog"; }
  bool handle(const PluginCall& call) override {
    if (call.command == "open") throw Error("no display for dialogs");
    if (call.command == "message") {
      // Given {"message":5} this read fails on the type, and the test expects that error as the
      // single answer, so the resolve below must not have run.
      call.args().text("message");  // the channel's own argument errors
      call.responder().resolve("Ok");
      return true;
    }
    return false;
  }
};

// A router over a recording page, the two built-in groups and a command handler that knows
// "get_settings" only.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The members are built before this body runs, so app_plugin received the config while it was
    // still blank. The version and name tests pass just because the plugin sees what is filled in
    // here.
    config.version = "0.1.3";
    config.product_name = "Korvanel";
    config.identifier = "com.korvanel.app";
    router.add_plugin(app_plugin);
    router.add_plugin(event_plugin);
    router.add_plugin(failing);
  }

  // Sends one message as document "doc-1", the name that answer() expects back. The arguments must
  // be valid JSON text, as they are parsed before the router is called.
  void send(std::uint64_t id, std::string cmd, std::string_view args_json = "{}") {
    PageMessage message;
    message.document = "doc-1";
    message.id = id;
    message.cmd = std::move(cmd);
    message.args = json::parse(args_json);
    router.handle(std::move(message));
  }

  // Takes the page's scripts and expects exactly one, an answer. Scripts left over from an earlier
  // step therefore fail here, and a step that also delivers events has to use page->take()
  // instead. The checks are the non-fatal kind because a fatal one cannot be used in a function
  // that returns a value; on failure a default Answer comes back.
  testing::Answer answer() {
    const auto scripts = page->take();
    EXPECT_EQ(scripts.size(), 1u);
    if (scripts.empty()) return {};
    const auto read = testing::read_answer(scripts.back());
    EXPECT_TRUE(read.has_value()) << scripts.back();
    if (read) {
      EXPECT_EQ(read->document, "doc-1") << "the answer goes to the asking document";
    }
    return read.value_or(testing::Answer{});
  }

  // Declaration order matters from here on: the hub and the router are built from the page, and
  // the router, declared last, is destroyed before the plugins added to it.
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
  EventHub hub{page};
  std::shared_ptr<AppHandle> app = std::make_shared<HeadlessAppHandle>("/nonexistent");
  std::vector<std::string> handled;
  ApplicationConfig config;
  AppPlugin app_plugin{config, "webkitgtk 2.50.0"};
  EventPlugin event_plugin{hub};
  FailingPlugin failing;
  Router router{app, page, [this](api::CommandRequest request) {
                  // The name is recorded before it is judged, so a test can tell a name the
                  // handler turned down from one that never reached it.
                  handled.push_back(request.name);
                  if (request.name != "get_settings") return false;
                  request.responder.resolve(Json{{"theme", "dark"}});
                  return true;
                }};
};

TEST_F(RouterTest, CommandsGoToTheHandlerAndUnknownNamesAreAnsweredHere) {
  send(1, "get_settings");
  auto a = answer();
  EXPECT_EQ(a.id, 1u);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, R"({"theme":"dark"})");

  // Names are matched by case. The handler sees this one and returns false, and the router then
  // writes the "not found" answer itself.
  send(2, "Get_settings");
  a = answer();
  EXPECT_EQ(a.id, 2u);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "Command Get_settings not found");
  EXPECT_EQ(handled, (std::vector<std::string>{"get_settings", "Get_settings"}));
}

TEST_F(RouterTest, PluginCommandsPassTheGrantFirst) {
  // Two refusals with different texts: "not allowed" comes from the grant, while "not implemented"
  // means the grant let the command pass but no plugin took it. For "menu" no such group was added
  // to the router; "app" has a plugin, which does not take bundle_type.
  send(3, "plugin:window|close");
  EXPECT_EQ(answer().text, "plugin:window|close not allowed");
  send(4, "plugin:autostart|enable");
  EXPECT_EQ(answer().text, "plugin:autostart|enable not allowed");
  send(5, "plugin:menu|new");
  EXPECT_EQ(answer().text, "plugin:menu|new is not implemented by this shell");
  send(6, "plugin:app|bundle_type");
  EXPECT_EQ(answer().text, "plugin:app|bundle_type is not implemented by this shell");
  EXPECT_TRUE(handled.empty()) << "plugin calls never reach the command handler";

  send(7, "plugin:app|version");
  auto a = answer();
  EXPECT_TRUE(a.ok);
  // The answer's text is JSON, so a string result keeps its quotes.
  EXPECT_EQ(a.text, "\"0.1.3\"");
  send(8, "plugin:app|name");
  EXPECT_EQ(answer().text, "\"Korvanel\"");
}

TEST_F(RouterTest, PluginFailuresAnswerTheirText) {
  // An Error thrown inside a plugin does not escape the router: its text becomes a failed answer
  // to the same message.
  send(9, "plugin:dialog|open");
  auto a = answer();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "no display for dialogs");
  send(10, "plugin:dialog|message", R"({"message":5})");
  a = answer();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text,
            "invalid args `message` for command `message`: invalid type: integer `5`, expected a "
            "string");
}

TEST_F(RouterTest, EventsFromThePageNeverReachBackEndListeners) {
  SCAN_IN_FLIGHT = false;
  int backend_calls = 0;
  // Both back-end listeners carry the name the page will emit, so a page event that crossed over
  // would raise the counter.
  hub.listen("scan-progress", mark_scan_in_flight);
  hub.listen("scan-progress", [&](const Json&) { ++backend_calls; });

  send(11, "plugin:event|listen", R"({"event":"scan-progress"})");
  const auto listened = answer();
  ASSERT_TRUE(listened.ok) << listened.text;

  send(12, "plugin:event|emit", R"({"event":"scan-progress","payload":{"scan_id":1}})");
  const auto scripts = page->take();
  // The page listens to its own event, so the emit yields two scripts: the delivery first, then
  // the answer to the emit call.
  ASSERT_EQ(scripts.size(), 2u);
  const auto delivered = testing::read_event(scripts[0]);
  ASSERT_TRUE(delivered.has_value()) << scripts[0];
  EXPECT_EQ(delivered->event, "scan-progress");
  EXPECT_EQ(delivered->payload_json, R"({"scan_id":1})");
  EXPECT_TRUE(testing::read_answer(scripts[1])->ok);

  send(13, "plugin:event|emit_to", R"({"target":"main","event":"scan-progress"})");
  EXPECT_EQ(page->take().size(), 2u);

  EXPECT_EQ(backend_calls, 0);
  EXPECT_FALSE(SCAN_IN_FLIGHT.load());
}

TEST_F(RouterTest, BackEndEventsReachListenersAndThePageWhileItListens) {
  int calls = 0;
  hub.listen("scan-complete", [&](const Json& payload) {
    EXPECT_EQ(payload["scan_id"], 3);
    ++calls;
  });
  hub.emit("scan-complete", Json{{"scan_id", 3}});
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(page->take().empty()) << "the page did not listen";

  send(14, "plugin:event|listen", R"({"event":"scan-complete"})");
  const auto listened = answer();
  hub.emit("scan-complete", Json{{"scan_id", 3}});
  auto scripts = page->take();
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(testing::read_event(scripts[0])->payload_json, R"({"scan_id":3})");

  // A listen is answered with the listener's id as JSON text, which is why it can be spliced in
  // here unquoted as eventId.
  send(15, "plugin:event|unlisten", R"({"event":"scan-complete","eventId":)" + listened.text + "}");
  EXPECT_TRUE(answer().ok);
  hub.emit("scan-complete", Json{{"scan_id", 3}});
  EXPECT_TRUE(page->take().empty());
  // The back-end listener heard all three emits so far, although the page was listening for just
  // one of them.
  EXPECT_EQ(calls, 3);

  send(16, "plugin:event|listen", R"({"event":"scan-complete"})");
  answer();
  // A reset drops the page's listeners: the emit after it produces no script, though nothing was
  // unlistened.
  hub.page_reset();  // the page was reloaded
  hub.emit("scan-complete", Json{{"scan_id", 3}});
  EXPECT_TRUE(page->take().empty());
}

TEST_F(RouterTest, AReleasedPagesEventsAreKeptForTheNextPage) {
  // These listens decide what is held later: after the release, events of these three names are
  // kept for the next page, and a name outside them is not.
  send(20, "plugin:event|listen", R"({"event":"scan-progress"})");
  answer();
  send(21, "plugin:event|listen", R"({"event":"realtime-threat"})");
  answer();
  send(22, "plugin:event|listen", R"({"event":"scan-complete"})");
  answer();

  hub.page_release();  // the window hid without its view
  hub.emit("scan-progress", Json{{"scan_id", 7}, {"files_scanned", 1}});
  hub.emit("realtime-threat", Json{{"n", 1}});
  // Progress replaces earlier progress, so of the two just files_scanned 2 is left, while both
  // threats are kept in order.
  hub.emit("scan-progress", Json{{"scan_id", 7}, {"files_scanned", 2}});
  hub.emit("alerts-changed", Json{{"n", 0}});  // never listened to: not kept
  hub.emit("realtime-threat", Json{{"n", 2}});
  EXPECT_TRUE(page->take().empty()) << "there is no page to run scripts in";

  hub.page_resume();
  // The reset clears listeners but must not clear the held events, which the next page has yet to
  // claim.
  hub.page_reset();  // the new view's page loads
  send(23, "plugin:event|listen", R"({"event":"realtime-threat"})");
  auto scripts = page->take();
  // One answer plus the two held threats, oldest first. The progress event stays held until its
  // own name is listened to.
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_TRUE(testing::read_answer(scripts[0]).has_value()) << "the answer comes first";
  EXPECT_EQ(testing::read_event(scripts[1])->payload_json, R"({"n":1})");
  EXPECT_EQ(testing::read_event(scripts[2])->payload_json, R"({"n":2})");

  send(24, "plugin:event|listen", R"({"event":"scan-progress"})");
  scripts = page->take();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(testing::read_event(scripts[1])->payload_json, R"({"scan_id":7,"files_scanned":2})")
      << "only the latest progress";

  // Once given, held events are gone; a second listener of the name gets only what comes next.
  send(25, "plugin:event|listen", R"({"event":"realtime-threat"})");
  EXPECT_EQ(page->take().size(), 1u);
  hub.emit("realtime-threat", Json{{"n", 3}});
  EXPECT_EQ(page->take().size(), 1u);  // one script, for both listeners of the page
}

TEST_F(RouterTest, AScanThatEndedWhileReleasedLeavesNoProgressBehind) {
  send(26, "plugin:event|listen", R"({"event":"scan-progress"})");
  answer();
  send(27, "plugin:event|listen", R"({"event":"scan-complete"})");
  answer();
  hub.page_release();
  hub.emit("scan-progress", Json{{"scan_id", 8}});
  hub.emit("scan-complete", Json{{"scan_id", 8}});
  // With id 8 above, kHeldEvents + 6 completions are emitted in all. The bound drops the oldest
  // six, id 8 and ids 0 to 4, so the first one replayed is id 5.
  for (std::size_t i = 0; i < EventHub::kHeldEvents + 5; ++i) {
    hub.emit("scan-complete", Json{{"scan_id", i}});
  }
  hub.page_resume();
  send(28, "plugin:event|listen", R"({"event":"scan-progress"})");
  EXPECT_EQ(page->take().size(), 1u) << "the scan has ended: its progress is no news";
  send(29, "plugin:event|listen", R"({"event":"scan-complete"})");
  const auto scripts = page->take();
  ASSERT_EQ(scripts.size(), EventHub::kHeldEvents + 1) << "the newest, up to the bound";
  EXPECT_EQ(testing::read_event(scripts[1])->payload_json, R"({"scan_id":5})");
}

TEST_F(RouterTest, AWindowStartedHiddenKeepsEveryEventForItsFirstPage) {
  // Unlike the release after a page had listened, no names are known yet, so nothing is filtered
  // out and both events wait.
  hub.page_release();  // started for the tray: no page yet
  hub.emit("quarantine-prompt", Json{{"n", 1}});
  hub.emit("ransomware-suspected", Json{{"n", 2}});
  hub.page_resume();
  send(30, "plugin:event|listen", R"({"event":"quarantine-prompt"})");
  const auto scripts = page->take();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(testing::read_event(scripts[1])->payload_json, R"({"n":1})");
  send(31, "plugin:event|listen", R"({"event":"ransomware-suspected"})");
  EXPECT_EQ(page->take().size(), 2u);
}

TEST(EventHubHolding, TheNextPageClaimsHeldEventsOnlyWithinItsWindow) {
  const auto page = std::make_shared<RecordingPage>();
  // With a window of 0 ms, the 5 ms sleep below is enough to pass it.
  EventHub hub{page, std::chrono::milliseconds(0)};
  hub.page_listen("realtime-threat");
  hub.page_listen("ransomware-suspected");
  hub.page_release();
  hub.emit("realtime-threat", Json{{"n", 1}});
  hub.page_resume();
  hub.emit("realtime-threat", Json{{"n", 2}});  // the new view loads: still held
  hub.emit("ransomware-suspected", Json{{"n", 3}});
  EXPECT_TRUE(page->take().empty());

  hub.page_listen("realtime-threat");
  // The hub is called directly, without a router, so no answer script is in the page and both
  // scripts are events.
  hub.replay_held("realtime-threat");
  const auto scripts = page->take();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(testing::read_event(scripts[0])->payload_json, R"({"n":1})");
  EXPECT_EQ(testing::read_event(scripts[1])->payload_json, R"({"n":2})");

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  hub.page_listen("ransomware-suspected");  // past the window: dropped, not stale news
  hub.replay_held("ransomware-suspected");
  EXPECT_TRUE(page->take().empty());
  // Just the old event was dropped: the listener itself stands, and a new event reaches the page
  // at once.
  hub.emit("ransomware-suspected", Json{{"n", 4}});
  EXPECT_EQ(page->take().size(), 1u);
}

TEST_F(RouterTest, EventNamesAreChecked) {
  // Once the JSON is decoded the name is bad name" with a space and a quote in it, and neither may
  // appear in an event name.
  send(17, "plugin:event|emit", R"({"event":"bad name\"","payload":null})");
  const auto a = answer();
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("invalid event name"), std::string::npos) << a.text;
  EXPECT_TRUE(is_valid_event_name("scan-progress"));
  EXPECT_TRUE(is_valid_event_name("a/b:c_d"));
  EXPECT_FALSE(is_valid_event_name(""));
  EXPECT_FALSE(is_valid_event_name("a b"));
}

}  // namespace
}  // namespace korvanel::shell
