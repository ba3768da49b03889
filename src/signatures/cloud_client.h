// The one HTTP client the program talks to its cloud service with: signature manifests and
// bundles, and file reputation answers.
//
// Requests are GET only, over https (plain http only to the loopback, as the tests use), with the
// user agent "Korvanel/<version>" and a whole-request time-out (8 seconds unless a request sets its
// own) that covers sending, following redirects, waiting for the answer and reading its whole
// body. Redirects are followed here rather than by libcurl, so that each address on the way is
// judged as the first one is; a request may also be held to one origin (scheme, host and port),
// which its redirects may not leave. Each request gets its own curl handle, so one HttpClient
// serves any number of threads at once; `http_client()` is the process's shared one
// (CLOUD_HTTP_CLIENT), built on first use.
//
// A failure says where it happened: before a response arrived (Stage::Send) or while its body was
// read (Stage::Body). A response of any status is returned to the caller, who decides which
// statuses it accepts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanel::cloud {

inline constexpr std::string_view kUserAgent = "Korvanel/" KORVANEL_VERSION;
inline constexpr std::chrono::milliseconds kDefaultTimeout{8000};
// Bodies above this are refused while they are read: no answer of the cloud comes near it, and a
// body that get() answers is held in memory as a whole.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{256} << 20;

// The cloud service's origin fixed at build time (CMake cache variable KORVANEL_CLOUD_BASE_URL).
std::string_view built_in_cloud_base_url() noexcept;

// The one origin every cloud request derives from (signature updates, reputation lookups, the
// program's update check and the page's policy): the environment variable KORVANEL_CLOUD_BASE_URL
// when it is set and valid UTF-8 (used as it is, even empty), else the built-in origin. Read on
// every call, so a test or a mirror points the whole program elsewhere with one variable.
std::string cloud_base_url();

class HttpError : public Error {
 public:
  enum class Stage { Send, Body };
  HttpError(Stage stage, const std::string& text, long status = 0,
            std::source_location where = std::source_location::current())
      : Error(text, where), stage_(stage), status_(status) {}
  Stage stage() const noexcept { return stage_; }
  // Stage::Body: the status of the answer whose body failed; 0 otherwise.
  long status() const noexcept { return status_; }

 private:
  Stage stage_;
  long status_;
};

// Where a URL leads as libcurl reads it: its scheme and host in lower case, and its port (the
// scheme's own when the URL names none). Decisions about a URL are made on this, never on its text:
// "http://127.0.0.1:@other.example/" leads to other.example.
struct Origin {
  std::string scheme;
  std::string host;  // an IPv6 address in brackets, as in a URL
  std::string port;

  bool operator==(const Origin&) const = default;
  // "https://cloud.example:443"
  std::string text() const;
};

// None when libcurl cannot read `url` as an absolute URL of a scheme it knows.
std::optional<Origin> origin_of(std::string_view url);

// Whether a request may be sent to `origin`: https, or plain http to the loopback (127.0.0.1,
// [::1] or localhost); a request held to `lock` must also lie on it. The reason for a refusal,
// none when it may go.
std::optional<std::string> refusal(const Origin& origin, const std::optional<Origin>& lock);

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  struct Options {
    std::optional<std::string> user_agent;
    std::optional<std::chrono::milliseconds> timeout;  // none: no limit
    // Redirects may lead only to https (downloads whose integrity rests on the transport).
    bool https_redirects_only = false;
  };

  struct Request {
    // Replaces the client's time-out for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // A larger body fails the request while it is read.
    std::size_t max_body = kDefaultMaxBody;
    // The one origin the request and its redirects may use (a download whose integrity rests on
    // the connection to it).
    std::optional<Origin> origin;
  };

  // The program's settings: kUserAgent and kDefaultTimeout.
  HttpClient();
  explicit HttpClient(Options options);

  // Sends GET to `url` and reads the whole body. `timeout` replaces the client's time-out for this
  // request. Redirects are followed (at most 10; see redirect_refusal for where they may lead).
  // Throws HttpError: Stage::Send when the request cannot be sent, is refused (`refusal`), or no
  // response arrives in time, Stage::Body when the body cannot be read in full (a time-out while
  // reading it included) or grows beyond `max_body` bytes.
  HttpResponse get(const std::string& url,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   std::size_t max_body = kDefaultMaxBody) const;
  HttpResponse get(const std::string& url, const Request& request) const;

  // As get, but the final answer's body goes to `sink` piece by piece as it arrives and is never
  // held here: memory stays bounded whatever the server sends. Answers the status. An exception
  // `sink` throws ends the transfer and is thrown on from here as it is.
  long get_streamed(const std::string& url, const Request& request,
                    const std::function<void(std::string_view)>& sink) const;

 private:
  Options options_;
};

// Why a redirect from `from` to `to` is not followed, none when it is: `to` must pass `refusal`
// (with `lock`), a request that began over https never continues over plain http (whoever sits on
// the path could answer it), and `https_redirects_only` keeps even a plain-http request's
// redirects to https.
std::optional<std::string> redirect_refusal(const Origin& from, const Origin& to,
                                            bool https_redirects_only,
                                            const std::optional<Origin>& lock);

// CLOUD_HTTP_CLIENT: built once, thread-safe; later callers share it.
const HttpClient& http_client();

// The text of a refused status, as the callers put it after their prefix:
// "HTTP status client error (404) for url (http://...)".
std::string status_error_text(long status, std::string_view url);

// The text of a body that is not the JSON document a caller expected.
std::string decode_error_text(std::string_view reason);

}  // namespace korvanel::cloud
