/*
 * Builds the scripts the shell runs in the page and checks the messages the page sends back. The
 * same token must go into bridge_script and into parse_page_message, or the page's calls are
 * dropped. A call posted by the bridge becomes a PageMessage, and its document and id must be
 * handed back to answer_script so that the bridge finds the waiting promise. The functions keep no
 * state between calls; pending calls and listeners live in the page's own script.
 */
#include "shell/channel.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "shell/app_config.h"
#include "util/error.h"

namespace korvanel::shell {
namespace {

// Returns a pointer into `object`, valid only while that value is neither changed nor destroyed,
// or nullptr when the key is missing. For {"id":1,"id":2} the scan runs to the end and yields the
// 2.
const json::Value* member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key == key) found = &m.value;  // the last one wins, as in the page's JSON.parse
  }
  return found;
}

// The bridge, with TOKEN replaced. Kept as plain ES5-style code so it runs before anything else
// and depends on nothing the page could have changed.
constexpr std::string_view kBridgeTemplate = R"JS((function () {
  "use strict";
  if (window.top !== window || window.__KORVANEL__) return;
  if (location.protocol !== "korvanel:" || location.host !== "localhost") return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.korvanel;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var token = TOKEN;
  var documentId = (function () {
    var words = new Uint32Array(4);
    window.crypto.getRandomValues(words);
    return Array.prototype.map.call(words, function (w) { return w.toString(16); }).join("-");
  })();
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var message = { token: token, doc: documentId, id: id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        message.bytes = true;
      } else {
        message.args = args === undefined || args === null ? {} : args;
      }
      var text;
      try {
        text = JSON.stringify(message);
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      post(text);
    });
  }
  function answer(doc, id, ok, text) {
    if (doc !== documentId) return;
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) {
      call.reject(text);
      return;
    }
    var value;
    try {
      value = JSON.parse(text);
    } catch (error) {
      call.reject(String(error));
      return;
    }
    call.resolve(value);
  }
  function deliver(event, payloadText) {
    var forEvent = listeners.get(event);
    if (!forEvent) return;
    var payload = JSON.parse(payloadText);
    Array.from(forEvent.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }
  function listen(event, handler) {
    return invoke("plugin:event|listen", { event: String(event) }).then(function (id) {
      var forEvent = listeners.get(event);
      if (!forEvent) {
        forEvent = new Map();
        listeners.set(event, forEvent);
      }
      forEvent.set(id, handler);
      return function unlisten() {
        var current = listeners.get(event);
        if (!current || !current.delete(id)) return;
        if (current.size === 0) listeners.delete(event);
        invoke("plugin:event|unlisten", { event: String(event), eventId: id }).catch(function () {});
      };
    });
  }
  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
  }
  Object.defineProperty(window, "__KORVANEL__", {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, _answer: answer, _event: deliver }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";

}  // namespace

std::string new_channel_token() {
  std::array<unsigned char, 16> bytes{};
  // RAND_bytes reports success only with 1; after any other result the buffer is no secret, so no
  // token is made from it.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw Error("the random source failed");
  }
  std::string token;
  // Each byte is zero-padded to two digits (0x0a becomes "0a"), which keeps the length at 32.
  for (const unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

std::optional<PageMessage> parse_page_message(std::string_view text, std::string_view token) {
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const json::Error&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  const json::Value* sent_token = member(value, "token");
  // The sizes are compared first because CRYPTO_memcmp reads token.size() bytes from both buffers
  // and would run past the end of a shorter one. An empty `token` matches nothing, so without a
  // secret no message is accepted.
  if (sent_token == nullptr || !sent_token->is_string() || token.empty() ||
      sent_token->string.size() != token.size() ||
      CRYPTO_memcmp(sent_token->string.data(), token.data(), token.size()) != 0) {
    return std::nullopt;
  }
  const json::Value* id = member(value, "id");
  const json::Value* cmd = member(value, "cmd");
  if (id == nullptr || id->kind != json::Value::Kind::UInt) return std::nullopt;
  if (cmd == nullptr || !cmd->is_string()) return std::nullopt;
  PageMessage message;
  // A missing doc leaves the name empty, while a doc that is not a string drops the message. The
  // bridge's own name is never empty, so an answer to the empty name settles no call.
  if (const json::Value* doc = member(value, "doc"); doc != nullptr) {
    if (!doc->is_string()) return std::nullopt;
    message.document = doc->string;
  }
  message.id = id->uint;
  message.cmd = cmd->string;
  if (const json::Value* bytes = member(value, "bytes");
      bytes != nullptr && bytes->kind == json::Value::Kind::Bool && bytes->boolean) {
    message.bytes_payload = true;
  }
  // The bridge leaves args out when it sets bytes, so such a message gets the empty object here.
  // Args that were sent are copied whatever their kind.
  if (const json::Value* args = member(value, "args"); args != nullptr) {
    message.args = *args;
  } else {
    message.args.kind = json::Value::Kind::Object;
  }
  return message;
}

std::string js_string(std::string_view text) {
  // `true` escapes every non-ASCII character, and `replace` substitutes invalid UTF-8 where the
  // default handler would throw.
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string answer_script(std::string_view document, std::uint64_t id, bool ok,
                          std::string_view text) {
  // Doubled braces are fmt's escape for single ones. Document "a-b", id 7, ok and text "null" give
  // k._answer("a-b",7,true,"null"); the bridge parses the last string itself. In a page without
  // the bridge k is undefined and nothing happens.
  return fmt::format("(function(k){{if(k)k._answer({},{},{},{});}})(window.__KORVANEL__);",
                     js_string(document), id, ok ? "true" : "false", js_string(text));
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  return fmt::format("(function(k){{if(k)k._event({},{});}})(window.__KORVANEL__);",
                     js_string(event), js_string(payload_json));
}

std::string bridge_script(std::string_view token) {
  std::string script(kBridgeTemplate);
  // The first match is the placeholder in `var token = TOKEN;`, and 5 is its length; the same word
  // placed earlier in the template would be replaced instead. js_string brings the quotes.
  const auto at = script.find("TOKEN");
  script.replace(at, 5, js_string(token));
  return script;
}

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace korvanel::shell
