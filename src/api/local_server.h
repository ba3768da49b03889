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
// refused request is answered without reading its body and its connection is closed.
//
// The server is Boost.Beast over Boost.Asio: a small pool of threads, each running an event loop
// of its own on which its connections' requests run too, so an idle or slow connection costs a
// socket and a timer, never a thread. The head of a request is bounded (16 KiB) and checked byte by
// byte before Beast parses it; a request's head and body must arrive within a time limit however
// they trickle; framing that two readers could take differently (Content-Length beside
// Transfer-Encoding, repeated or malformed lengths, codings other than chunked, folded lines) is
// refused with 400, and every refusal ends its connection after the answer has been sent. No peer
// can take the descriptors the rest of the program needs: every socket, from its accept on, counts
// against a limit sized from the descriptor limit in force; a connection reads its next request
// only once its answer is sent, the kernel keeps little of an answer the client does not read, and
// a client that does not take its answer within a time limit is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
// The program's own version, as `--version` and the about page give it: the health probe's.
inline constexpr std::string_view LOCAL_API_VERSION = KORVANEL_VERSION;
inline constexpr std::string_view kTokenFileName = "local-api-token.txt";
inline constexpr std::size_t kTokenLength = 32;
inline constexpr std::size_t kMinTokenLength = 16;
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;

// A token that is set at most once, then only read. The program's is LOCAL_API_TOKEN
// (process_token()); tests hand start() one of their own.
class TokenCell {
 public:
  // Nothing while unset.
  std::optional<std::string> get() const;
  // Sets the token unless it is set already; answers whether this call set it.
  bool set(std::string token);

 private:
  std::mutex mutex_;
  std::atomic<bool> set_{false};
  std::string token_;  // written once under mutex_ before set_, then only read
};

// LOCAL_API_TOKEN, the token the pairing command hands out.
TokenCell& process_token();
// process_token().get() and .set().
std::optional<std::string> local_api_token();
bool set_local_api_token(std::string token);

// A new token: kTokenLength characters drawn uniformly from A-Z, a-z, 0-9 with the operating
// system's cryptographic generator. Throws Error when the generator fails.
std::string generate_token();

// The token kept in `file`: reused when the file is a plain file readable by its owner only
// (mode 0600 or stricter) whose text, trimmed, is at least kMinTokenLength ASCII letters and
// digits; otherwise (no file at all included) a new token replaces the file atomically, created
// 0600. Throws Error with the OS text when the file cannot be written, or ("reading
// local-api-token.txt: <OS text>") when it is there but cannot be looked at or read: nothing is
// written then, so a paired extension keeps its token.
std::string load_or_create_token(const std::filesystem::path& file);

// Whether an Authorization value is exactly "Bearer " followed by `token`, with the token bytes
// compared in constant time.
bool authorization_matches(std::string_view value, std::string_view token) noexcept;

// Whether a Host value names the API on `port`: "127.0.0.1:<port>", "[::1]:<port>" or, with
// `localhost` (the server holds every address the name gives), "localhost:<port>".
bool host_allowed(std::string_view host, int port, bool localhost = true) noexcept;

// How many sockets the server may hold at once under a soft limit of `descriptors`: all but the
// descriptors the rest of the program may want (the scan's files and walks, the watchers, the
// stores, the web view), and never more than a quarter of a small limit, at least 8 and at most
// `max_connections`.
std::size_t connection_budget(std::size_t descriptors, std::size_t max_connections) noexcept;

// The end of a request head in `bytes` (the offset just past its blank line), looked for from
// `from` on so that a head arriving in pieces is searched once; npos while it is incomplete.
std::size_t find_head_end(std::string_view bytes, std::size_t from) noexcept;

// What the byte check of a whole request head (up to and including its blank line) keeps.
struct RawHead {
  // The first Authorization value as sent: the blanks after the colon dropped, trailing ones
  // kept, since the HTTP parser would trim them and "Bearer <token> " must not match. Empty when
  // there is none. Points into the head.
  std::string_view authorization;
};
// Checks a request head byte by byte: every line ends in CR LF (no lone CR or LF), no line but
// the last is empty, no field line starts with a blank (folded or indented lines), and neither the
// request line nor any field holds a control byte other than a tab (so no NUL can cut a value
// short for one reader and not for another). Nothing when the head fails.
std::optional<RawHead> check_head(std::string_view head) noexcept;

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

// {"error":"<message>"}: a URL check that could not be made (the list could not be read).
std::string check_failed_body(std::string_view message);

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
  std::size_t workers = 4;  // threads, each running an event loop and its requests
  // Sockets held at once, those being accepted included (further capped by connection_budget from
  // the descriptor limit in force when the server is made, so a flood leaves the rest of the
  // program the descriptors it needs); past it the connection that has gone longest without an answer is
  // closed to make room, and no further socket is accepted until one has closed.
  std::size_t max_connections = 16384;
  std::chrono::milliseconds idle_timeout{5000};      // a connection's wait for its next request
  std::chrono::milliseconds request_timeout{10000};  // a request's head and body, from its start
  // An answer's wait for the client to take it; a client that reads nothing is dropped then.
  std::chrono::milliseconds answer_timeout{2000};
  std::chrono::milliseconds linger{1000};  // after a refusal, unread bytes are drained this long
  std::size_t max_body = kMaxBodyBytes;
  std::size_t max_head = kMaxHeadBytes;
  // Reported blocks become alerts, kept in alerts.db: this many at once, then one more per
  // interval (about 2,400 a day at most); a report past that is answered 429
  // {"ok":false,"error":"too_many_reports"} and not stored.
  std::size_t report_burst = 20;
  std::chrono::milliseconds report_interval{36'000};
  // The clock of that bucket; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class LocalServer {
 public:
  LocalServer(std::shared_ptr<AppHandle> app, LocalServerConfig config);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Binds `host`:`port` (an IPv4 or IPv6 literal; port 0: any free port) without SO_REUSEPORT, so
  // no other socket can share the port; each call adds an address the server listens on. Throws
  // Error with the OS text.
  void bind(std::string_view host, int port);
  // bind(), but false when this system has no such address (no IPv6 loopback, say).
  bool bind_if_present(std::string_view host, int port);
  // Refuses Host: localhost, for a server that could not take every address the name gives.
  // Call before serve().
  void refuse_localhost();
  // The bound port.
  int port() const;
  // Serves until stop(); call after bind, on the thread that owns the server.
  void serve();
  // Ends serve(); safe from any thread.
  void stop();
  // Closes every listening socket and ends serve(), so another server can take the addresses at
  // once; a serve() not yet begun returns at its start. Safe from any thread; waits a bounded time
  // for the serving thread to close them.
  void release_addresses();
  // Whether serve() is accepting connections.
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the user is told of the local API: whether it listens, the base URL, and what went wrong
// (naming the address), as the web protection status carries it.
struct ApiState {
  bool listening = false;
  std::string url;
  std::optional<std::string> problem;  // "failed to bind <address>: …", "token init failed: …"
  // The address is held by a copy of this program that is still closing: start() takes it as
  // soon as that copy lets go.
  bool previous_copy_closing = false;
};
class ApiStateCell {
 public:
  ApiState get() const;
  void set(ApiState state);

 private:
  mutable std::mutex mutex_;
  ApiState state_;  // guarded by mutex_
};
// The program's, set by start().
ApiStateCell& process_api_state();
// {"listening", "url", "problem" (text or null), "previous_copy_closing"}.
Json api_state_json(const ApiState& state);

// "127.0.0.1:21420", "[::1]:21420".
std::string address_text(std::string_view host, int port);
// The addresses `localhost` names here, as the system resolves it, 127.0.0.1 first and always.
std::vector<std::string> localhost_addresses();

// The setup step: token, bind to 127.0.0.1:`port` (LOCAL_API_PORT for the program; 0, any free
// port, in tests), server thread (started through `spawn`, a detached thread when empty). Never
// fails; writes "[korvanel] local server: token init failed: ", "[korvanel] local server: failed
// to bind 127.0.0.1:21420: " or "[korvanel] local server: listening on http://127.0.0.1:21420"
// through `report` (standard error when empty). The token is kept in `token` (LOCAL_API_TOKEN for
// the program); does nothing when it is already set. [::1], where the system has it, and every
// other address that localhost names are bound too, on the same port ("failed to bind
// [::1]:21420: …" when one is held elsewhere, and Host: localhost is then refused;
// `localhost_names` gives them). The outcome is kept in `state`.
// 127.0.0.1:`port` in use is tried again on the server's thread for up to `patience` (a copy
// that was closing as this one started still holds it for a moment, and the state says so
// meanwhile: "[korvanel] local server: 127.0.0.1:21420 is in use; trying again for up to 20 s"),
// and only then reported as failed; a zero patience tries once.
// Answers the server once it listens or waits for its address (its thread runs until the
// server's stop()), else nothing.
inline constexpr std::chrono::milliseconds kBindPatience = std::chrono::seconds(20);
std::shared_ptr<LocalServer> start(
    std::shared_ptr<AppHandle> app,
    const std::function<void(std::string name, std::function<void()> body)>& spawn = {},
    const std::function<void(std::string_view line)>& report = {}, int port = LOCAL_API_PORT,
    TokenCell& token = process_token(), ApiStateCell& state = process_api_state(),
    const std::function<std::vector<std::string>()>& localhost_names = localhost_addresses,
    std::chrono::milliseconds patience = std::chrono::milliseconds(0));

// Lets go of the addresses of the server the program's start() made (the one with the process's
// own token), ending its thread and any wait for its address, so that the next copy, started
// as this one ends, can listen at once. Waits a bounded time for the server's thread. Safe to
// call when none was started, and more than once.
void stop_serving();

}  // namespace korvanel::api::local_server
