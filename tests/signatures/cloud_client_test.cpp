#include "signatures/cloud_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_cloud.h"

namespace korvanel::cloud {
namespace {

using testing::FakeCloud;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The stage of the client's failure for `url`, or "ok".
std::string stage_of(const HttpClient& client, const std::string& url,
                     std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                     std::size_t max_body = kDefaultMaxBody) {
  try {
    client.get(url, timeout, max_body);
    return "ok";
  } catch (const HttpError& e) {
    return e.stage() == HttpError::Stage::Send ? "send" : "body";
  }
}

TEST(CloudClientTest, SendsTheProductUserAgentAndReturnsAnyStatus) {
  FakeCloud cloud;
  cloud.set("/api/manifest", 200, "{\"a\":1}");
  cloud.set("/missing", 404, "nope");
  const HttpClient client;

  const HttpResponse ok = client.get(cloud.url("/api/manifest"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"a\":1}");
  const HttpResponse missing = client.get(cloud.url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nope");

  ASSERT_EQ(cloud.requests().size(), 2u);
  for (const auto& request : cloud.requests()) EXPECT_EQ(request.user_agent, "Korvanel/0.1.3");
}

TEST(CloudClientTest, FailuresSayWhetherTheAnswerHadBegun) {
  FakeCloud cloud;
  const std::string body(2000, 'x');
  cloud.set("/cut", FakeCloud::Reply{200, body, FakeCloud::Mode::Truncated});
  cloud.set("/silent", FakeCloud::Reply{200, body, FakeCloud::Mode::StallHeaders});
  cloud.set("/stalls", FakeCloud::Reply{200, body, FakeCloud::Mode::StallBody});
  cloud.set("/big", 200, body);
  const HttpClient client;
  const auto short_wait = std::chrono::milliseconds(300);

  EXPECT_EQ(stage_of(client, cloud.url("/cut")), "body");
  EXPECT_EQ(stage_of(client, cloud.url("/silent"), short_wait), "send");
  EXPECT_EQ(stage_of(client, cloud.url("/stalls"), short_wait), "body");
  EXPECT_EQ(stage_of(client, cloud.url("/big"), std::nullopt, 1999), "body");
  EXPECT_EQ(stage_of(client, cloud.url("/big"), std::nullopt, 2000), "ok");
  EXPECT_EQ(stage_of(client, "bundle.bin"), "send");
  EXPECT_EQ(stage_of(client, ""), "send");
  EXPECT_EQ(stage_of(client, "ftp://127.0.0.1/x"), "send");
}

TEST(CloudClientTest, ErrorTextsNameTheUrl) {
  const HttpClient client;
  try {
    client.get("signatures.bin");
    FAIL() << "a relative URL cannot be sent";
  } catch (const HttpError& e) {
    EXPECT_THAT(e.what(), StartsWith("error sending request for url (signatures.bin): "));
  }
  EXPECT_EQ(status_error_text(404, "http://h/x"),
            "HTTP status client error (404) for url (http://h/x)");
  EXPECT_EQ(status_error_text(502, "http://h/x"),
            "HTTP status server error (502) for url (http://h/x)");
  EXPECT_THAT(decode_error_text("missing field `x`"), HasSubstr("missing field `x`"));
}

TEST(CloudClientTest, BaseUrlIsAnOriginWithoutTrailingSlash) {
  const std::string_view base = built_in_cloud_base_url();
  EXPECT_TRUE(base.starts_with("https://") || base.starts_with("http://")) << base;
  EXPECT_FALSE(base.ends_with("/")) << base;
}

struct RedirectCase {
  const char* url;
  bool https_only;
  std::string_view allowed;
};

TEST(CloudClientTest, ARequestBegunOverHttpsNeverFollowsARedirectToHttp) {
  const RedirectCase cases[] = {
      {"https://cloud.example/manifest.json", false, "https"},
      {"HTTPS://cloud.example/b/signatures.bin", false, "https"},
      {"https://cloud.example/x", true, "https"},
      {"http://127.0.0.1:8080/manifest.json", false, "http,https"},
      {"http://127.0.0.1:8080/latest.json", true, "https"},
      {"", false, "http,https"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirect_protocols(c.url, c.https_only), c.allowed) << c.url;
  }
}

}  // namespace
}  // namespace korvanel::cloud
