// The one HTTP client the program talks to its cloud service with: signature manifests and
// bundles, and file reputation answers.
//
// Requests are GET only, over https (or plain http, which the tests use on 127.0.0.1), with the
// user agent "Korvanel/0.1.3" and a whole-request time-out (8 seconds unless a request sets its
// own) that covers sending, waiting for the answer and reading its whole body. Each request gets
// its own curl handle, so one HttpClient serves any number of threads at once; `http_client()` is
// the process's shared one (CLOUD_HTTP_CLIENT), built on first use.
//
// A failure says where it happened: before a response arrived (Stage::Send) or while its body was
// read (Stage::Body). A response of any status is returned to the caller, who decides which
// statuses it accepts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvanel::cloud {

inline constexpr std::string_view kUserAgent = "Korvanel/0.1.3";
inline constexpr std::chrono::milliseconds kDefaultTimeout{8000};
// Bodies above this are refused while they are read: no answer of the cloud comes near it, and a
// body is held in memory as a whole.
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

  // The program's settings: kUserAgent and kDefaultTimeout.
  HttpClient();
  explicit HttpClient(Options options);

  // Sends GET to `url` and reads the whole body. `timeout` replaces the client's time-out for this
  // request. Redirects are followed (at most 10, never from https to http). Throws HttpError: Stage::Send when the request
  // cannot be sent or no response arrives in time, Stage::Body when the body cannot be read in full
  // (a time-out while reading it included) or grows beyond `max_body` bytes.
  HttpResponse get(const std::string& url,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   std::size_t max_body = kDefaultMaxBody) const;

 private:
  Options options_;
};

// The schemes a redirect of a request for `url` may lead to: a request that began over https
// never continues over plain http (whoever sits on the path could answer it), and
// `https_redirects_only` keeps even a plain-http request's redirects to https.
std::string_view redirect_protocols(std::string_view url, bool https_redirects_only) noexcept;

// CLOUD_HTTP_CLIENT: built once, thread-safe; later callers share it.
const HttpClient& http_client();

// The text of a refused status, as the callers put it after their prefix:
// "HTTP status client error (404) for url (http://...)".
std::string status_error_text(long status, std::string_view url);

// The text of a body that is not the JSON document a caller expected.
std::string decode_error_text(std::string_view reason);

}  // namespace korvanel::cloud
