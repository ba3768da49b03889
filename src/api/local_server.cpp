// Beast's texts as std::string_view, and none of Asio's deprecated names.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#define BOOST_ASIO_NO_DEPRECATED

#include "api/local_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

// GCC's optimiser sees null pointers on paths of Asio's scheduler that its checks rule out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/version.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <iterator>
#include <limits>
#include <list>
#include <thread>

#include "api/url_protection.h"
#include "network/blocklist.h"
#include "paths.h"
#include "platform/file_io.h"
#include "platform/file_open.h"
#include "platform/port_holders.h"
#include "records/alerts.h"
#include "util/error.h"
#include "util/json_reader.h"
#include "util/os_error.h"
#include "util/text.h"
#include "util/thread.h"

namespace korvanel::api::local_server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBearer = "Bearer ";
constexpr std::size_t kMaxTokenFileBytes = 4096;

constexpr std::string_view kUnauthorized = R"({"error":"unauthorized"})";
constexpr std::string_view kForbidden = R"({"error":"forbidden"})";
constexpr std::string_view kBadBody = R"({"error":"bad_body"})";
constexpr std::string_view kNotFound = R"({"error":"not_found"})";
const std::string kHealth = fmt::format(R"({{"status":"ok","version":"{}"}})", LOCAL_API_VERSION);
constexpr std::string_view kNotBlocked = R"({"blocked":false})";
constexpr std::string_view kBlocked = R"({"blocked":true,"reason":"urlhaus"})";
constexpr std::string_view kRecorded = R"({"ok":true})";
constexpr std::string_view kReportRefused = R"({"ok":false,"error":"too_many_reports"})";
constexpr std::string_view kBadRequest = R"({"error":"bad_request"})";
constexpr std::string_view kHeadTooLarge = R"({"error":"request_head_too_large"})";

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

// The token of an existing file that nobody else could have read. Nothing when there is no file,
// or when the file cannot hold ours (not a plain file, readable by others, no token in it): a new
// token then takes its place. A file that is there but cannot be looked at or read (an I/O error,
// a descriptor limit) throws: the token it holds is the one a paired extension sends, and a new
// one would end that pairing without a word.
std::optional<std::string> reusable_token(const fs::path& file) {
  const auto failed = [&file](std::string_view what) {
    return Error(fmt::format("reading {}: {}", text::path_text(file.filename()), what));
  };
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    throw failed(os_error_text(ec.value()));
  }
  if (status.type() != fs::file_type::regular) return std::nullopt;
  const auto others = fs::perms::group_all | fs::perms::others_all;
  if ((status.permissions() & others) != fs::perms::none) return std::nullopt;
  // Read whole: a read that ends early (the file cut or rewritten under it) is no token, and taken
  // for none it would be replaced, unpairing the extension.
  std::string bytes;
  try {
    bytes = platform::read_whole_file(file, kMaxTokenFileBytes);
  } catch (const platform::FileTooLargeError&) {
    return std::nullopt;
  } catch (const Error& e) {
    throw failed(e.what());
  }
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  const std::string_view token = text::trim(bytes);
  if (!is_token_text(token)) return std::nullopt;
  return std::string(token);
}

// ---- the connection layer -------------------------------------------------------------------

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// The Date header's value, formatted once a second per thread (by hand: strftime would follow
// the window's locale).
std::string_view http_date() {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    cached = fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday % 7],
                         utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour,
                         utc.tm_min, utc.tm_sec);
    cached_second = now;
  }
  return cached;
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the message's length is beyond doubt: at most one Content-Length of plain digits, or
// one Transfer-Encoding that is exactly chunked on HTTP/1.1, never both. Anything else is read
// differently by different servers and proxies, which is what request smuggling lives on.
bool framing_is_plain(const http::request<http::string_body>& request) {
  int lengths = 0;
  int codings = 0;
  for (const auto& field : request) {
    if (field.name() == http::field::content_length) {
      ++lengths;
      if (field.value().size() > 19 || !all_digits(field.value())) return false;
    } else if (field.name() == http::field::transfer_encoding) {
      ++codings;
      if (!text::ascii_iequals(field.value(), "chunked")) return false;
    }
  }
  if (lengths > 1 || codings > 1 || (lengths == 1 && codings == 1)) return false;
  return codings == 0 || request.version() == 11;
}

class Connection;

// What every connection shares: the settings, the handlers, the count of sockets against the
// limit and the list of open connections, oldest answer first, from which one is picked to close
// when the limit is reached.
class Hub {
 public:
  using List = std::list<std::weak_ptr<Connection>>;

  Hub(std::shared_ptr<AppHandle> app_in, LocalServerConfig config_in)
      : app(std::move(app_in)), config(std::move(config_in)), limit(connection_limit(config)) {}

  // Takes the slot of one socket before it is accepted, so that what the server holds never
  // passes the limit, a socket still being handed to its loop included. At the limit nothing is
  // taken and `resume` is kept, to be called once a socket closes.
  bool take_slot(std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    if (slots_ < limit) {
      ++slots_;
      return true;
    }
    waiting_.push_back(std::move(resume));
    return false;
  }
  // A socket closed (or an accept failed): its slot goes to an accept loop waiting for one.
  void give_slot() {
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      --slots_;
      if (!closing_ && !waiting_.empty()) {
        resume = std::move(waiting_.front());
        waiting_.pop_front();
      }
    }
    if (resume) resume();
  }
  // The server is going away: no accept loop is resumed any more.
  void closing() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    waiting_.clear();
  }

  List::iterator add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    const auto at = open_.insert(open_.end(), connection);
    peak_ = std::max(peak_, open_.size());
    return at;
  }
  void remove(List::iterator at) {
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      open_.erase(at);
      // Many connections gone since the last look: what they held sits free in the allocator's
      // arenas (one per loop thread, in pieces between what stays), which keep it from the
      // system unless asked. Asked each time the count falls to a quarter, so a flood's memory
      // goes back once it ends, at a cost that does not grow with the number of connections.
      if (peak_ >= kTrimAfter && open_.size() * 4 <= peak_) {
        peak_ = open_.size();
        trim = true;
      }
    }
    if (trim) ::malloc_trim(0);
  }
  // Moves a connection that has just been answered to the young end of the list.
  void touch(List::iterator at) {
    std::lock_guard lock(mutex_);
    open_.splice(open_.end(), open_, at);
  }
  // Closes the connection that has gone longest without an answer and is not in the middle of a
  // request; `tries` more are picked while the one picked turns out to be busy by then.
  void evict_one(int tries = 3);

  void report(std::string_view line) const { write_line(config.report, line); }

  // Whether one more reported block may be stored: a bucket of config.report_burst reports that
  // refills one every config.report_interval, shared by every client (they all hold the one
  // token). The first refusal after a stored report is logged.
  bool take_report() {
    const Clock::time_point now = config.now ? config.now() : Clock::now();
    bool log_refusal = false;
    {
      std::lock_guard lock(report_mutex_);
      if (!report_started_) {
        report_started_ = true;
        report_tokens_ = config.report_burst;
        report_refilled_ = now;
      }
      if (config.report_interval.count() > 0 && now > report_refilled_) {
        const auto steps = (now - report_refilled_) / config.report_interval;
        if (steps > 0) {
          report_tokens_ =
              std::min(config.report_burst, report_tokens_ + static_cast<std::size_t>(steps));
          report_refilled_ = report_tokens_ == config.report_burst
                                 ? now
                                 : report_refilled_ + steps * config.report_interval;
        }
      }
      if (report_tokens_ > 0) {
        --report_tokens_;
        reports_refused_ = false;
        return true;
      }
      log_refusal = !reports_refused_;
      reports_refused_ = true;
    }
    if (log_refusal) {
      report(fmt::format(
          "[korvanel] local server: report-block refused: more than {} reports, "
          "then one per {} s",
          config.report_burst,
          std::chrono::duration_cast<std::chrono::seconds>(config.report_interval).count()));
    }
    return false;
  }

  const std::shared_ptr<AppHandle> app;
  const LocalServerConfig config;
  const std::size_t limit;
  int port = 0;           // set by bind() before serve()
  bool localhost = true;  // whether Host may name localhost; set before serve()

 private:
  static std::size_t connection_limit(const LocalServerConfig& config) {
    rlimit limits{};
    std::size_t descriptors = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limits) == 0) {
      descriptors = limits.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(limits.rlim_cur);
    }
    return connection_budget(descriptors, config.max_connections);
  }

  std::mutex report_mutex_;
  bool report_started_ = false;          // guarded by report_mutex_
  std::size_t report_tokens_ = 0;        // guarded by report_mutex_
  Clock::time_point report_refilled_{};  // guarded by report_mutex_
  bool reports_refused_ = false;         // guarded by report_mutex_

  mutable std::mutex mutex_;
  std::size_t slots_ = 0;                      // guarded by mutex_
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_
  bool closing_ = false;                       // guarded by mutex_
  List open_;                                  // guarded by mutex_
  std::size_t peak_ = 0;  // the most open since memory was last given back; guarded by mutex_
  static constexpr std::size_t kTrimAfter = 64;
};

// One accepted connection. It belongs to one event loop, run by one thread, so its handlers never
// overlap; between them it holds no thread. A connection waiting for bytes costs its socket and a
// place on its timer, and its buffer only ever holds bytes that came.
class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Hub& hub, tcp::socket socket)
      : hub_(hub), socket_(std::move(socket)), timer_(socket_.get_executor()) {}
  ~Connection() {
    buffer_.clear();
    buffer_.shrink_to_fit();  // before the hub may give freed memory back
    if (registered_) hub_.remove(entry_);
    if (!closed_) {
      beast::error_code ignored;
      socket_.close(ignored);
      hub_.give_slot();
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Puts it on the hub's list as soon as it is accepted (on the accepting loop, before start() is
  // posted), so that sockets the loops have not started yet can be picked to make room too.
  void enlist() {
    entry_ = hub_.add(shared_from_this());
    registered_ = true;
  }

  void start() {
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // Answers wait in the kernel for a client that does not read them only up to this much.
    socket_.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
    socket_.non_blocking(true, ignored);
    // The first request is awaited from the accept on, like every later one from its answer.
    set_deadline(Clock::now() + hub_.config.idle_timeout);
    read_head();
  }

  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Whether it may be closed to make room: no request is being read or handled (an answer the
  // client does not take is no reason to keep it), and no close is on its way.
  bool evictable() const {
    return !busy_.load(std::memory_order_relaxed) && !evicting_.load(std::memory_order_relaxed);
  }

  // Closes the connection unless a request is being handled, and then asks for another one to be
  // closed while `tries` last; called from any thread.
  void evict(int tries) {
    evicting_.store(true, std::memory_order_relaxed);
    asio::post(socket_.get_executor(), [self = shared_from_this(), tries] {
      const bool busy = self->busy_.load(std::memory_order_relaxed);
      if (!busy) self->close();
      self->evicting_.store(false, std::memory_order_relaxed);
      if (busy && tries > 0) self->hub_.evict_one(tries - 1);
    });
  }

 private:
  const LocalServerConfig& config() const { return hub_.config; }

  // ---- time limits: one timer, re-armed only when it fires early or a nearer deadline comes.

  void set_deadline(Clock::time_point at) {
    deadline_ = at;
    if (timer_waiting_ && timer_.expiry() <= at) return;
    timer_.expires_at(at);  // a pending wait ends with operation_aborted and is ignored
    timer_waiting_ = true;
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec != asio::error::operation_aborted) self->on_timer();
    });
  }

  void on_timer() {
    timer_waiting_ = false;
    if (closed_) return;
    if (Clock::now() < deadline_) {
      set_deadline(deadline_);
      return;
    }
    if (timed_out_) {
      close();  // not even the answer to the slow request could be written in time
      return;
    }
    // Ends the pending read; its handler answers or closes. The answer gets a moment of its own.
    timed_out_ = true;
    beast::error_code ignored;
    socket_.cancel(ignored);
    set_deadline(Clock::now() + config().idle_timeout);
  }

  // ---- the request head

  void read_head() {
    if (buffer_.size() > 0 && take_head()) return;  // a pipelined request is already here
    // Bytes are awaited without a buffer, then read into the thread's scratch and kept at their
    // size, so ten thousand quiet connections hold no memory for bytes that never come.
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const beast::error_code& ec) {
                         self->on_head_bytes(ec);
                       });
  }

  // Reads what has arrived into the thread's scratch: its size, 0 when nothing is there yet, or
  // the error that ends the connection (the end of the stream among them).
  std::size_t read_arrived(std::size_t limit, beast::error_code& ec) {
    const std::size_t n =
        socket_.read_some(asio::buffer(t_scratch, std::min(limit, sizeof t_scratch)), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      return 0;
    }
    return n;
  }

  void on_head_bytes(beast::error_code ec) {
    if (closed_) return;
    // One byte past the bound is enough to know a head is too large.
    const std::size_t room = config().max_head + 1 - std::min(buffer_.size(), config().max_head);
    const std::size_t n = ec ? 0 : read_arrived(room, ec);
    if (ec) {
      close();  // the client went away, stayed idle or trickled its head past the time limit
      return;
    }
    if (n == 0) {
      read_head();
      return;
    }
    asio::buffer_copy(buffer_.prepare(n), asio::buffer(t_scratch, n));
    buffer_.commit(n);
    if (!request_started_) {
      request_started_ = true;
      set_deadline(Clock::now() + config().request_timeout);
    }
    if (!take_head()) read_head();
  }

  // Takes a complete head out of the buffer and answers it; false while it is incomplete.
  bool take_head() {
    const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const std::size_t end = find_head_end(bytes, scanned_);
    if (end == std::string_view::npos) {
      scanned_ = bytes.size();
      if (bytes.size() <= config().max_head) return false;
      refuse(431, kHeadTooLarge);
      return true;
    }
    if (end > config().max_head) {
      refuse(431, kHeadTooLarge);
      return true;
    }
    busy_.store(true, std::memory_order_relaxed);
    const std::string_view head = bytes.substr(0, end);
    const std::optional<RawHead> raw = check_head(head);
    if (!raw) {
      refuse(400, kBadRequest);
      return true;
    }
    authorization_.assign(raw->authorization);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(config().max_head));
    // The body's bound is checked after the token. (Beast 1.74 takes an empty limit for zero.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    const std::size_t used = parser_->put(asio::buffer(head.data(), head.size()), ec);
    buffer_.consume(end);
    scanned_ = 0;
    const auto& request = parser_->get();
    if (ec || used != end || !parser_->is_header_done() ||
        (request.version() != 10 && request.version() != 11) || !framing_is_plain(request)) {
      refuse(400, kBadRequest);
      return true;
    }
    on_head();
    return true;
  }

  bool has_body() const { return parser_->chunked() || parser_->content_length().value_or(0) > 0; }

  // Host, preflight and token, before anything is routed or read.
  void on_head() {
    const auto& request = parser_->get();
    origin_.assign(request[http::field::origin]);
    if (request.count(http::field::host) != 1 ||
        !host_allowed(request[http::field::host], hub_.port, hub_.localhost)) {
      answer(403, kForbidden, true);
      return;
    }
    if (request.method() == http::verb::options) {
      answer(204, {}, has_body());
      return;
    }
    if (request.target() != "/health" && !authorization_matches(authorization_, config().token)) {
      answer(401, kUnauthorized, true);  // the body stays unread
      return;
    }
    if (request.method() != http::verb::post) {
      // Only POST bodies are read, so a connection whose request carried one cannot go on.
      const bool health = request.method() == http::verb::get && request.target() == "/health";
      answer(health ? 200 : 404, health ? kHealth : kNotFound, has_body());
      return;
    }
    const std::uint64_t announced = parser_->content_length().value_or(0);
    if (announced > config().max_body) {
      body_failed(too_large_text(), true);
      return;
    }
    parser_->body_limit(static_cast<std::uint64_t>(config().max_body));
    if (!parser_->is_done() && text::ascii_iequals(request[http::field::expect], "100-continue")) {
      interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(interim_),
                        [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                          if (ec) {
                            self->close();
                          } else {
                            self->read_body();
                          }
                        });
      return;
    }
    read_body();
  }

  std::string too_large_text() const {
    return fmt::format("body larger than {} bytes", config().max_body);
  }

  // ---- the body and the routes

  void read_body() {
    if (parser_->is_done()) {
      on_body({});
      return;
    }
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                       self->on_body(ec);
                     });
  }

  void on_body(const beast::error_code& ec) {
    if (closed_) return;
    if (ec) {
      std::string reason;
      if (ec == http::error::body_limit) {
        reason = too_large_text();
      } else if (timed_out_) {
        reason = "timed out";
      } else if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                 ec != http::error::partial_message && ec != http::error::end_of_stream) {
        reason = ec.message();  // a malformed chunk
      } else {
        reason = "connection error";
      }
      body_failed(reason, true);
      return;
    }
    const std::string& body = parser_->get().body();
    if (!text::is_valid_utf8(body)) {
      body_failed("stream did not contain valid UTF-8", false);
      return;
    }
    const std::string_view target = parser_->get().target();
    if (target == "/check-url") {
      try {
        const std::string url = read_check_url_req(body);
        const bool blocked =
            config().is_blocked ? config().is_blocked(url) : network::is_blocked(url);
        answer(200, blocked ? kBlocked : kNotBlocked, false);
      } catch (const json::Error& e) {
        answer_owned(400, bad_json_body(e.what()));
      } catch (const std::exception& e) {
        // The list could not be read: the URL is not known to be safe, so no verdict is given.
        answer_owned(503, check_failed_body(e.what()));
      }
    } else if (target == "/report-block") {
      try {
        const BlockReport block = block_report(read_report_block_req(body));
        if (!hub_.take_report()) {
          answer(429, kReportRefused, false);
          return;
        }
        if (config().record_block) {
          config().record_block(block);
        } else {
          alerts::record_alert(*hub_.app, "browser_url_block", "high",
                               "Browser blocked malicious URL", block.message, block.metadata);
        }
        answer(200, kRecorded, false);
      } catch (const json::Error& e) {
        answer_owned(400, bad_json_body(e.what()));
      }
    } else {
      answer(404, kNotFound, false);
    }
  }

  void body_failed(std::string_view reason, bool close_after) {
    hub_.report(fmt::format("[korvanel] local server: read body failed: {}", reason));
    answer(400, kBadBody, close_after);
  }

  // ---- answers

  // A request refused before its head could be read: the CORS headers for any origin, then close.
  void refuse(int status, std::string_view body) {
    busy_.store(true, std::memory_order_relaxed);
    parser_.reset();
    origin_.clear();
    answer(status, body, true);
  }

  void answer_owned(int status, std::string body) {
    owned_body_ = std::move(body);
    answer(status, owned_body_, false);
  }

  void answer(int status, std::string_view body, bool close_after) {
    busy_.store(false, std::memory_order_relaxed);
    // A client that does not take its answer in time is dropped, whatever it has sent meanwhile.
    set_deadline(Clock::now() + config().answer_timeout);
    const bool http10 = parser_ && parser_->get().version() == 10;
    keep_alive_ = !close_after && parser_ && parser_->keep_alive();
    // Ranked by when its last answer was given, which is before the client can send its next.
    if (keep_alive_ && registered_) hub_.touch(entry_);
    const bool head_only = parser_ && parser_->get().method() == http::verb::head;
    out_.clear();
    fmt::format_to(std::back_inserter(out_), "HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
    if (status != 204) out_ += "Content-Type: application/json\r\n";
    out_ += cors_lines();
    fmt::format_to(std::back_inserter(out_), "Server: {}\r\nDate: {}\r\n",
                   BOOST_BEAST_VERSION_STRING, http_date());
    if (status != 204)
      fmt::format_to(std::back_inserter(out_), "Content-Length: {}\r\n", body.size());
    if (!keep_alive_) {
      out_ += "Connection: close\r\n";
    } else if (http10) {
      out_ += "Connection: keep-alive\r\n";
    }
    out_ += "\r\n";
    if (!head_only) out_.append(body);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                        self->on_written(ec);
                      });
  }

  // The CORS header lines for the request's Origin, written out again only when it changes (a
  // client keeps its Origin from one request to the next).
  const std::string& cors_lines() {
    if (!cors_ready_ || cors_origin_ != origin_) {
      cors_text_.clear();
      for (const auto& [name, value] : cors_headers(origin_)) {
        fmt::format_to(std::back_inserter(cors_text_), "{}: {}\r\n", name, value);
      }
      cors_origin_ = origin_;
      cors_ready_ = true;
    }
    return cors_text_;
  }

  void on_written(const beast::error_code& ec) {
    // Evicted meanwhile: a write that had already completed still lands here.
    if (closed_) return;
    if (ec) {
      close();  // the client went away; nothing to tell it
      return;
    }
    if (!keep_alive_) {
      linger();
      return;
    }
    parser_.reset();
    owned_body_.clear();
    request_started_ = false;
    timed_out_ = false;
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();
    set_deadline(Clock::now() + config().idle_timeout);
    read_head();
  }

  // After the last answer: no more sending, and what the client still sends (the unread body of a
  // refused request) is read and dropped for a moment. Closing with unread bytes would make the
  // kernel reset the connection, and the reset can destroy the answer before the client reads it.
  void linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    set_deadline(Clock::now() + config().linger);
    drain();
  }

  void drain() {
    buffer_.clear();
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) {
        while (self->read_arrived(sizeof t_scratch, ec) > 0) {
        }
      }
      if (ec) {
        self->close();
      } else {
        self->drain();
      }
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    buffer_.clear();
    buffer_.shrink_to_fit();  // before the hub may give freed memory back
    if (registered_) {
      registered_ = false;
      hub_.remove(entry_);
    }
    hub_.give_slot();
  }

  // Where every connection of the thread reads its bytes first.
  static thread_local char t_scratch[16 * 1024];

  static constexpr std::size_t kKeptCapacity = 16 * 1024;
  static constexpr int kSendBuffer = 16 * 1024;  // the kernel doubles it for its own books

  Hub& hub_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Hub::List::iterator entry_;
  bool registered_ = false;
  // From a request's complete head until its answer is queued (set and cleared on its loop).
  std::atomic<bool> busy_{false};
  std::atomic<bool> evicting_{false};
  Clock::time_point deadline_;
  bool timer_waiting_ = false;
  bool timed_out_ = false;
  bool request_started_ = false;
  bool keep_alive_ = false;
  bool closed_ = false;
  beast::flat_buffer buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched for the end of the head
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string authorization_;
  std::string origin_;
  std::string owned_body_;
  std::string interim_;
  std::string out_;
  bool cors_ready_ = false;
  std::string cors_origin_;  // the Origin cors_text_ was written for
  std::string cors_text_;
};

thread_local char Connection::t_scratch[16 * 1024];

void Hub::evict_one(int tries) {
  std::shared_ptr<Connection> victim;
  // The connections looked at are let go only after the lock: the last hold on one that is
  // closing meanwhile runs its destructor, which takes the lock itself.
  std::vector<std::shared_ptr<Connection>> passed;
  {
    std::lock_guard lock(mutex_);
    for (const std::weak_ptr<Connection>& entry : open_) {
      auto connection = entry.lock();
      if (!connection) continue;
      if (connection->evictable()) {
        victim = std::move(connection);
        break;
      }
      passed.push_back(std::move(connection));
    }
  }
  if (victim) victim->evict(tries);
}

}  // namespace

// ---- token and pure pieces ------------------------------------------------------------------

std::optional<std::string> TokenCell::get() const {
  if (!set_.load(std::memory_order_acquire)) return std::nullopt;
  return token_;
}

bool TokenCell::set(std::string token) {
  std::lock_guard lock(mutex_);
  if (set_.load(std::memory_order_relaxed)) return false;
  token_ = std::move(token);
  set_.store(true, std::memory_order_release);
  return true;
}

TokenCell& process_token() {
  static TokenCell cell;
  return cell;
}

std::optional<std::string> local_api_token() { return process_token().get(); }

bool set_local_api_token(std::string token) { return process_token().set(std::move(token)); }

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

bool host_allowed(std::string_view host, int port, bool localhost) noexcept {
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  const std::string_view port_text = host.substr(colon + 1);
  if (port_text != std::to_string(port)) return false;
  return name == LOCAL_API_HOST || name == "[::1]" ||
         (localhost && text::ascii_iequals(name, "localhost"));
}

std::size_t connection_budget(std::size_t descriptors, std::size_t max_connections) noexcept {
  // A quarter of the limit alone left a flood of 10,000 idle sockets, under a limit of 20,000,
  // to be closed and reopened without end, and a real client's connection waited seconds among
  // them for the server to take it.
  constexpr std::size_t kKeptForTheRest = 2048;
  const std::size_t spare = descriptors > kKeptForTheRest ? descriptors - kKeptForTheRest : 0;
  return std::clamp<std::size_t>(std::max(descriptors / 4, spare), 8,
                                 std::max<std::size_t>(max_connections, 8));
}

std::size_t find_head_end(std::string_view bytes, std::size_t from) noexcept {
  // The head ends at the first line feed that follows another with at most a CR between them;
  // check_head then insists on CR LF. Two bytes of overlap find an end split across reads.
  for (std::size_t i = from > 2 ? from - 2 : 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i >= 1 && bytes[i - 1] == '\n') return i + 1;
    if (i >= 2 && bytes[i - 1] == '\r' && bytes[i - 2] == '\n') return i + 1;
    if (i == 0 || (i == 1 && bytes[0] == '\r')) return i + 1;  // an empty first line
  }
  return std::string_view::npos;
}

std::optional<RawHead> check_head(std::string_view head) noexcept {
  RawHead raw;
  bool authorization_seen = false;
  bool request_line = true;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = pos;
    while (end < head.size() && !is_control(head[end])) ++end;
    if (end + 1 >= head.size() || head[end] != '\r' || head[end + 1] != '\n') return std::nullopt;
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) {
      if (request_line || pos != head.size()) return std::nullopt;
      return raw;
    }
    if (!request_line) {
      if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return std::nullopt;
      if (!authorization_seen && text::ascii_iequals(line.substr(0, colon), "Authorization")) {
        authorization_seen = true;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
          value.remove_prefix(1);
        }
        raw.authorization = value;
      }
    }
    request_line = false;
  }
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

std::string check_failed_body(std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  return json::dump_compact(body);
}

std::string bad_json_body(std::string_view message) {
  Json body = Json::object();
  body["error"] = fmt::format("bad_json: {}", message);
  return json::dump_compact(body);
}

BlockReport block_report(const ReportBlockReq& request) {
  return url_protection::block_report(request.url, request.source);
}

// ---- the server -----------------------------------------------------------------------------

struct LocalServer::Impl {
  Impl(std::shared_ptr<AppHandle> app, LocalServerConfig config)
      : hub(std::move(app), std::move(config)) {}
  // Connections that go with the loops give their slots back to no accept loop.
  ~Impl() { hub.closing(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // One event loop per thread of the pool, each run by its thread alone: a connection stays on
  // the loop it was given, so nothing it does needs a lock or a hand-over between threads.
  static std::vector<std::unique_ptr<asio::io_context>> make_loops(std::size_t workers) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
    }
    return loops;
  }

  // One listening socket and its accept loop, on the first event loop.
  struct Listener {
    explicit Listener(asio::io_context& loop) : acceptor(loop), retry(loop) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    bool paused = false;  // at the limit, waiting for a slot
    std::uint64_t pause_round = 0;
  };

  void accept(Listener& listener) {
    // At the limit nothing more is accepted until a socket has closed.
    if (!hub.take_slot([this, &listener] {
          asio::post(*loops.front(), [this, &listener] { accept(listener); });
        })) {
      listener.paused = true;
      await_backlog(listener, ++listener.pause_round);
      return;
    }
    if (listener.paused) {
      listener.paused = false;
      beast::error_code ignored;
      listener.acceptor.cancel(ignored);  // the backlog wait
    }
    asio::io_context& loop = *loops[next_loop++ % loops.size()];
    listener.acceptor.async_accept(
        loop, [this, &listener](const beast::error_code& ec, tcp::socket socket) {
          if (ec == asio::error::operation_aborted) {
            hub.give_slot();
            return;
          }
          if (ec) {
            // Out of descriptors (or memory) all the same: make room, and try again a moment
            // later, leaving the connection waiting in the backlog meanwhile.
            hub.give_slot();
            hub.evict_one();
            listener.retry.expires_after(std::chrono::milliseconds(10));
            listener.retry.async_wait([this, &listener](const beast::error_code& wait_ec) {
              if (!wait_ec) accept(listener);
            });
            return;
          }
          auto connection = std::make_shared<Connection>(hub, std::move(socket));  // holds the slot
          connection->enlist();
          asio::post(connection->executor(), [connection] { connection->start(); });
          accept(listener);
        });
  }

  // At the limit, a client waiting in the backlog makes the connection that has gone longest
  // without an answer close (whose slot then resumes the accept loop).
  void await_backlog(Listener& listener, std::uint64_t round) {
    pollfd waiting{listener.acceptor.native_handle(), POLLIN, 0};
    if (::poll(&waiting, 1, 0) > 0) {
      hub.evict_one();
      return;
    }
    // Only a client that arrives from now on wakes the wait: the one already there was seen above.
    listener.acceptor.async_wait(tcp::acceptor::wait_read,
                                 [this, &listener, round](const beast::error_code& ec) {
                                   if (!ec && listener.paused && round == listener.pause_round)
                                     hub.evict_one();
                                 });
  }

  // One thread of the pool; a handler that throws is reported and the loop goes on.
  void run_loop(asio::io_context& loop) {
    while (true) {
      try {
        loop.run();
        return;
      } catch (const std::exception& e) {
        hub.report(fmt::format("[korvanel] local server: {}", e.what()));
      }
    }
  }

  void stop() {
    for (const auto& loop : loops) loop->stop();
  }

  Hub hub;  // outlives the loops, whose pending handlers hold the connections
  std::vector<std::unique_ptr<asio::io_context>> loops = make_loops(hub.config.workers);
  std::size_t next_loop = 0;  // used by the accepting loop only
  // On the first loop, which also serves connections; filled by bind() before serve().
  std::list<Listener> listeners;
  std::atomic<bool> running{false};
  // Whether release_addresses() has run: serve() then never begins.
  std::mutex release_mutex;
  bool released = false;  // guarded by release_mutex
};

LocalServer::LocalServer(std::shared_ptr<AppHandle> app, LocalServerConfig config)
    : impl_(std::make_unique<Impl>(std::move(app), std::move(config))) {}

LocalServer::~LocalServer() { stop(); }

namespace {

// A listening TCP socket on `host` (an IPv4 or IPv6 literal) and `port`, or the errno that stopped
// it; `port` becomes the bound port. SO_REUSEADDR only, since SO_REUSEPORT would let a second
// process bind the same port and take a share of the requests and their tokens; an IPv6 socket
// takes IPv6 alone, so that it never stands in for an IPv4 address.
int open_listener(std::string_view host, int& port, int& fd_out) {
  sockaddr_storage address{};
  socklen_t size = 0;
  const std::string text(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    size = sizeof *v6;
  } else {
    return EINVAL;
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (address.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  socklen_t length = size;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  port = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  fd_out = fd;
  return 0;
}

}  // namespace

void LocalServer::bind(std::string_view host, int port) {
  if (!bind_if_present(host, port)) throw os_error(EADDRNOTAVAIL);
}

bool LocalServer::bind_if_present(std::string_view host, int port) {
  int fd = -1;
  const int error = open_listener(host, port, fd);
  if (error == EINVAL) throw Error(fmt::format("not an IP address: {}", host));
  if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT) return false;
  if (error != 0) throw os_error(error);
  Impl::Listener& listener = impl_->listeners.emplace_back(*impl_->loops.front());
  beast::error_code ec;
  listener.acceptor.assign(host.find(':') == std::string_view::npos ? tcp::v4() : tcp::v6(), fd,
                           ec);
  if (ec) {
    ::close(fd);
    impl_->listeners.pop_back();
    throw Error(ec.message());
  }
  if (impl_->hub.port == 0) impl_->hub.port = port;
  return true;
}

void LocalServer::refuse_localhost() { impl_->hub.localhost = false; }

int LocalServer::port() const { return impl_->hub.port; }

void LocalServer::serve() {
  {
    std::lock_guard gate(impl_->release_mutex);
    if (impl_->released) return;
    for (Impl::Listener& listener : impl_->listeners) impl_->accept(listener);
    impl_->running.store(true);
  }
  std::vector<std::thread> pool;
  // Every loop runs until stop() rather than end for want of work: the others wait for
  // connections, and the accepting one may wait at the connection limit with nothing pending.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  for (std::size_t i = 0; i < impl_->loops.size(); ++i) {
    asio::io_context& loop = *impl_->loops[i];
    keep.push_back(asio::make_work_guard(loop));
    if (i > 0) pool.push_back(spawn_thread("local-api", [this, &loop] { impl_->run_loop(loop); }));
  }
  impl_->run_loop(*impl_->loops.front());
  impl_->stop();
  for (std::thread& thread : pool) thread.join();
  impl_->running.store(false);
}

void LocalServer::stop() { impl_->stop(); }

void LocalServer::release_addresses() {
  bool serving = false;
  {
    std::lock_guard gate(impl_->release_mutex);
    if (std::exchange(impl_->released, true)) return;
    serving = impl_->running.load();
  }
  const auto close_all = [impl = impl_.get()] {
    for (Impl::Listener& listener : impl->listeners) {
      beast::error_code ignored;
      listener.acceptor.close(ignored);
    }
  };
  if (serving) {
    // The acceptors belong to the first loop: closed there, between its handlers.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    asio::post(*impl_->loops.front(), [close_all, closed] {
      close_all();
      closed->set_value();
    });
    // A loop stuck past this leaves the sockets to the process's end.
    done.wait_for(std::chrono::seconds(2));
  } else {
    close_all();
  }
  impl_->stop();
}

bool LocalServer::running() const {
  return impl_->running.load() && !impl_->loops.front()->stopped();
}

ApiState ApiStateCell::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void ApiStateCell::set(ApiState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

ApiStateCell& process_api_state() {
  static ApiStateCell cell;
  return cell;
}

Json api_state_json(const ApiState& state) {
  Json out = Json::object();
  out["listening"] = state.listening;
  out["url"] = state.url;
  out["problem"] = state.problem ? Json(*state.problem) : Json(nullptr);
  out["previous_copy_closing"] = state.previous_copy_closing;
  return out;
}

std::string address_text(std::string_view host, int port) {
  return host.find(':') == std::string_view::npos ? fmt::format("{}:{}", host, port)
                                                  : fmt::format("[{}]:{}", host, port);
}

std::vector<std::string> localhost_addresses() {
  std::vector<std::string> out{std::string(LOCAL_API_HOST)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (at->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr, text,
                  sizeof text);
    } else if (at->ai_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

namespace {

bool is_loopback(std::string_view host) {
  in_addr v4{};
  in6_addr v6{};
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

namespace {

// The server the program's start() made, for stop_serving().
struct ProgramServer {
  std::mutex mutex;
  std::shared_ptr<LocalServer> server;  // guarded by mutex
  bool stopping = false;                // guarded by mutex
};
ProgramServer& program_server() {
  static ProgramServer cell;
  return cell;
}

bool program_is_stopping() {
  ProgramServer& cell = program_server();
  std::lock_guard lock(cell.mutex);
  return cell.stopping;
}

bool is_address_in_use(const std::exception& e) {
  return std::string_view(e.what()) == os_error_text(EADDRINUSE);
}

// Binds every other address localhost names and reports the outcome; the server then only has to
// serve.
void announce(const std::shared_ptr<LocalServer>& server,
                      const std::function<void(std::string_view line)>& report,
                      ApiStateCell& state,
                      const std::function<std::vector<std::string>()>& localhost_names) {
  // A client that asks for localhost may reach any address the name gives: each is held here too,
  // so no other program can answer in the API's place. When one cannot be held, Host: localhost is
  // refused, and the state says which address another program may have.
  // Browsers resolve localhost to both loopbacks themselves, whatever the hosts file says, so
  // [::1] is held wherever the kernel has it.
  std::vector<std::string> hosts{"::1"};
  for (std::string& host : localhost_names()) {
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end())
      hosts.push_back(std::move(host));
  }
  std::optional<std::string> problem;
  for (const std::string& host : hosts) {
    if (host == LOCAL_API_HOST) continue;
    try {
      if (!is_loopback(host)) throw Error("localhost names an address that is not loopback");
      server->bind_if_present(host, server->port());  // no such address here: nobody can hold it
    } catch (const std::exception& e) {
      problem = fmt::format("failed to bind {}: {}", address_text(host, server->port()), e.what());
      write_line(report, "[korvanel] local server: " + *problem);
      server->refuse_localhost();
    }
  }
  write_line(report, fmt::format("[korvanel] local server: listening on http://{}:{}",
                                 LOCAL_API_HOST, server->port()));
  state.set({true, fmt::format("http://{}:{}", LOCAL_API_HOST, server->port()), problem});
}

}  // namespace

std::shared_ptr<LocalServer> start(
    std::shared_ptr<AppHandle> app,
    const std::function<void(std::string name, std::function<void()> body)>& spawn,
    const std::function<void(std::string_view line)>& report, int port, TokenCell& token_cell,
    ApiStateCell& state, const std::function<std::vector<std::string>()>& localhost_names,
    std::chrono::milliseconds patience) {
  if (token_cell.get()) return nullptr;
  const std::string url = fmt::format("http://{}:{}", LOCAL_API_HOST, port);
  std::string token;
  try {
    token = load_or_create_token(app_data_dir(*app) / kTokenFileName);
  } catch (const std::exception& e) {
    const std::string problem = fmt::format("token init failed: {}", e.what());
    write_line(report, "[korvanel] local server: " + problem);
    state.set({false, url, problem});
    return nullptr;
  }
  token_cell.set(token);
  const bool the_programs = &token_cell == &process_token();

  LocalServerConfig config;
  config.token = std::move(token);
  auto server = std::make_shared<LocalServer>(app, std::move(config));
  const auto failed = [&](const std::exception& e) {
    const std::string problem =
        fmt::format("failed to bind {}: {}", address_text(LOCAL_API_HOST, port), e.what());
    write_line(report, "[korvanel] local server: " + problem);
    state.set({false, url, problem});
  };
  bool bound = false;
  try {
    server->bind(LOCAL_API_HOST, port);
    bound = true;
  } catch (const std::exception& e) {
    if (patience.count() <= 0 || !is_address_in_use(e)) {
      failed(e);
      return nullptr;
    }
    // Most often the copy that ran until a moment ago, still on its way out: it lets go of the
    // port within moments. Anyone else holding it is named once the wait is over.
    const bool closing = platform::this_program_listens_on(static_cast<std::uint16_t>(port));
    write_line(report, fmt::format("[korvanel] local server: {} is in use{}; trying again for up "
                                   "to {} s",
                                   address_text(LOCAL_API_HOST, port),
                                   closing ? " by a Korvanel that is still closing" : "",
                                   std::chrono::ceil<std::chrono::seconds>(patience).count()));
    state.set({false, url,
               fmt::format("failed to bind {}: {}", address_text(LOCAL_API_HOST, port), e.what()),
               closing});
  }
  if (the_programs) {
    ProgramServer& cell = program_server();
    std::lock_guard lock(cell.mutex);
    if (cell.stopping) return nullptr;
    cell.server = server;
  }
  auto body = [server, report, &state, localhost_names, port, patience, bound, the_programs, url] {
    if (!bound) {
      const auto until = std::chrono::steady_clock::now() + patience;
      for (;;) {
        if (the_programs && program_is_stopping()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        try {
          server->bind(LOCAL_API_HOST, port);
          break;
        } catch (const std::exception& e) {
          if (!is_address_in_use(e) || std::chrono::steady_clock::now() >= until) {
            const std::string problem = fmt::format(
                "failed to bind {}: {}", address_text(LOCAL_API_HOST, port), e.what());
            write_line(report, "[korvanel] local server: " + problem);
            state.set({false, url, problem});
            return;
          }
          const bool closing = platform::this_program_listens_on(static_cast<std::uint16_t>(port));
          if (closing != state.get().previous_copy_closing) {
            state.set({false, url,
                       fmt::format("failed to bind {}: {}", address_text(LOCAL_API_HOST, port),
                                   e.what()),
                       closing});
          }
        }
      }
    }
    if (!bound) announce(server, report, state, localhost_names);
    server->serve();
  };
  // Bound at once: the outcome is known before start() answers.
  if (bound) announce(server, report, state, localhost_names);
  if (spawn) {
    spawn("local-api", body);
  } else {
    spawn_thread("local-api", body).detach();
  }
  return server;
}

void stop_serving() {
  std::shared_ptr<LocalServer> server;
  {
    ProgramServer& cell = program_server();
    std::lock_guard lock(cell.mutex);
    cell.stopping = true;
    server = std::move(cell.server);
  }
  if (server) server->release_addresses();
}

}  // namespace korvanel::api::local_server
