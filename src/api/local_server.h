// The local HTTP API for the browser extension: a health probe, URL checks against the blocklist
// and reports of blocks the extension performed (recorded as alerts), on 127.0.0.1 port 21420.
//
// start() prepares the bearer token (LOCAL_API_TOKEN, kept in local-api-token.txt, mode 0600),
// binds the server and starts its thread; a failure is one standard-error line and leaves the
// program running without the API. LocalServer is the server itself, built by tests on an
// ephemeral port with their own token, list and alert sink.
//
// Requests are judged on the raw request target (no decoding). Before anything else a request must
// name the API itself in its Host header (127.0.0.1:<port> or localhost:<port>), so a web page
// that points its own name at 127.0.0.1 cannot reach it. A token is compared in constant time; a
// refused request is answered without reading its body and its connection is closed. Bodies are
// capped and every request must arrive within a time limit; the number of connections being served
// or waiting is bounded, and further ones are closed at once, so idle sockets cannot stop the API.
// Connections are served by a small pool of threads; every request handler is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_handle.h"
#include "util/json.h"

namespace korvanel::api::local_server {

inline constexpr std::string_view LOCAL_API_HOST = "127.0.0.1";
inline constexpr int LOCAL_API_PORT = 21420;
inline constexpr std::string_view LOCAL_API_ADDR = "127.0.0.1:21420";
inline constexpr std::string_view LOCAL_API_VERSION = "0.1.0";
inline constexpr std::string_view kTokenFileName = "local-api-token.txt";
inline constexpr std::size_t kTokenLength = 32;
inline constexpr std::size_t kMinTokenLength = 16;
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// LOCAL_API_TOKEN: set at most once per process, then only read. Nothing while unset.
std::optional<std::string> local_api_token();
// Sets LOCAL_API_TOKEN unless it is set already; answers whether this call set it.
bool set_local_api_token(std::string token);

// A new token: kTokenLength characters drawn uniformly from A-Z, a-z, 0-9 with the operating
// system's cryptographic generator. Throws Error when the generator fails.
std::string generate_token();

// The token kept in `file`: reused when the file is a plain file readable by its owner only
// (mode 0600 or stricter) whose text, trimmed, is at least kMinTokenLength ASCII letters and
// digits; otherwise a new token replaces the file atomically, created 0600. Throws Error with the
// OS text when the file cannot be written.
std::string load_or_create_token(const std::filesystem::path& file);

// Whether an Authorization value is exactly "Bearer " followed by `token`, with the token bytes
// compared in constant time.
bool authorization_matches(std::string_view value, std::string_view token) noexcept;

// Whether a Host value names the API on `port`: "127.0.0.1:<port>" or "localhost:<port>".
bool host_allowed(std::string_view host, int port) noexcept;

// The four CORS headers for an Origin value (empty when absent), in order.
std::vector<std::pair<std::string, std::string>> cors_headers(std::string_view origin);

// The bodies, read strictly: one JSON value (an object read by key, or an array in field order).
// Throw json::Error whose what() carries the position.
struct ReportBlockReq {
  std::string url;
  std::string source;  // empty when missing
};
std::string read_check_url_req(std::string_view body);
ReportBlockReq read_report_block_req(std::string_view body);

// {"error":"bad_json: <message>"}, always valid JSON.
std::string bad_json_body(std::string_view message);

// A block the extension reported, as it is recorded.
struct BlockReport {
  std::string message;  // "<url> (source: <source>)"
  Json metadata;        // {"url", "source", "reason": "urlhaus"}
};
BlockReport block_report(const ReportBlockReq& request);

struct LocalServerConfig {
  std::string token;
  // The URL check; network::is_blocked when empty.
  std::function<bool(std::string_view url)> is_blocked;
  // Records a reported block; alerts::record_alert on the handle when empty.
  std::function<void(const BlockReport& report)> record_block;
  // One standard-error line (without its line break); standard error when empty.
  std::function<void(std::string_view line)> report;
  std::size_t workers = 4;       // connections served at once
  std::size_t max_waiting = 64;  // accepted connections waiting for a worker (the oldest goes)
  std::chrono::milliseconds idle_timeout{5000};      // a connection's wait for its next request
  std::chrono::milliseconds request_timeout{10000};  // a request's head and body, from its start
  std::size_t max_body = kMaxBodyBytes;
};

class LocalServer {
 public:
  LocalServer(std::shared_ptr<AppHandle> app, LocalServerConfig config);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Binds `host`:`port` (port 0: any free port) without SO_REUSEPORT, so no other socket can share
  // the port. Throws Error with the OS text.
  void bind(std::string_view host, int port);
  // The bound port.
  int port() const;
  // Serves until stop(); call after bind, on the thread that owns the server.
  void serve();
  // Ends serve(); safe from any thread.
  void stop();
  // Whether serve() is accepting connections.
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The setup step: token, bind to 127.0.0.1:`port` (LOCAL_API_PORT for the program; 0, any free
// port, in tests), server thread (started through `spawn`, a detached thread when empty). Never
// fails; writes "[korvanel] local server: token init failed: ", "[korvanel] local server: failed
// to bind 127.0.0.1:21420: " or "[korvanel] local server: listening on http://127.0.0.1:21420"
// through `report` (standard error when empty). Does nothing when the token is already set.
void start(std::shared_ptr<AppHandle> app,
           const std::function<void(std::string name, std::function<void()> body)>& spawn = {},
           const std::function<void(std::string_view line)>& report = {},
           int port = LOCAL_API_PORT);

}  // namespace korvanel::api::local_server
