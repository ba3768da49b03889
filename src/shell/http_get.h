// A small HTTPS GET for the updater (libcurl, one easy handle per request).
//
// Blocking; call it from a worker thread, never from the GTK thread. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace korvanel::shell {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpOptions {
  std::chrono::seconds timeout{30};
  std::size_t max_body = 1 << 20;  // a larger body fails the request
  std::string user_agent = "Korvanel/" KORVANEL_VERSION;
};

// Fetches `url` (https, or http to the loopback address for local testing; redirects only to
// https). Throws Error with libcurl's text, or "response too large".
HttpResponse http_get(const std::string& url, const HttpOptions& options);

// Whether `url` may be fetched: https, or http to 127.0.0.1 / localhost.
bool is_fetchable_url(std::string_view url);

}  // namespace korvanel::shell
