#include "shell/http_get.h"

#include "signatures/cloud_client.h"
#include "util/error.h"

namespace korvanel::shell {

bool is_fetchable_url(std::string_view url) {
  const std::optional<cloud::Origin> origin = cloud::origin_of(url);
  return origin && !cloud::refusal(*origin, std::nullopt);
}

HttpResponse http_get(const std::string& url, const HttpOptions& options) {
  if (!is_fetchable_url(url)) throw Error("refusing to fetch " + url + ": only https is allowed");
  // The program's one HTTP client, held to https redirects: an update package is trusted only
  // through its signature, and its release record only through the transport.
  static const cloud::HttpClient client(cloud::HttpClient::Options{
      .user_agent = std::string(cloud::kUserAgent),
      .timeout = std::nullopt,
      .https_redirects_only = true,
  });
  const cloud::HttpResponse response =
      client.get(url, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout),
                 options.max_body);
  return HttpResponse{response.status, response.body};
}

}  // namespace korvanel::shell
