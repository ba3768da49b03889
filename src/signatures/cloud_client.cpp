/*
 * Fetches http and https URLs through libcurl, following redirects itself so that each address is
 * judged before it is contacted. get collects a body by way of get_streamed, which runs one curl
 * handle per hop; on_header and on_body record in that hop's Transfer what curl's result code does
 * not tell. Origins are compared and checked by refusal and redirect_refusal. Failures become
 * HttpError with a stage: Send before a final answer has begun, Body after that. An HTTP error
 * status is a normal return value, which callers must check.
 */
#include "signatures/cloud_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "util/text.h"

#ifndef KORVANEL_CLOUD_BASE_URL
// A build may define another address; the environment variable of the same name overrides either
// at run time.
#define KORVANEL_CLOUD_BASE_URL "https://cloud.korvanel.app"
#endif

namespace korvanel::cloud {
namespace {

// Called by the HttpClient constructor, so curl is set up before a client can make a request.
// call_once makes threads that arrive together wait for the one doing the work.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct UrlFree {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};

// What the callbacks learn while one transfer runs.
struct Transfer {
  // on_header asks this handle for the status.
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  // Body bytes taken so far, including those of a redirect that are dropped. It never exceeds
  // max_body.
  std::size_t received = 0;
  // Borrowed from the caller of get_streamed for the length of the transfer.
  const std::function<void(std::string_view)>* sink = nullptr;
  std::exception_ptr sink_failure;  // what the sink threw; nothing may throw through curl
  bool too_large = false;
  // The last header block ended (a status line and its headers up to the blank line). A new
  // status line (after an interim 1xx answer) starts a new block.
  bool headers_complete = false;
  bool has_location = false;
  // Stays 0 until a header block has ended.
  long status = 0;

  // A redirect's own body is no part of the answer: it is read and dropped.
  bool is_redirect() const { return status >= 300 && status <= 399 && has_location; }
};

// curl passes one complete header line per call. For a redirect, the status line clears the flags,
// "Location: /x" sets has_location, and the blank line stores the status, say 302. From then on
// is_redirect holds, before the first body byte arrives. Returning another count than the one
// given would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  constexpr std::string_view kLocation = "location:";
  if (line.starts_with("HTTP/")) {
    transfer.headers_complete = false;
    transfer.has_location = false;
  } else if (line == "\r\n" || line == "\n") {
    transfer.headers_complete = true;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.status);
  } else if (line.size() >= kLocation.size() &&
             text::ascii_iequals(line.substr(0, kLocation.size()), kLocation)) {
    transfer.has_location = true;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Written as a subtraction because received + n could overflow, while received never passes
  // max_body. With a limit of 100 and 90 received, a piece of 20 exceeds the remaining 10 and is
  // refused whole.
  if (n > transfer.max_body - transfer.received) {
    transfer.too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  // Counted before the redirect test, so the limit also bounds a redirect body that is thrown
  // away.
  transfer.received += n;
  if (transfer.is_redirect()) return n;
  try {
    (*transfer.sink)(std::string_view(data, n));
  } catch (...) {
    // Exceptions must not cross curl's C frames; get_streamed rethrows this one after the
    // transfer.
    transfer.sink_failure = std::current_exception();
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  return n;
}

std::string send_error(std::string_view url, std::string_view reason) {
  return fmt::format("error sending request for url ({}): {}", url, reason);
}

std::string body_error(std::string_view reason) {
  return fmt::format("error reading response body: {}", reason);
}

// The URL part `part` of `url`, none when it has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  // The string was allocated by curl and must be released by curl's own function.
  curl_free(value);
  return out;
}

std::optional<Origin> origin_of(CURLU* url) {
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  // The flag fills in the scheme's port when the URL has none, so an https address with and
  // without ":443" yields the same origin.
  auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  return Origin{text::ascii_lower(*scheme), text::ascii_lower(*host), std::move(*port)};
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

std::string_view built_in_cloud_base_url() noexcept { return KORVANEL_CLOUD_BASE_URL; }

// The environment is read on each call. A value that is not valid UTF-8 is passed over for the
// built-in address.
std::string cloud_base_url() {
  if (const char* value = std::getenv("KORVANEL_CLOUD_BASE_URL");
      value != nullptr && text::is_valid_utf8(value)) {
    return value;
  }
  return std::string(built_in_cloud_base_url());
}

HttpClient::HttpClient()
    : HttpClient(Options{.user_agent = std::string(kUserAgent), .timeout = kDefaultTimeout}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)) { global_init(); }

std::string Origin::text() const { return fmt::format("{}://{}:{}", scheme, host, port); }

// Flags of 0 make curl reject a text without a scheme instead of guessing one. The copy supplies
// the terminating zero that a string_view may lack.
std::optional<Origin> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return origin_of(parsed.get());
}

// Returns the reason to refuse, or none when the address may be fetched. It serves the first URL
// and, through redirect_refusal, each redirect target.
std::optional<std::string> refusal(const Origin& origin, const std::optional<Origin>& lock) {
  if (origin.scheme != "https" && origin.scheme != "http") {
    return fmt::format("the scheme {} is not fetched", origin.scheme);
  }
  // Whoever sits on the path could answer a plain request; the loopback has no path.
  if (origin.scheme != "https" && !is_loopback_host(origin.host)) {
    return "plain http is used only with the loopback address";
  }
  if (lock && origin != *lock) {
    return fmt::format("{} is not the cloud's origin {}", origin.text(), lock->text());
  }
  return std::nullopt;
}

std::optional<std::string> redirect_refusal(const Origin& from, const Origin& to,
                                            bool https_redirects_only,
                                            const std::optional<Origin>& lock) {
  if (auto reason = refusal(to, lock)) return reason;
  // refusal has already limited plain http to the loopback. What is left to stop is a step down
  // from https, or plain http as a whole when the client demands https redirects.
  if (to.scheme != "https" && (from.scheme == "https" || https_redirects_only)) {
    return "a redirect may lead only to https";
  }
  return std::nullopt;
}

HttpResponse HttpClient::get(const std::string& url,
                             std::optional<std::chrono::milliseconds> timeout,
                             std::size_t max_body) const {
  return get(url, Request{.timeout = timeout, .max_body = max_body, .origin = std::nullopt});
}

// The body is gathered in memory, up to request.max_body. If the transfer throws, the partial body
// is lost with `response`.
HttpResponse HttpClient::get(const std::string& url, const Request& request) const {
  HttpResponse response;
  response.status = get_streamed(
      url, request, [&response](std::string_view piece) { response.body.append(piece); });
  return response;
}

// Pieces reach the sink as they arrive, so it may already have been given part of a body when an
// error is thrown. It also receives the body of an error status such as 404.
long HttpClient::get_streamed(const std::string& url, const Request& request,
                              const std::function<void(std::string_view)>& sink) const {
  constexpr int kMaxRedirects = 10;
  using Clock = std::chrono::steady_clock;
  // The request's own limit replaces the client's default; with neither, there is no limit.
  const std::optional<std::chrono::milliseconds> limit =
      request.timeout ? request.timeout : options_.timeout;
  // Fixed once before the first hop, so redirects share one time budget instead of starting
  // afresh.
  const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();

  // A relative or malformed URL is refused here rather than handed to curl, which would guess a
  // scheme and go looking for a host named after the text. The parsed handle itself goes to curl,
  // so what was judged is what is fetched.
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed) throw HttpError(HttpError::Stage::Send, send_error(url, "out of memory"));
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      rc != CURLUE_OK) {
    throw HttpError(HttpError::Stage::Send, send_error(url, curl_url_strerror(rc)));
  }
  std::optional<Origin> origin = origin_of(parsed.get());
  if (!origin) throw HttpError(HttpError::Stage::Send, send_error(url, "the URL names no host"));
  if (auto reason = refusal(*origin, request.origin)) {
    throw HttpError(HttpError::Stage::Send, send_error(url, *reason));
  }

  // Ten redirects are followed, which makes up to eleven requests; the eleventh redirect throws.
  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) throw HttpError(HttpError::Stage::Send, send_error(url, "out of memory"));
    CURL* h = easy.get();
    // New for each hop, so flags and byte counts of a redirect do not leak into the next answer.
    Transfer transfer;
    transfer.handle = h;
    transfer.max_body = request.max_body;
    transfer.sink = &sink;
    char error_text[CURL_ERROR_SIZE] = {};

    long timeout_ms = 0;  // none
    if (limit) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // curl reads 0 as no limit, so a deadline that has just passed must still give 1. With a
      // limit of 5000 ms and 4200 ms spent, the next hop gets 800.
      timeout_ms = std::max<long>(1, static_cast<long>(left.count()));
    }
    curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Off, so that curl cannot contact a redirect target before redirect_refusal has seen it.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS time-outs
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (options_.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent->c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      // Tested first because curl reports a throwing sink merely as a write error; the caller gets
      // its own exception back.
      if (transfer.sink_failure) std::rethrow_exception(transfer.sink_failure);
      // An oversized redirect body is not the answer's body, so it falls through to the Send error
      // below.
      if (transfer.too_large && !transfer.is_redirect()) {
        throw HttpError(HttpError::Stage::Body,
                        body_error(fmt::format("response body exceeds {} bytes", request.max_body)),
                        transfer.status);
      }
      // The buffer holds curl's more detailed message and stays empty when curl has none.
      const std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
      // The answer had begun once its final header block was in; a redirect's block is not final.
      if (transfer.headers_complete && !transfer.is_redirect()) {
        throw HttpError(HttpError::Stage::Body, body_error(reason), transfer.status);
      }
      throw HttpError(HttpError::Stage::Send, send_error(url, reason));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // A 3xx status without a Location, such as 304, is a final answer too.
    if (status < 300 || status > 399 || location == nullptr) return status;

    // curl has already resolved the Location against the address it came from.
    const std::string next(location);
    if (redirects == kMaxRedirects) {
      throw HttpError(HttpError::Stage::Send,
                      send_error(url, fmt::format("more than {} redirects", kMaxRedirects)));
    }
    std::unique_ptr<CURLU, UrlFree> next_parsed(curl_url());
    if (!next_parsed ||
        curl_url_set(next_parsed.get(), CURLUPART_URL, next.c_str(), 0) != CURLUE_OK) {
      throw HttpError(HttpError::Stage::Send,
                      send_error(url, fmt::format("unreadable redirect to {}", next)));
    }
    std::optional<Origin> next_origin = origin_of(next_parsed.get());
    std::optional<std::string> reason =
        next_origin
            ? redirect_refusal(*origin, *next_origin, options_.https_redirects_only, request.origin)
            : std::optional<std::string>("the address names no host");
    if (reason) {
      throw HttpError(HttpError::Stage::Send,
                      send_error(url, fmt::format("redirect to {} refused: {}", next, *reason)));
    }
    easy.reset();  // it refers to the handle replaced below
    parsed = std::move(next_parsed);
    origin = std::move(next_origin);
  }
}

// Built on first use, which the language makes thread-safe for a static local. Calls can share it
// because each transfer creates its own curl handle.
const HttpClient& http_client() {
  static const HttpClient client;
  return client;
}

// Meant for statuses from 400 up: whatever lies below 500 is worded as a client error.
std::string status_error_text(long status, std::string_view url) {
  const char* kind = status >= 500 ? "server error" : "client error";
  return fmt::format("HTTP status {} ({}) for url ({})", kind, status, url);
}

std::string decode_error_text(std::string_view reason) {
  return fmt::format("error decoding response body: {}", reason);
}

}  // namespace korvanel::cloud
