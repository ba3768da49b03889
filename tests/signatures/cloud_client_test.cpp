/*
 * Tests the HTTP client against FakeCloud servers on loopback addresses, together with the
 * functions that decide where a request may go. Any HTTP status comes back as a response, while a
 * failed transfer or a refused address throws HttpError, whose stage says whether the answer had
 * begun. origin_of and redirect_refusal are first tested alone on tables of cases; later tests
 * send real requests and count hits to prove that a refused host was never contacted.
 */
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
  // Only HttpError is turned into a word; any other exception leaves the helper and fails the
  // test.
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
  // A 404 does not throw: the caller has to look at the status, and the body is still delivered.
  const HttpResponse missing = client.get(cloud.url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nope");

  ASSERT_EQ(cloud.requests().size(), 2u);
  for (const auto& request : cloud.requests()) EXPECT_EQ(request.user_agent, "Korvanel/" KORVANEL_VERSION);
}

TEST(CloudClientTest, FailuresSayWhetherTheAnswerHadBegun) {
  FakeCloud cloud;
  const std::string body(2000, 'x');
  // Each path breaks at a different point. /silent never sends its headers, so the failure belongs
  // to sending; /cut and /stalls fail after the headers, so it belongs to the body.
  cloud.set("/cut", FakeCloud::Reply{200, body, FakeCloud::Mode::Truncated});
  cloud.set("/silent", FakeCloud::Reply{200, body, FakeCloud::Mode::StallHeaders});
  cloud.set("/stalls", FakeCloud::Reply{200, body, FakeCloud::Mode::StallBody});
  cloud.set("/big", 200, body);
  const HttpClient client;
  const auto short_wait = std::chrono::milliseconds(300);

  EXPECT_EQ(stage_of(client, cloud.url("/cut")), "body");
  EXPECT_EQ(stage_of(client, cloud.url("/silent"), short_wait), "send");
  EXPECT_EQ(stage_of(client, cloud.url("/stalls"), short_wait), "body");
  // The limit is inclusive: the 2000-byte body is refused at 1999 and accepted at 2000.
  EXPECT_EQ(stage_of(client, cloud.url("/big"), std::nullopt, 1999), "body");
  EXPECT_EQ(stage_of(client, cloud.url("/big"), std::nullopt, 2000), "ok");
  // Text that is no absolute URL, and a scheme other than http or https, fail before any answer
  // could begin.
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
    // Only the start of the message is fixed; the reason after the colon is left open.
    EXPECT_THAT(e.what(), StartsWith("error sending request for url (signatures.bin): "));
  }
  EXPECT_EQ(status_error_text(404, "http://h/x"),
            "HTTP status client error (404) for url (http://h/x)");
  EXPECT_EQ(status_error_text(502, "http://h/x"),
            "HTTP status server error (502) for url (http://h/x)");
  EXPECT_THAT(decode_error_text("missing field `x`"), HasSubstr("missing field `x`"));
}

TEST(CloudClientTest, BaseUrlIsAnOriginWithoutTrailingSlash) {
  // The base must end without a slash because paths such as /api/manifest bring their own, and
  // joining them would give two.
  const std::string_view base = built_in_cloud_base_url();
  EXPECT_TRUE(base.starts_with("https://") || base.starts_with("http://")) << base;
  EXPECT_FALSE(base.ends_with("/")) << base;
}

TEST(CloudClientTest, OriginsAreReadAsLibcurlReadsTheUrl) {
  struct Case {
    const char* url;
    std::optional<Origin> origin;
  };
  // Scheme and host are compared in lower case and a missing port becomes the scheme's default, so
  // two spellings of one origin are equal. An IPv6 host keeps its brackets. Text without a scheme,
  // and a file URL, have no origin.
  const Case cases[] = {
      {"https://Cloud.Example/api/manifest", Origin{"https", "cloud.example", "443"}},
      {"HTTP://127.0.0.1/x", Origin{"http", "127.0.0.1", "80"}},
      {"http://127.0.0.1:8080/x", Origin{"http", "127.0.0.1", "8080"}},
      {"http://[::1]:9/x", Origin{"http", "[::1]", "9"}},
      // What comes before an @ is the user's name and password, not the host.
      {"http://127.0.0.1:@other.example/", Origin{"http", "other.example", "80"}},
      {"http://127.0.0.1:1@127.0.0.2:1/", Origin{"http", "127.0.0.2", "1"}},
      {"bundle.bin", std::nullopt},
      {"", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;
}

TEST(CloudClientTest, RedirectsStayWhereTheRequestMayGo) {
  const Origin tls{"https", "cloud.example", "443"};
  const Origin plain{"http", "127.0.0.1", "8080"};
  const Origin other{"https", "cdn.example", "443"};
  struct Case {
    const char* name;
    Origin from, to;
    bool https_only;
    // When set, the redirect must stay within this origin; scheme, host and port all have to
    // match, so port 8081 is refused under a lock on 8080.
    std::optional<Origin> lock;
    bool followed;
  };
  const Case cases[] = {
      {"https to https", tls, other, false, std::nullopt, true},
      {"https to http", tls, plain, false, std::nullopt, false},
      {"http to http", plain, plain, false, std::nullopt, true},
      {"http to http, https only", plain, plain, true, std::nullopt, false},
      {"within the lock", tls, tls, false, tls, true},
      {"out of the lock", tls, other, false, tls, false},
      {"to another port", plain, Origin{"http", "127.0.0.1", "8081"}, false, plain, false},
      {"to another scheme", tls, Origin{"ftp", "cloud.example", "21"}, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // redirect_refusal yields something only when it refuses, so an empty result means the
    // redirect is followed.
    EXPECT_EQ(!redirect_refusal(c.from, c.to, c.https_only, c.lock), c.followed) << c.name;
  }
}

TEST(CloudClientTest, PlainHttpGoesOnlyToTheLoopbackHostTheUrlReallyNames) {
  FakeCloud other("127.0.0.2");  // stands for another machine
  other.set("/x", 200, "from the other host");
  FakeCloud cloud;
  // In Redirect mode the reply's text is the address to go to, not a body. This one starts at the
  // allowed loopback host and leads to the other server.
  cloud.set("/to-other", FakeCloud::Reply{302, other.url("/x"), FakeCloud::Mode::Redirect});
  cloud.set("/x", 200, "from the loopback");
  const std::string p = std::to_string(other.port());
  const HttpClient client;
  // The loopback address must be the whole host: as a user name, or as the first part of a longer
  // DNS name, it does not count. The last entry shows that the rule is applied again to a
  // redirect's target.
  for (const std::string& url : {
           other.url("/x"),
           // The loopback's address before an @ is only a user name and password.
           "http://127.0.0.1:@127.0.0.2:" + p + "/x",
           "http://127.0.0.1:" + p + "@127.0.0.2:" + p + "/x",
           "http://localhost:" + p + "@127.0.0.2:" + p + "/x",
           "http://127.0.0.1.nip.io:" + p + "/x",
           cloud.url("/to-other"),
       }) {
    SCOPED_TRACE(url);
    try {
      client.get(url);
      ADD_FAILURE() << "fetched";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.stage(), HttpError::Stage::Send);
      EXPECT_THAT(e.what(), HasSubstr("plain http is used only with the loopback address"));
    }
  }
  // No hits proves that the requests were refused before being sent, not merely that their answers
  // were thrown away.
  EXPECT_EQ(other.hits("/x"), 0);
  // The scheme is matched without regard to case, and the real loopback server still answers on
  // the same path.
  EXPECT_EQ(client.get("HTTP://127.0.0.1:" + std::to_string(cloud.port()) + "/x").body,
            "from the loopback");
}

TEST(CloudClientTest, PlainHttpReachesTheIPv6Loopback) {
  std::unique_ptr<FakeCloud> cloud;
  try {
    cloud = std::make_unique<FakeCloud>("::1");
  } catch (const std::runtime_error& e) {
    // A machine without IPv6 cannot bind the address, which says nothing about the client, so the
    // test is skipped.
    GTEST_SKIP() << e.what();
  }
  cloud->set("/x", 200, "from the IPv6 loopback");
  ASSERT_TRUE(cloud->base_url().starts_with("http://[::1]:")) << cloud->base_url();
  EXPECT_EQ(HttpClient().get(cloud->url("/x")).body, "from the IPv6 loopback");
}

TEST(CloudClientTest, FollowsRedirectsAndDropsTheirBodies) {
  FakeCloud cloud;
  // The first hop names a path only, to be resolved against the current URL; the second gives a
  // full URL. Both stay on this server, as the origin passed with the request below demands.
  cloud.set("/a", FakeCloud::Reply{301, "/b", FakeCloud::Mode::Redirect});
  cloud.set("/b", FakeCloud::Reply{302, cloud.url("/c"), FakeCloud::Mode::Redirect});
  cloud.set("/c", 200, "the answer");
  cloud.set("/loop", FakeCloud::Reply{302, "/loop", FakeCloud::Mode::Redirect});
  const HttpClient client;

  const HttpResponse answer =
      client.get(cloud.url("/a"), HttpClient::Request{.timeout = std::nullopt,
                                                      .max_body = kDefaultMaxBody,
                                                      .origin = origin_of(cloud.base_url())});
  EXPECT_EQ(answer.status, 200);
  // The body holds the last answer alone, with nothing from the two redirects before it.
  EXPECT_EQ(answer.body, "the answer");
  EXPECT_EQ(cloud.hits("/c"), 1);

  try {
    client.get(cloud.url("/loop"));
    FAIL() << "an endless redirect was followed to its end";
  } catch (const HttpError& e) {
    // A redirect that is given up counts as a sending failure, since the final answer never began.
    EXPECT_EQ(e.stage(), HttpError::Stage::Send);
    EXPECT_THAT(e.what(), HasSubstr("more than 10 redirects"));
  }
  // The first request plus ten followed redirects make 11 hits; the eleventh redirect is the one
  // refused.
  EXPECT_EQ(cloud.hits("/loop"), 11);
}

}  // namespace
}  // namespace korvanel::cloud
