// The wire format of the command channel between the page and the shell.
//
// The page posts one JSON text per call, {token, doc, id, cmd, args}, through the main view's script
// message handler; the token is a secret of this run that only the bridge script in the main
// frame holds, so a message from any other frame is dropped. Answers and events go back as small
// scripts whose only variable parts are a number, a boolean and JSON-encoded strings: nothing the
// back end or the page produced is ever spliced into a script as text. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_reader.h"

namespace korvanel::shell {

struct PageMessage {
  // The sending document's own random name: ids restart with every document, so an answer is
  // taken only by the document that asked (a reloaded page drops its predecessor's answers).
  std::string document;
  std::uint64_t id = 0;
  std::string cmd;
  json::Value args;            // the argument object; an empty object when the page sent none
  bool bytes_payload = false;  // the page passed raw bytes instead of an argument object
};

// A fresh secret for one run: 32 lower-case hexadecimal characters from the OS's random source.
std::string new_channel_token();

// The page's message, or none when it is not a well-formed message carrying `token` (compared in
// constant time).
std::optional<PageMessage> parse_page_message(std::string_view text, std::string_view token);

// `text` as a JSON string literal (ASCII only, invalid UTF-8 replaced), safe inside a script.
std::string js_string(std::string_view text);

// Settles call `id` of document `document`: resolved with the JSON text `text`, or rejected with
// the error text `text`. Any other document ignores it.
std::string answer_script(std::string_view document, std::uint64_t id, bool ok,
                          std::string_view text);

// Delivers event `event` with the JSON text `payload_json` to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

// The bridge the main frame gets before any page script runs: window.__KORVANEL__ with invoke,
// listen and emit.
std::string bridge_script(std::string_view token);

// Whether `uri` is a page of the app origin (korvanel://localhost, any path).
bool is_app_uri(std::string_view uri);

}  // namespace korvanel::shell
