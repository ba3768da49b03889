#include "api/local_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "network/blocklist.h"
#include "paths.h"
#include "platform/file_io.h"
#include "platform/file_open.h"
#include "records/alerts.h"
#include "util/error.h"
#include "util/json_reader.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/thread.h"

namespace korvanel::api::local_server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kMaxTokenFileBytes = 4096;

constexpr std::string_view kUnauthorized = R"({"error":"unauthorized"})";
constexpr std::string_view kForbidden = R"({"error":"forbidden"})";
constexpr std::string_view kBadBody = R"({"error":"bad_body"})";
constexpr std::string_view kNotFound = R"({"error":"not_found"})";
constexpr std::string_view kHealth = R"({"status":"ok","version":"0.1.0"})";
constexpr std::string_view kNotBlocked = R"({"blocked":false})";
constexpr std::string_view kBlocked = R"({"blocked":true,"reason":"urlhaus"})";
constexpr std::string_view kRecorded = R"({"ok":true})";

std::mutex g_token_mutex;
std::atomic<bool> g_token_set{false};
std::string g_token;  // written once under g_token_mutex before g_token_set, then only read

void write_line(const std::function<void(std::string_view)>& report, std::string_view line) {
  if (report) {
    report(line);
    return;
  }
  const std::string text = std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

bool is_token_text(std::string_view text) {
  if (text.size() < kMinTokenLength) return false;
  for (const char c : text) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The token of an existing file that nobody else could have read; nothing otherwise.
std::optional<std::string> reusable_token(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (ec || status.type() != fs::file_type::regular) return std::nullopt;
  const auto others = fs::perms::group_all | fs::perms::others_all;
  if ((status.permissions() & others) != fs::perms::none) return std::nullopt;
  try {
    platform::ReadFile reader = platform::open_regular_file(file);
    std::string bytes(kMaxTokenFileBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const std::size_t n = reader.read(bytes.data() + filled, bytes.size() - filled);
      if (n == 0) break;
      filled += n;
    }
    if (filled > kMaxTokenFileBytes) return std::nullopt;
    bytes.resize(filled);
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    const std::string_view token = text::trim(bytes);
    if (!is_token_text(token)) return std::nullopt;
    return std::string(token);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- the connection layer -------------------------------------------------------------------

// Per worker thread: set by the queue or a handler, read by the connection loop around it.
thread_local bool t_reject = false;             // the queue was full: close without serving
thread_local bool t_close = false;              // the answer ends the connection
thread_local Clock::time_point t_accepted_at;   // when the connection was accepted
class SocketStream;
thread_local SocketStream* t_stream = nullptr;  // the connection being served

// One accepted connection, read through a small buffer. Every read waits at most until the
// current request's deadline, so a client that sends its request slowly is cut off.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int fd, std::chrono::milliseconds write_timeout)
      : fd_(fd), write_timeout_(write_timeout) {}

  // Whether a new request starts before `until`.
  bool wait_for_request(Clock::time_point until) {
    if (begin_ < end_) return true;
    return wait(POLLIN, until) > 0;
  }
  void start_request(Clock::time_point deadline) {
    deadline_ = deadline;
    timed_out_ = false;
  }
  bool timed_out() const { return timed_out_; }

  bool is_readable() const override { return begin_ < end_ || wait(POLLIN, deadline_) > 0; }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, std::size_t size) override {
    if (begin_ == end_) {
      const int ready = wait(POLLIN, deadline_);
      if (ready == 0) timed_out_ = true;
      if (ready <= 0) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    const Clock::time_point until = Clock::now() + write_timeout_;
    std::size_t sent = 0;
    while (sent < size) {
      if (wait(POLLOUT, until) <= 0) return -1;
      const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return -1;
      }
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // poll() for `events` until `until`: >0 ready, 0 timed out, <0 error.
  int wait(short events, Clock::time_point until) const {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd_, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & events) == 0) {
        return -1;
      }
      return ready;
    }
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ip.clear();
    port = -1;
    if (get(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return;
    if (storage.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      ip = text;
      port = ntohs(in->sin_port);
    }
  }

  int fd_;
  std::chrono::milliseconds write_timeout_;
  Clock::time_point deadline_ = Clock::now();
  bool timed_out_ = false;
  char buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The server's queue of accepted connections: a fixed pool of workers and a bounded wait list.
// A connection pushed out of the list is closed at once (on the accepting thread, through the
// server's own connection handler with t_reject set).
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t workers, std::size_t max_waiting) : max_waiting_(max_waiting) {
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }
  ~BoundedPool() override = default;

  // When the wait list is full, the connection that has waited longest (most likely one that
  // never sends anything) makes room for the new one, so a flood of idle sockets cannot keep a
  // real client out for longer than the idle time-out.
  void enqueue(std::function<void()> fn) override {
    std::function<void()> dropped;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.size() >= max_waiting_ && !jobs_.empty()) {
        dropped = std::move(jobs_.front().fn);
        jobs_.pop_front();
      }
      jobs_.push_back({std::move(fn), Clock::now()});
    }
    cond_.notify_one();
    if (dropped) {
      t_reject = true;
      dropped();
      t_reject = false;
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cond_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  struct Job {
    std::function<void()> fn;
    Clock::time_point accepted_at;
  };

  void work() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      t_accepted_at = job.accepted_at;
      job.fn();
    }
  }

  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Job> jobs_;    // guarded by mutex_
  bool stopping_ = false;   // guarded by mutex_
  std::vector<std::thread> threads_;
};

// httplib's server with the connection loop replaced: bounded waits and request deadlines.
class ApiServer final : public httplib::Server {
 public:
  explicit ApiServer(const LocalServerConfig& config) : config_(config) {}

  // httplib listens with a backlog of 5; a burst of connections beyond it would leave new clients
  // waiting for their connection attempt to be retried, seconds later. Listening again on a
  // listening socket only changes the backlog.
  void widen_backlog() { ::listen(svr_sock_, kBacklog); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (!t_reject) serve_connection(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  void serve_connection(int sock) {
    const int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    SocketStream stream(sock, std::chrono::milliseconds(5000));
    t_stream = &stream;
    // The first request's wait counts from the accept, so connections that sat in the queue
    // without sending anything are dropped quickly.
    Clock::time_point idle_until = t_accepted_at + config_.idle_timeout;
    for (int served = 0; served < kMaxRequestsPerConnection && is_running(); ++served) {
      if (!stream.wait_for_request(idle_until)) break;
      stream.start_request(Clock::now() + config_.request_timeout);
      t_close = false;
      bool closed = false;
      const bool ok =
          process_request(stream, served + 1 == kMaxRequestsPerConnection, closed, nullptr);
      if (!ok || closed || t_close || stream.timed_out()) break;
      idle_until = Clock::now() + config_.idle_timeout;
    }
    t_stream = nullptr;
  }

  static constexpr int kMaxRequestsPerConnection = 10000;
  static constexpr int kBacklog = 128;
  const LocalServerConfig& config_;
};

bool has_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

}  // namespace

// ---- token and pure pieces ------------------------------------------------------------------

std::optional<std::string> local_api_token() {
  if (!g_token_set.load(std::memory_order_acquire)) return std::nullopt;
  return g_token;
}

bool set_local_api_token(std::string token) {
  std::lock_guard lock(g_token_mutex);
  if (g_token_set.load(std::memory_order_relaxed)) return false;
  g_token = std::move(token);
  g_token_set.store(true, std::memory_order_release);
  return true;
}

std::string generate_token() {
  std::string token;
  token.reserve(kTokenLength);
  unsigned char bytes[64];
  while (token.size() < kTokenLength) {
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("secure random generator failed");
    for (const unsigned char b : bytes) {
      // 248 = 4 * 62: dropping the rest keeps every character equally likely.
      if (b < 248 && token.size() < kTokenLength) token.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return token;
}

std::string load_or_create_token(const fs::path& file) {
  if (auto token = reusable_token(file)) return *token;
  std::string token = generate_token();
  file_io::replace_file(file, token, file_io::temp_path_for(file), 0600);
  return token;
}

bool authorization_matches(std::string_view value, std::string_view token) noexcept {
  if (token.empty() || value.size() != token.size() + kBearer.size()) return false;
  if (!value.starts_with(kBearer)) return false;
  return CRYPTO_memcmp(value.data() + kBearer.size(), token.data(), token.size()) == 0;
}

bool host_allowed(std::string_view host, int port) noexcept {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  const std::string_view port_text = host.substr(colon + 1);
  if (port_text != std::to_string(port)) return false;
  return name == LOCAL_API_HOST || text::ascii_iequals(name, "localhost");
}

std::vector<std::pair<std::string, std::string>> cors_headers(std::string_view origin) {
  const bool extension =
      origin.starts_with("chrome-extension://") || origin.starts_with("moz-extension://");
  return {
      {"Access-Control-Allow-Origin", extension ? std::string(origin) : std::string("*")},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
      {"Access-Control-Max-Age", "600"},
  };
}

std::string read_check_url_req(std::string_view body) {
  static constexpr std::string_view kFields[] = {"url"};
  static constexpr std::size_t kRequired[] = {0};
  const json::Value value = json::parse(body);
  json::RecordReader record(value, "struct CheckUrlReq", kFields);
  std::string url;
  record.read([&](std::size_t, const json::Value& v) { url = json::read_string(v); });
  record.require(kRequired);
  return url;
}

ReportBlockReq read_report_block_req(std::string_view body) {
  static constexpr std::string_view kFields[] = {"url", "source"};
  static constexpr std::size_t kRequired[] = {0};
  const json::Value value = json::parse(body);
  json::RecordReader record(value, "struct ReportBlockReq", kFields);
  ReportBlockReq request;
  record.read([&](std::size_t field, const json::Value& v) {
    (field == 0 ? request.url : request.source) = json::read_string(v);
  });
  record.require(kRequired);
  return request;
}

std::string bad_json_body(std::string_view message) {
  Json body = Json::object();
  body["error"] = fmt::format("bad_json: {}", message);
  return json::dump_compact(body);
}

BlockReport block_report(const ReportBlockReq& request) {
  const std::string source = request.source.empty() ? "browser-extension" : request.source;
  BlockReport report;
  report.message = fmt::format("{} (source: {})", request.url, source);
  report.metadata = Json::object();
  report.metadata["url"] = request.url;
  report.metadata["source"] = source;
  report.metadata["reason"] = "urlhaus";
  return report;
}

// ---- the server -----------------------------------------------------------------------------

struct LocalServer::Impl {
  Impl(std::shared_ptr<AppHandle> app_in, LocalServerConfig config_in)
      : app(std::move(app_in)), config(std::move(config_in)), server(config) {}

  void answer(httplib::Response& res, int status, std::string_view body,
              const std::string& origin) const {
    res.status = status;
    if (status != 204) res.set_content(std::string(body), "application/json");
    for (const auto& [name, value] : cors_headers(origin)) res.set_header(name, value);
  }

  // Host, preflight and token, before anything is routed or read. False when answered here.
  bool admit(const httplib::Request& req, httplib::Response& res) const {
    const std::string origin = req.get_header_value("Origin");
    if (req.get_header_value_count("Host") != 1 ||
        !host_allowed(req.get_header_value("Host"), bound_port)) {
      answer(res, 403, kForbidden, origin);
      t_close = true;
      return false;
    }
    if (req.method == "OPTIONS") {
      answer(res, 204, {}, origin);
      if (has_body(req)) t_close = true;
      return false;
    }
    if (req.target != "/health" &&
        !authorization_matches(req.get_header_value("Authorization"), config.token)) {
      answer(res, 401, kUnauthorized, origin);
      t_close = true;  // the body stays unread
      return false;
    }
    return true;
  }

  void report(std::string_view line) const { write_line(config.report, line); }

  void read_body_failed(httplib::Response& res, const std::string& origin,
                        std::string_view reason) const {
    report(fmt::format("[korvanel] local server: read body failed: {}", reason));
    answer(res, 400, kBadBody, origin);
  }

  void post(const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& reader) const {
    const std::string origin = req.get_header_value("Origin");
    const std::string too_large = fmt::format("body larger than {} bytes", config.max_body);
    if (req.has_header("Content-Length")) {
      const std::string announced = req.get_header_value("Content-Length");
      if (announced.size() > 19 ||
          std::strtoull(announced.c_str(), nullptr, 10) > config.max_body) {
        t_close = true;
        read_body_failed(res, origin, too_large);
        return;
      }
    }
    std::string body;
    bool over = false;
    const bool read = reader([&](const char* data, std::size_t size) {
      if (body.size() + size > config.max_body) {
        over = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (!read) {
      t_close = true;
      const bool slow = t_stream != nullptr && t_stream->timed_out();
      read_body_failed(res, origin, over ? too_large : slow ? "timed out" : "connection error");
      return;
    }
    if (!text::is_valid_utf8(body)) {
      read_body_failed(res, origin, "stream did not contain valid UTF-8");
      return;
    }
    if (req.target == "/check-url") {
      try {
        const std::string url = read_check_url_req(body);
        const bool blocked = config.is_blocked ? config.is_blocked(url) : network::is_blocked(url);
        answer(res, 200, blocked ? kBlocked : kNotBlocked, origin);
      } catch (const json::Error& e) {
        answer(res, 400, bad_json_body(e.what()), origin);
      }
    } else if (req.target == "/report-block") {
      try {
        const BlockReport block = block_report(read_report_block_req(body));
        if (config.record_block) {
          config.record_block(block);
        } else {
          alerts::record_alert(*app, "browser_url_block", "high", "Browser blocked malicious URL",
                               block.message, block.metadata);
        }
        answer(res, 200, kRecorded, origin);
      } catch (const json::Error& e) {
        answer(res, 400, bad_json_body(e.what()), origin);
      }
    } else {
      answer(res, 404, kNotFound, origin);
    }
  }

  void install() {
    // SO_REUSEADDR only: httplib's default adds SO_REUSEPORT, which would let a second process
    // bind the same port and take a share of the requests and their tokens.
    server.set_socket_options([](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(config.idle_timeout)
                                .count()));
    server.set_payload_max_length(config.max_body);
    const std::size_t workers = config.workers;
    const std::size_t waiting = config.max_waiting;
    // httplib takes ownership of the queue it is handed.
    server.new_task_queue = [workers, waiting] { return new BoundedPool(workers, waiting); };
    server.set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
          return admit(req, res) ? 100 : res.status;
        });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!admit(req, res)) return httplib::Server::HandlerResponse::Handled;
      if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
      if (has_body(req)) t_close = true;  // only POST bodies are read
      const std::string origin = req.get_header_value("Origin");
      if (req.method == "GET" && req.target == "/health") {
        answer(res, 200, kHealth, origin);
      } else {
        answer(res, 404, kNotFound, origin);
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Post(R"([\s\S]*)", [this](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
      post(req, res, reader);
    });
  }

  std::shared_ptr<AppHandle> app;
  LocalServerConfig config;
  ApiServer server;
  int bound_port = 0;
};

LocalServer::LocalServer(std::shared_ptr<AppHandle> app, LocalServerConfig config)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(config))) {
  impl_->install();
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::bind(std::string_view host, int port) {
  errno = 0;
  const std::string host_text(host);
  if (port == 0) {
    const int bound = impl_->server.bind_to_any_port(host_text);
    if (bound <= 0) throw errno != 0 ? last_os_error() : Error("cannot bind");
    impl_->bound_port = bound;
  } else {
    if (!impl_->server.bind_to_port(host_text, port)) {
      throw errno != 0 ? last_os_error() : Error("cannot bind");
    }
    impl_->bound_port = port;
  }
  impl_->server.widen_backlog();
}

int LocalServer::port() const { return impl_->bound_port; }

void LocalServer::serve() { impl_->server.listen_after_bind(); }

void LocalServer::stop() { impl_->server.stop(); }

bool LocalServer::running() const { return impl_->server.is_running(); }

void start(std::shared_ptr<AppHandle> app,
           const std::function<void(std::string name, std::function<void()> body)>& spawn,
           const std::function<void(std::string_view line)>& report, int port) {
  if (local_api_token()) return;
  std::string token;
  try {
    token = load_or_create_token(app_data_dir(*app) / kTokenFileName);
  } catch (const std::exception& e) {
    write_line(report, fmt::format("[korvanel] local server: token init failed: {}", e.what()));
    return;
  }
  set_local_api_token(token);

  LocalServerConfig config;
  config.token = std::move(token);
  auto server = std::make_shared<LocalServer>(app, std::move(config));
  try {
    server->bind(LOCAL_API_HOST, port);
  } catch (const std::exception& e) {
    write_line(report, fmt::format("[korvanel] local server: failed to bind {}:{}: {}",
                                   LOCAL_API_HOST, port, e.what()));
    return;
  }
  write_line(report, fmt::format("[korvanel] local server: listening on http://{}:{}",
                                 LOCAL_API_HOST, server->port()));
  auto body = [server] { server->serve(); };
  if (spawn) {
    spawn("local-api", body);
  } else {
    spawn_thread("local-api", body).detach();
  }
}

}  // namespace korvanel::api::local_server
