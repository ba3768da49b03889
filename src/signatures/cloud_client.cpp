#include "signatures/cloud_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/text.h"

#ifndef KORVANEL_CLOUD_BASE_URL
#define KORVANEL_CLOUD_BASE_URL "https://cloud.korvanel.app"
#endif

namespace korvanel::cloud {
namespace {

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
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  std::string body;
  bool too_large = false;
  // The last header block ended (a status line and its headers up to the blank line). With
  // redirects a new status line starts a new block.
  bool headers_complete = false;
  long status = 0;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer.headers_complete = false;
  } else if (line == "\r\n" || line == "\n") {
    transfer.headers_complete = true;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &transfer.status);
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > transfer.max_body - transfer.body.size()) {
    transfer.too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  transfer.body.append(data, n);
  return n;
}

std::string send_error(std::string_view url, std::string_view reason) {
  return fmt::format("error sending request for url ({}): {}", url, reason);
}

std::string body_error(std::string_view reason) {
  return fmt::format("error reading response body: {}", reason);
}

}  // namespace

std::string_view built_in_cloud_base_url() noexcept { return KORVANEL_CLOUD_BASE_URL; }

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

std::string_view redirect_protocols(std::string_view url, bool https_redirects_only) noexcept {
  const bool https = url.size() >= 8 && text::ascii_iequals(url.substr(0, 8), "https://");
  return https || https_redirects_only ? "https" : "http,https";
}

HttpResponse HttpClient::get(const std::string& url,
                             std::optional<std::chrono::milliseconds> timeout,
                             std::size_t max_body) const {
  // A relative or malformed URL is refused here rather than handed to curl, which would guess a
  // scheme and go looking for a host named after the text.
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed) throw HttpError(HttpError::Stage::Send, send_error(url, "out of memory"));
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      rc != CURLUE_OK) {
    throw HttpError(HttpError::Stage::Send, send_error(url, curl_url_strerror(rc)));
  }

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) throw HttpError(HttpError::Stage::Send, send_error(url, "out of memory"));
  CURL* h = easy.get();
  Transfer transfer;
  transfer.handle = h;
  transfer.max_body = max_body;
  char error_text[CURL_ERROR_SIZE] = {};

  const std::optional<std::chrono::milliseconds> limit = timeout ? timeout : options_.timeout;
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   redirect_protocols(url, options_.https_redirects_only).data());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS time-outs
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit ? static_cast<long>(limit->count()) : 0L);
  if (options_.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent->c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{status, std::move(transfer.body)};
  }
  if (transfer.too_large) {
    throw HttpError(HttpError::Stage::Body,
                    body_error(fmt::format("response body exceeds {} bytes", max_body)),
                    transfer.status);
  }
  const std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
  // The answer had begun once its final header block was in; a redirect's block is not final.
  const bool answered =
      transfer.headers_complete && (transfer.status < 300 || transfer.status > 399);
  if (answered) throw HttpError(HttpError::Stage::Body, body_error(reason), transfer.status);
  throw HttpError(HttpError::Stage::Send, send_error(url, reason));
}

const HttpClient& http_client() {
  static const HttpClient client;
  return client;
}

std::string status_error_text(long status, std::string_view url) {
  const char* kind = status >= 500 ? "server error" : "client error";
  return fmt::format("HTTP status {} ({}) for url ({})", kind, status, url);
}

std::string decode_error_text(std::string_view reason) {
  return fmt::format("error decoding response body: {}", reason);
}

}  // namespace korvanel::cloud
