// The updater's HTTPS GET: the program's cloud client (plain http only to the loopback address, for
// tests), held to https redirects.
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
};

// Fetches `url` (https, or http to the loopback address for local testing; redirects only to
// https). Throws Error with the client's text (a body above `max_body` included).
HttpResponse http_get(const std::string& url, const HttpOptions& options);

// Whether `url` may be fetched: https, or http to the loopback (127.0.0.1, [::1] or localhost),
// judged on the host libcurl reads from it (cloud::refusal), not on its text.
bool is_fetchable_url(std::string_view url);

}  // namespace korvanel::shell
