/*
 * Exercises the message channel between page and program in both directions. Incoming JSON text
 * goes through parse_page_message, which yields either a filled message or nothing. Outgoing
 * answers and events are generated as scripts, which the test helpers parse back so that the
 * fields can be compared with what went in. The bridge script is checked as text and then run in
 * node, where its promise shows which answers it accepts. A last table fixes which addresses count
 * as the app's own.
 */
#include "shell/channel.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "shell_test_support.h"
#include "support/test_support.h"

namespace korvanel::shell {
namespace {

// Has 32 characters, the same length that new_channel_token is expected to return. The raw JSON
// texts below repeat it literally, so a change here must be made there too.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

TEST(Channel, ReadsTheMessagesOfTheBridge) {
  const auto m = parse_page_message(
      R"({"token":"0123456789abcdef0123456789abcdef","doc":"d-1","id":7,"cmd":"get_alerts",)"
      R"("args":{"limit":5}})",
      kToken);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->document, "d-1");
  EXPECT_EQ(m->id, 7u);
  EXPECT_EQ(m->cmd, "get_alerts");
  ASSERT_TRUE(m->args.is_object());
  ASSERT_EQ(m->args.members.size(), 1u);
  EXPECT_EQ(m->args.members[0].key, "limit");
  EXPECT_FALSE(m->bytes_payload);

  // With "args" left out the message still parses, and args reads as an empty object, so a command
  // handler can look up members without first testing for absence. "doc" is left out here as well
  // and does not cause a refusal.
  const auto bare = parse_page_message(
      R"({"token":"0123456789abcdef0123456789abcdef","id":1,"cmd":"x"})", kToken);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->args.is_object());
  EXPECT_TRUE(bare->args.members.empty());

  const auto bytes = parse_page_message(
      R"({"token":"0123456789abcdef0123456789abcdef","id":2,"cmd":"x","bytes":true})", kToken);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->bytes_payload);
}

TEST(Channel, DropsMessagesWithoutTheRunsTokenOrAnId) {
  // Each object below departs from an acceptable message in one respect. The second token differs
  // only in its last character, and the third is just the first half of the right one, so the
  // comparison has to cover the full length. Ids must be non-negative whole numbers: -1, 1.5 and
  // the string "1" are all refused. A "doc" may be absent, but one that is present must be a
  // string.
  for (const std::string_view text : {
           R"({"id":1,"cmd":"x"})",
           R"({"token":"0123456789abcdef0123456789abcdee","id":1,"cmd":"x"})",
           R"({"token":"0123456789abcdef","id":1,"cmd":"x"})",
           R"({"token":7,"id":1,"cmd":"x"})",
           R"({"token":"0123456789abcdef0123456789abcdef","id":-1,"cmd":"x"})",
           R"({"token":"0123456789abcdef0123456789abcdef","id":1.5,"cmd":"x"})",
           R"({"token":"0123456789abcdef0123456789abcdef","id":"1","cmd":"x"})",
           R"({"token":"0123456789abcdef0123456789abcdef","id":1})",
           R"({"token":"0123456789abcdef0123456789abcdef","id":1,"cmd":["x"]})",
           R"({"token":"0123456789abcdef0123456789abcdef","doc":5,"id":1,"cmd":"x"})",
           R"(["0123456789abcdef0123456789abcdef",1,"x"])",
           "not json",
           "",
       }) {
    EXPECT_FALSE(parse_page_message(text, kToken).has_value()) << text;
  }
  EXPECT_FALSE(parse_page_message(R"({"token":"","id":1,"cmd":"x"})", "").has_value());
}

TEST(Channel, AnswersAndEventsCarryTextOnlyAsJsonStrings) {
  // Combines what could end a string or a script early: a quote with a closing parenthesis, a
  // script end tag, a backslash, U+2028 as its three UTF-8 bytes, a newline and the control byte
  // 0x01. The final 0xff can never occur in valid UTF-8.
  const std::string hostile =
      "\"); window.__KORVANEL__.invoke('quit'); (\"</script>\\\xe2\x80\xa8\n\x01\xff";
  const std::string answer = answer_script(hostile, 42, false, hostile);
  // Non-ASCII and control characters have to arrive escaped, so only bytes 0x20 to 0x7e may
  // appear. The casts keep a high byte from showing up as a negative number in the failure
  // message.
  for (const char c : answer) {
    ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
        << "raw byte in script: " << static_cast<int>(static_cast<unsigned char>(c));
  }
  const auto read = testing::read_answer(answer);
  ASSERT_TRUE(read.has_value()) << answer;
  // The same string was passed as document and as text, so both must come back with the same
  // repair.
  EXPECT_EQ(read->document, read->text);
  EXPECT_EQ(read->id, 42u);
  EXPECT_FALSE(read->ok);
  // Everything survives except the invalid byte, which becomes U+FFFD.
  EXPECT_EQ(read->text, hostile.substr(0, hostile.size() - 1) + "\xef\xbf\xbd");

  const auto ok = testing::read_answer(answer_script("d", 1, true, R"({"theme":"dark"})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->text, R"({"theme":"dark"})");

  const auto event = testing::read_event(event_script("scan-progress", hostile));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->event, "scan-progress");
  // Events must carry their payload through the same escaping as answers, hence the comparison
  // with the text read from the answer above.
  EXPECT_EQ(event->payload_json, read->text);
}

TEST(Channel, BridgeHoldsTheTokenAsAString) {
  const std::string script = bridge_script(kToken);
  EXPECT_NE(script.find("var token = \"0123456789abcdef0123456789abcdef\";"), std::string::npos);
  // The search is case-sensitive: it demands that no upper-case TOKEN is left in the script, while
  // the lower-case variable name matched above is unaffected.
  EXPECT_EQ(script.find("TOKEN"), std::string::npos);
  EXPECT_NE(script.find("__KORVANEL__"), std::string::npos);
  const std::string a = new_channel_token();
  const std::string b = new_channel_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

// The bridge itself, run by node against a stand-in window: an answer for the same id from an
// earlier document (a reload restarts the ids) must not settle the new document's call.
TEST(Channel, BridgeTakesOnlyItsOwnDocumentsAnswers) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no node";
  korvanel::testing::TempDir dir;
  const std::string harness = R"JS(
const posted = [];
globalThis.window = {
  crypto: globalThis.crypto,
  webkit: { messageHandlers: { korvanel: { postMessage(text) { posted.push(JSON.parse(text)); } } } },
};
window.top = window;
globalThis.location = { protocol: "korvanel:", host: "localhost" };
)JS" + bridge_script(kToken) + R"JS(
const settled = [];
window.__KORVANEL__.invoke("get_settings").then((v) => settled.push(v), (e) => settled.push("error " + e));
const sent = posted[0];
(0, eval)(ANSWER_OTHER);
(0, eval)(ANSWER_OWN);
setTimeout(() => console.log(JSON.stringify({ doc: typeof sent.doc, settled })), 0);
)JS";
  std::string script = harness;
  // Replaces the first occurrence of a name in the script. A name that is not found makes find
  // return npos, and replace then throws std::out_of_range, so a misspelt name cannot pass
  // unnoticed.
  const auto put = [&script](std::string_view name, const std::string& expression) {
    script.replace(script.find(name), name.size(), expression);
  };
  // The document's name is random: each answer is made for a stand-in name that the harness
  // swaps for the one the bridge posted, or for a different one.
  put("ANSWER_OTHER", js_string(answer_script("DOC", 1, true, "1")) +
                          ".replace('\"DOC\"', JSON.stringify(sent.doc + 'x'))");
  // Both answers use id 1, the id of the first call, and differ in document name and value: the
  // foreign one carries 1, this one carries 2. The swap happens in JavaScript, since the name
  // exists only once the bridge has posted its message.
  put("ANSWER_OWN", js_string(answer_script("DOC", 1, true, "2")) +
                        ".replace('\"DOC\"', JSON.stringify(sent.doc))");
  korvanel::testing::write_text(dir / "bridge.js", script);
  const std::string command = "node " + (dir / "bridge.js").native() + " > " +
                              (dir / "out.txt").native() + " 2>&1";
  // Standard error is joined into out.txt, so when node exits with an error its message appears in
  // the failure text.
  ASSERT_EQ(std::system(command.c_str()), 0) << korvanel::testing::read_text(dir / "out.txt");
  // The timer callback runs after the pending promise reactions, so settled is complete when
  // printed. It holds the number 2 alone: the foreign answer evaluated first neither settled the
  // call nor used up its id.
  EXPECT_EQ(korvanel::testing::read_text(dir / "out.txt"), "{\"doc\":\"string\",\"settled\":[2]}\n");
}

TEST(Channel, AppOrigin) {
  // The host must match as a whole, so "localhost.evil" fails although it begins with the right
  // name, and an added port fails too. The path, the fragment and even the slash after the host
  // are free.
  const std::pair<std::string_view, bool> cases[] = {
      {"korvanel://localhost/index.html", true},
      {"korvanel://localhost/", true},
      {"korvanel://localhost", true},
      {"korvanel://localhost/#/scan", true},
      {"korvanel://localhost.evil/index.html", false},
      {"korvanel://localhost:80/index.html", false},
      {"korvanel://other/index.html", false},
      {"https://localhost/index.html", false},
      {"file:///index.html", false},
      {"about:blank", false},
  };
  for (const auto& [uri, app] : cases) EXPECT_EQ(is_app_uri(uri), app) << uri;
}

}  // namespace
}  // namespace korvanel::shell
