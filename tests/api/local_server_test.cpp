#include "api/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "api/url_protection.h"
#include "command_line.h"
#include "network/blocklist.h"
#include "paths.h"
#include "quarantine/quarantine_store.h"
#include "realtime/realtime_state.h"
#include "realtime/realtime_watcher.h"
#include "records/alerts.h"
#include "scanner/file_hash.h"
#include "support/injected_faults.h"
#include "support/test_support.h"
#include "util/os_error.h"
#include "util/text.h"

namespace korvanel::api::local_server {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using Clock = std::chrono::steady_clock;

// How long a test waits for an answer or a state before it calls it missing: far past what a
// loaded machine takes, since a wait ends as soon as what it waits for is there.
constexpr std::chrono::seconds kAnswerWait{60};

// The health probe names the version `--version` prints ("Korvanel 0.1.3\n"): the build's.
std::string health_answer() {
  std::string version = version_text();
  version = version.substr(version.find(' ') + 1);
  version.pop_back();
  return fmt::format(R"({{"status":"ok","version":"{}"}})", version);
}

constexpr std::string_view kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";

// One answer as it came off the wire.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  bool closed = false;  // the server closed the connection after this answer

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// A client socket that sends exactly the bytes given, for requests a library client would not
// send (odd targets, repeated headers, slow or idle clients).
class RawClient {
 public:
  // To 127.0.0.1, or ::1 with `v6`.
  explicit RawClient(int port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (v6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(static_cast<std::uint16_t>(port));
      address.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) const {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Sends what the server takes, for clients that go on sending after it has answered.
  void send_some(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Whether the server has closed the connection, without waiting.
  bool closed_now() {
    pollfd p{fd_, POLLIN, 0};
    while (!eof_ && ::poll(&p, 1, 0) > 0) fill(Clock::now() + std::chrono::milliseconds(10));
    return eof_;
  }

  // Reads one answer; status 0 when none came. The answer to HEAD has no body.
  Reply read(std::chrono::milliseconds limit = kAnswerWait, bool head_only = false) {
    const Clock::time_point until = Clock::now() + limit;
    Reply reply;
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(until)) return reply;
    }
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    reply.status = std::stoi(head.substr(9, 3));
    while (line_end != std::string::npos) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next - line_end - 2);
      const std::size_t colon = line.find(':');
      reply.headers.emplace_back(text::ascii_lower(line.substr(0, colon)),
                                 std::string(text::trim(line.substr(colon + 1))));
      line_end = next;
    }
    const std::size_t length =
        head_only ? 0 : std::stoul(reply.header("content-length").value_or("0"));
    while (buffer_.size() < length) {
      if (!fill(until)) break;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, std::min(length, buffer_.size()));
    return reply;
  }

  // Whether the server closes the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    const Clock::time_point until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (!fill(until)) return eof_;
    }
    return eof_;
  }

 private:
  bool fill(Clock::time_point until) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure();
    start();
  }
  void TearDown() override { stop(); }

  void configure() {
    config.token = std::string(kToken);
    config.is_blocked = [this](std::string_view url) { return list.is_blocked(url); };
    config.record_block = [this](const BlockReport& report) {
      std::lock_guard lock(mutex);
      reports.push_back(report);
    };
    config.report = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
  void start() {
    server = std::make_unique<LocalServer>(app, config);
    server->bind("127.0.0.1", 0);
    thread = std::thread([this] { server->serve(); });
    while (!server->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (!server) return;
    server->stop();
    thread.join();
    server.reset();
  }
  void restart() {
    stop();
    start();
  }

  int port() const { return server->port(); }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
  std::string auth() const { return "Authorization: Bearer " + std::string(kToken) + "\r\n"; }

  // One request on a fresh connection.
  // With `check_close`, also waits a moment to see whether the server closes the connection.
  Reply request(std::string_view method, std::string_view target, std::string headers,
                std::string_view body = {}, bool check_close = false) {
    RawClient client(port());
    EXPECT_TRUE(client.connected());
    std::string bytes = fmt::format("{} {} HTTP/1.1\r\n{}", method, target, headers);
    if (!body.empty() || method == "POST") bytes += fmt::format("Content-Length: {}\r\n", body.size());
    bytes += "\r\n";
    bytes += body;
    client.send(bytes);
    Reply reply = client.read(kAnswerWait, method == "HEAD");
    if (check_close) reply.closed = client.closed_within(kAnswerWait);
    return reply;
  }
  Reply post(std::string_view target, std::string_view body) {
    return request("POST", target, host() + auth() + "Content-Type: application/json\r\n", body);
  }

  // The real client of the flood tests: /health and a URL check on fresh connections, each pair
  // answered. A client shut out, or waiting for a worker that a flood holds, is answered never or
  // only when the flood's connections time out, which each test sets far past kAnswerWait; how
  // long an answer takes on a loaded machine is not measured.
  void expect_prompt_answers(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      EXPECT_EQ(request("GET", "/health", host()).status, 200) << "round " << i;
      EXPECT_EQ(post("/check-url", R"({"url":"evil.example"})").body,
                R"({"blocked":true,"reason":"urlhaus"})")
          << "round " << i;
    }
  }

  std::vector<std::string> stderr_lines() {
    std::lock_guard lock(mutex);
    return lines;
  }

  TempDir dir;
  std::shared_ptr<HeadlessAppHandle> app = std::make_shared<HeadlessAppHandle>(dir / "data");
  network::Blocklist list = network::Blocklist::from_texts(
      std::vector<std::string_view>{"evil.example", "phish.test"});
  LocalServerConfig config;
  std::unique_ptr<LocalServer> server;
  std::thread thread;
  std::mutex mutex;
  std::vector<BlockReport> reports;  // guarded by mutex
  std::vector<std::string> lines;    // guarded by mutex
};

void expect_cors(const Reply& reply, std::string_view origin) {
  EXPECT_EQ(reply.header("access-control-allow-origin"), std::string(origin));
  EXPECT_EQ(reply.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(reply.header("access-control-allow-headers"), "Authorization, Content-Type");
  EXPECT_EQ(reply.header("access-control-max-age"), "600");
  EXPECT_FALSE(reply.header("access-control-allow-credentials"));
  EXPECT_FALSE(reply.header("vary"));
}

TEST_F(LocalServerTest, PreflightAnswersEveryTargetWithoutToken) {
  for (const std::string& headers : {host(), host() + auth(), host() + "Authorization: x\r\n"}) {
    const Reply reply = request("OPTIONS", "/no/such/place", headers);
    EXPECT_EQ(reply.status, 204);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_FALSE(reply.header("content-type"));
    expect_cors(reply, "*");
  }
}

TEST_F(LocalServerTest, HealthNeedsNoTokenButOnlyOnItsExactTarget) {
  const Reply health = request("GET", "/health", host());
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, health_answer());
  EXPECT_EQ(health.header("content-type"), "application/json");
  expect_cors(health, "*");

  const std::tuple<const char*, const char*, bool, int> cases[] = {
      {"GET", "/health?x=1", false, 401},
      {"GET", "/health?x=1", true, 404},
      {"GET", "/health/", false, 401},
      {"HEAD", "/health", true, 404},
      {"GET", "/check-url", true, 404},
      {"GET", "/nowhere", false, 401},
      {"DELETE", "/nowhere", true, 404},
      // The target is compared as sent: encodings never reach another route.
      {"GET", "/%68ealth", false, 401},
      {"GET", "/%68ealth", true, 404},
      {"GET", "/health%3F", false, 401},
      {"GET", "//health", false, 401},
  };
  for (const auto& [method, target, with_token, status] : cases) {
    const Reply reply =
        request(method, target, host() + (with_token ? auth() : ""), {}, status == 401);
    EXPECT_EQ(reply.status, status) << method << " " << target;
    if (status == 401) {
      EXPECT_EQ(reply.body, R"({"error":"unauthorized"})");
      EXPECT_TRUE(reply.closed) << "a refused request ends its connection";
    }
    if (status == 404 && std::string_view(method) != "HEAD") {
      EXPECT_EQ(reply.body, R"({"error":"not_found"})");
    }
  }
  // POST /health has its body read and is not found.
  const Reply posted = request("POST", "/health", host(), "{}");
  EXPECT_EQ(posted.status, 404);
}

TEST_F(LocalServerTest, TheTokenMustBeExact) {
  std::string wrong(kToken);
  wrong.back() = 'X';
  const std::pair<std::string, int> cases[] = {
      {auth(), 200},
      {"authorization: Bearer " + std::string(kToken) + "\r\n", 200},  // header names: any case
      {"Authorization: bearer " + std::string(kToken) + "\r\n", 401},
      {"Authorization: Bearer  " + std::string(kToken) + "\r\n", 401},
      {"Authorization: Bearer " + std::string(kToken) + " \r\n", 401},  // blanks after it
      {"Authorization: Bearer " + std::string(kToken) + "\t\r\n", 401},
      {"Authorization: Bearer " + std::string(kToken) + "x\r\n", 401},
      {"Authorization: Bearer " + wrong + "\r\n", 401},
      {"Authorization: Bearer " + std::string(kToken.substr(1)) + "\r\n", 401},
      {"Authorization: Bearer\r\n", 401},
      {"", 401},
      {"Authorization: Bearer " + wrong + "\r\n" + auth(), 401},  // only the first one counts
      {auth() + "Authorization: Bearer " + wrong + "\r\n", 200},
  };
  for (const auto& [headers, status] : cases) {
    const Reply reply =
        request("POST", "/check-url", host() + headers, R"({"url":"http://a.example/"})");
    EXPECT_EQ(reply.status, status) << headers;
  }
  // A token value with a trailing space, as the server sees it after its own header parsing.
  EXPECT_FALSE(authorization_matches("Bearer " + std::string(kToken) + " ", kToken));
  EXPECT_FALSE(authorization_matches("Bearer ", ""));
}

TEST_F(LocalServerTest, ARefusedRequestsBodyIsNeverRead) {
  RawClient client(port());
  client.send("POST /check-url HTTP/1.1\r\n" + host() + "Content-Length: 10\r\n\r\n");
  const Reply reply = client.read();
  EXPECT_EQ(reply.status, 401);
  EXPECT_TRUE(client.closed_within(kAnswerWait));

  // With Expect: 100-continue the refusal comes instead of the interim answer.
  RawClient expecting(port());
  expecting.send("POST /check-url HTTP/1.1\r\n" + host() +
                 "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(expecting.read().status, 401);

  RawClient allowed(port());
  allowed.send("POST /check-url HTTP/1.1\r\n" + host() + auth() +
               "Expect: 100-continue\r\nContent-Length: 13\r\n\r\n");
  // The interim answer has no headers; read it as the start of the stream.
  const Reply first = allowed.read();
  EXPECT_EQ(first.status, 100);
  allowed.send(R"({"url":"x.y"})");
  EXPECT_EQ(allowed.read().status, 200);
}

TEST_F(LocalServerTest, TheHostMustBeTheApiItself) {
  const std::string port_text = std::to_string(port());
  const std::pair<std::string, int> cases[] = {
      {"Host: 127.0.0.1:" + port_text + "\r\n", 200},
      {"Host: localhost:" + port_text + "\r\n", 200},
      {"Host: LocalHost:" + port_text + "\r\n", 200},
      {"Host: [::1]:" + port_text + "\r\n", 200},
      {"Host: evil.example:" + port_text + "\r\n", 403},
      {"Host: localhost.evil.example:" + port_text + "\r\n", 403},
      {"Host: 127.0.0.1.evil.example:" + port_text + "\r\n", 403},
      {"Host: [::1].evil.example:" + port_text + "\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:1" + port_text + "\r\n", 403},
      {"Host: 127.0.0.1:" + port_text + "\r\nHost: evil.example\r\n", 403},
      {"", 403},
  };
  for (const auto& [headers, status] : cases) {
    const Reply reply = request("GET", "/health", headers);
    EXPECT_EQ(reply.status, status) << headers;
    const Reply preflight = request("OPTIONS", "/check-url", headers);
    EXPECT_EQ(preflight.status, status == 200 ? 204 : 403) << headers;
  }
}

TEST_F(LocalServerTest, CheckUrlMatchesListedHostsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"url":"https://EVIL.EXAMPLE:8443/x"})", R"({"blocked":true,"reason":"urlhaus"})"},
      {R"({"url":"https://cdn.evil.example/x"})", R"({"blocked":false})"},
      {R"({"url":"http://evil.example./"})", R"({"blocked":true,"reason":"urlhaus"})"},
      {R"(["phish.test"])", R"({"blocked":true,"reason":"urlhaus"})"},
      {R"( {"other":1,"url":"good.test"} )", R"({"blocked":false})"},
  };
  for (const auto& [body, answer] : cases) {
    const Reply reply = post("/check-url", body);
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.body, answer) << body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
  }
}

TEST_F(LocalServerTest, AListThatCannotBeReadGivesNoVerdict) {
  stop();
  config.is_blocked = [](std::string_view) -> bool {
    throw Error("the URL blocklist could not be read: Input/output error");
  };
  start();
  const Reply reply = post("/check-url", R"({"url":"evil.example"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"error":"the URL blocklist could not be read: Input/output error"})");
  EXPECT_EQ(request("GET", "/health", host()).status, 200) << "the server goes on";
}

TEST_F(LocalServerTest, BadBodiesNameTheProblemInValidJson) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "bad_json: missing field `url` at line 1 column 2"},
      {R"("he said \"hi\"")",
       R"(bad_json: invalid type: string "he said \"hi\"", expected struct CheckUrlReq at line 1 column 16)"},
      {R"({"url":"a","url":"b"})", "bad_json: duplicate field `url` at line 1 column 16"},
      {R"({"url":"a"} x)", "bad_json: trailing characters at line 1 column 13"},
      {R"({"url":5})", "bad_json: invalid type: integer `5`, expected a string at line 1 column 8"},
  };
  for (const auto& [body, message] : cases) {
    const Reply reply = post("/check-url", body);
    EXPECT_EQ(reply.status, 400) << body;
    const Json parsed = Json::parse(reply.body);  // always valid JSON
    EXPECT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed["error"], message) << body;
  }

  const Reply binary = post("/check-url", "{\"url\":\"\xff\"}");
  EXPECT_EQ(binary.status, 400);
  EXPECT_EQ(binary.body, R"({"error":"bad_body"})");
  const auto logged = stderr_lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "[korvanel] local server: read body failed: stream did not contain valid UTF-8");
}

TEST_F(LocalServerTest, ReportBlockRecordsWhatTheExtensionSent) {
  Reply reply = post("/report-block", R"({"url":"http://a.example/x"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  reply = post("/report-block", R"({"url":"http://b.example/","source":"firefox"})");
  EXPECT_EQ(reply.body, R"({"ok":true})");
  reply = post("/report-block", R"({"url":"http://c.example/","source":null})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(Json::parse(reply.body)["error"],
            "bad_json: invalid type: null, expected a string at line 1 column 40");

  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, "http://a.example/x (source: browser-extension)");
  EXPECT_EQ(reports[0].metadata.dump(),
            R"({"url":"http://a.example/x","source":"browser-extension","reason":"urlhaus"})");
  EXPECT_EQ(reports[1].message, "http://b.example/ (source: firefox)");
}

TEST_F(LocalServerTest, AReportedBlockStoresABoundedUrl) {
  const std::string url = "http://a.example/" + std::string(100 * 1024, 'x');
  EXPECT_EQ(post("/report-block", R"({"url":")" + url + R"("})").body, R"({"ok":true})");
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].metadata["url"].get<std::string>().size(), url_protection::REPORTED_URL_MAX);
  EXPECT_EQ(reports[0].metadata["url_bytes"], url.size());
  EXPECT_LT(reports[0].message.size(), 2 * url_protection::REPORTED_URL_MAX);
}

TEST_F(LocalServerTest, ReportedBlocksAreStoredAtABoundedRate) {
  std::atomic<Clock::rep> now{0};
  config.report_burst = 3;
  config.report_interval = std::chrono::minutes(1);
  config.now = [&now] { return Clock::time_point(Clock::duration(now.load())); };
  restart();
  const auto advance = [&now](std::chrono::minutes by) {
    now += std::chrono::duration_cast<Clock::duration>(by).count();
  };
  const auto report = [this](int i) {
    const Reply reply = post("/report-block", fmt::format(R"({{"url":"http://{}.example/"}})", i));
    return std::to_string(reply.status) + " " + reply.body;
  };
  const std::string stored = R"(200 {"ok":true})";
  const std::string refused = R"(429 {"ok":false,"error":"too_many_reports"})";
  const std::pair<std::chrono::minutes, std::vector<std::string>> steps[] = {
      {std::chrono::minutes(0), {stored, stored, stored, refused, refused}},
      {std::chrono::minutes(1), {stored, refused}},                   // one more per interval
      {std::chrono::minutes(90), {stored, stored, stored, refused}},  // never more than the burst
  };
  int sent = 0;
  for (const auto& [wait, answers] : steps) {
    advance(wait);
    for (const std::string& expected : answers) EXPECT_EQ(report(sent++), expected) << sent;
  }
  EXPECT_EQ(post("/report-block", "{}").status, 400) << "a bad body is still told apart";
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports.size(), 7u);
  EXPECT_EQ(reports.back().message, "http://9.example/ (source: browser-extension)");
  const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line ==
           "[korvanel] local server: report-block refused: more than 3 reports, then one "
           "per 60 s";
  });
  EXPECT_EQ(refusals, 3) << "one line for each run of refusals";
}

// A report taken part-way through an interval leaves the time already waited towards the next one:
// a bucket that restarted its clock at each refill would give fewer than one report per interval.
TEST_F(LocalServerTest, TheReportBucketKeepsTheTimeAlreadyWaitedTowardsTheNextReport) {
  std::atomic<Clock::rep> now{0};
  config.report_burst = 3;
  config.report_interval = std::chrono::minutes(1);
  config.now = [&now] { return Clock::time_point(Clock::duration(now.load())); };
  restart();
  const auto at = [&now](std::chrono::seconds when) {
    now = std::chrono::duration_cast<Clock::duration>(when).count();
  };
  int sent = 0;
  const auto report = [&] {
    return post("/report-block", fmt::format(R"({{"url":"http://{}.example/"}})", sent++)).status;
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(report(), 200);
  ASSERT_EQ(report(), 429);
  at(std::chrono::seconds(90));  // one interval and a half: one report, half an interval waited
  EXPECT_EQ(report(), 200);
  EXPECT_EQ(report(), 429);
  at(std::chrono::seconds(120));  // two intervals since the start: the second report is due
  EXPECT_EQ(report(), 200);
  EXPECT_EQ(report(), 429);
}

TEST_F(LocalServerTest, ReportBlockBecomesAnAlert) {
  // The program's recorder: the alert store of this process (opened once, in a folder that lasts
  // as long as the process), announced as "new-alert" on the server's handle.
  static const bool store_open = [] {
    alerts::init_db(HeadlessAppHandle(testing::test_home() / "alerts-store"));
    return true;
  }();
  ASSERT_TRUE(store_open);
  config.record_block = nullptr;
  restart();
  EXPECT_EQ(post("/report-block", R"({"url":"http://a.example/x"})").body, R"({"ok":true})");
  const auto events = app->events_named("new-alert");
  ASSERT_EQ(events.size(), 1u);
  const Json& alert = events[0].payload;
  EXPECT_EQ(alert["kind"], "browser_url_block");
  EXPECT_EQ(alert["severity"], "high");
  EXPECT_EQ(alert["title"], "Browser blocked malicious URL");
  EXPECT_EQ(alert["message"], "http://a.example/x (source: browser-extension)");
  EXPECT_EQ(alert["metadata_json"],
            R"({"url":"http://a.example/x","source":"browser-extension","reason":"urlhaus"})");
}

TEST_F(LocalServerTest, CorsAdmitsExtensionPagesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"chrome-extension://abcdef", "chrome-extension://abcdef"},
      {"moz-extension://1234-5678", "moz-extension://1234-5678"},
      {"https://page.example", "*"},
      {"Chrome-Extension://abcdef", "*"},
  };
  for (const auto& [origin, allowed] : cases) {
    const std::string origin_header = std::string("Origin: ") + origin + "\r\n";
    expect_cors(request("GET", "/health", host() + origin_header), allowed);
    expect_cors(request("GET", "/x", host() + origin_header), allowed);  // the 401 as well
  }
}

TEST_F(LocalServerTest, OversizedAndSlowBodiesAreCutOff) {
  RawClient large(port());
  large.send("POST /check-url HTTP/1.1\r\n" + host() + auth() + "Content-Length: 1048577\r\n\r\n");
  const Reply announced = large.read();
  EXPECT_EQ(announced.status, 400);
  EXPECT_EQ(announced.body, R"({"error":"bad_body"})");
  EXPECT_TRUE(large.closed_within(kAnswerWait));

  // A chunked body that grows past the cap.
  RawClient chunked(port());
  chunked.send("POST /check-url HTTP/1.1\r\n" + host() + auth() +
               "Transfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(64 * 1024, 'a');
  for (int i = 0; i < 17; ++i) chunked.send(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
  EXPECT_EQ(chunked.read().status, 400);

  config.request_timeout = std::chrono::milliseconds(300);
  restart();
  RawClient slow(port());
  slow.send("POST /check-url HTTP/1.1\r\n" + host() + auth() + "Content-Length: 20\r\n\r\n{\"u");
  const Clock::time_point sent = Clock::now();
  const Reply reply = slow.read(kAnswerWait);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"bad_body"})");
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(3));
  EXPECT_TRUE(slow.closed_within(kAnswerWait));
  const auto logged = stderr_lines();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back(), "[korvanel] local server: read body failed: timed out");

  // A request head that never ends is cut off too.
  RawClient trickle(port());
  trickle.send("GET /health HTTP/1.1\r\n" + host());
  EXPECT_TRUE(trickle.closed_within(kAnswerWait));
}

TEST_F(LocalServerTest, IdleAndSlowConnectionsCostNoWorker) {
  // Held workers would be freed only when these run out, long after the client gives up.
  config.idle_timeout = std::chrono::minutes(10);
  config.request_timeout = std::chrono::minutes(10);
  restart();
  // Keep-alive clients that made one request each and went quiet, far more than the workers.
  std::vector<std::unique_ptr<RawClient>> quiet;
  for (int i = 0; i < 12; ++i) {
    quiet.push_back(std::make_unique<RawClient>(port()));
    quiet.back()->send("GET /health HTTP/1.1\r\n" + host() + "\r\n");
    ASSERT_EQ(quiet.back()->read().status, 200);
  }
  // Connections that never send a byte.
  for (int i = 0; i < 200; ++i) quiet.push_back(std::make_unique<RawClient>(port()));
  // Connections that send their head a byte at a time.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawClient>(port()));
    slow.back()->send("GET /health HTTP/1.1\r\n" + host() + "X-Slow: ");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (const auto& client : slow) client->send_some("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  expect_prompt_answers(10);
  done = true;
  trickle.join();
}

TEST_F(LocalServerTest, AReconnectingFloodCannotShutOutAClient) {
  config.idle_timeout = std::chrono::milliseconds(200);
  restart();
  // 100 sockets, each opened again as soon as the server closes it.
  std::atomic<bool> done{false};
  std::atomic<int> reopened{0};
  std::thread flood([&] {
    std::vector<std::unique_ptr<RawClient>> sockets;
    for (int i = 0; i < 100; ++i) sockets.push_back(std::make_unique<RawClient>(port()));
    while (!done) {
      for (auto& socket : sockets) {
        if (socket->closed_now()) {
          socket = std::make_unique<RawClient>(port());
          ++reopened;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  expect_prompt_answers(20);
  done = true;
  flood.join();
  EXPECT_GT(reopened.load(), 0) << "the idle sockets were closed and came back";
}

TEST_F(LocalServerTest, PastTheConnectionLimitTheLongestIdleGoes) {
  config.max_connections = 16;
  restart();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawClient>(port()));
  expect_prompt_answers(5);
  EXPECT_TRUE(idle.front()->closed_within(kAnswerWait));
  EXPECT_FALSE(idle.back()->closed_within(std::chrono::milliseconds(100)));
}

// The limit is the number of connections held at once, and the one to go is the one whose last
// answer is oldest, however early it was accepted.
TEST_F(LocalServerTest, AtTheConnectionLimitTheOldestAnswerGoes) {
  config.max_connections = 16;
  restart();
  const std::string health = "GET /health HTTP/1.1\r\n" + host() + "\r\n";
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawClient>(port()));
    clients.back()->send(health);
    ASSERT_EQ(clients.back()->read().status, 200) << i;
  }
  // The first accepted is answered again, so the second now has the oldest answer.
  clients[0]->send(health);
  ASSERT_EQ(clients[0]->read().status, 200);
  for (int i = 0; i < 16; ++i) {
    EXPECT_FALSE(clients[i]->closed_within(std::chrono::milliseconds(i == 0 ? 200 : 10)))
        << "within the limit: " << i;
  }

  RawClient newcomer(port());
  newcomer.send(health);
  EXPECT_EQ(newcomer.read().status, 200);
  EXPECT_TRUE(clients[1]->closed_within(kAnswerWait));
  for (int i = 0; i < 16; ++i) {
    if (i != 1) {
      EXPECT_FALSE(clients[i]->closed_now()) << i;
    }
  }
}

// The connection that has gone longest without an answer may be in the middle of a request; room
// is then made by closing the next one, so a new client is not kept waiting behind it.
TEST_F(LocalServerTest, AtTheConnectionLimitABusyOldestConnectionIsPassedOver) {
  config.max_connections = 8;
  config.idle_timeout = std::chrono::seconds(30);
  config.request_timeout = std::chrono::seconds(30);
  restart();
  const std::string health = "GET /health HTTP/1.1\r\n" + host() + "\r\n";
  const std::string body = R"({"url":"evil.example"})";
  RawClient busy(port());
  busy.send(
      "POST /check-url HTTP/1.1\r\n" + host() + auth() +
      fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n", body.size()) +
      body.substr(0, 5));
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 7; ++i) {
    idle.push_back(std::make_unique<RawClient>(port()));
    idle.back()->send(health);
    ASSERT_EQ(idle.back()->read().status, 200) << i;
  }

  RawClient newcomer(port());
  newcomer.send(health);
  EXPECT_EQ(newcomer.read(kAnswerWait).status, 200) << "room was made for it";
  EXPECT_TRUE(idle.front()->closed_within(kAnswerWait));
  EXPECT_FALSE(busy.closed_now()) << "a request being read is not cut off";
  busy.send(body.substr(5));
  EXPECT_EQ(busy.read().body, R"({"blocked":true,"reason":"urlhaus"})");
}

TEST_F(LocalServerTest, ARequestMustArriveInTimeHoweverItTrickles) {
  config.request_timeout = std::chrono::milliseconds(500);
  restart();
  RawClient head(port());
  head.send("GET /health HTTP/1.1\r\n" + host());
  RawClient body(port());
  body.send("POST /check-url HTTP/1.1\r\n" + host() + auth() + "Content-Length: 200\r\n\r\n");
  const Clock::time_point start = Clock::now();
  bool head_closed = false;
  // A time limit that each byte renewed would keep both open for as long as they trickle.
  while (!head_closed && Clock::now() - start < kAnswerWait) {
    head.send_some("X-More: a\r\n");
    body.send_some(" ");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    head_closed = head.closed_now();
  }
  EXPECT_TRUE(head_closed);
  const Reply reply = body.read(kAnswerWait);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"bad_body"})");
  EXPECT_EQ(stderr_lines().back(), "[korvanel] local server: read body failed: timed out");
}

TEST_F(LocalServerTest, ARequestHeadPast16KiBIsRefused) {
  std::string many_fields;
  while (many_fields.size() < 17 * 1024) many_fields += "X-A: b\r\n";
  const std::pair<std::string, int> cases[] = {
      {"X-Long: " + std::string(17 * 1024, 'a') + "\r\n", 431},
      {many_fields, 431},
      {"X-Long: " + std::string(15 * 1024, 'a') + "\r\n", 200},
  };
  for (const auto& [fields, status] : cases) {
    RawClient client(port());
    client.send_some("GET /health HTTP/1.1\r\n" + host() + fields + "\r\n");
    const Reply reply = client.read();
    EXPECT_EQ(reply.status, status) << fields.size();
    if (status == 431) {
      EXPECT_EQ(reply.header("connection"), "close");
      EXPECT_TRUE(client.closed_within(kAnswerWait));
    }
  }
  // The bound itself: a whole head (its blank line included) of exactly 16 KiB passes, one byte
  // more does not, sent in one piece or byte by byte at the end.
  const std::string start = "GET /health HTTP/1.1\r\n" + host() + "X-Pad: ";
  for (const auto& [size, status] : {std::pair<std::size_t, int>{kMaxHeadBytes, 200},
                                     std::pair<std::size_t, int>{kMaxHeadBytes + 1, 431}}) {
    const std::string head = start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(head.size(), size);
    RawClient whole(port());
    whole.send_some(head);
    EXPECT_EQ(whole.read().status, status) << size;
    RawClient pieces(port());
    pieces.send_some(head.substr(0, size - 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (std::size_t i = size - 3; i < size; ++i) pieces.send_some(head.substr(i, 1));
    EXPECT_EQ(pieces.read().status, status) << size << " in pieces";
  }
  // A target past the bound as well.
  RawClient client(port());
  client.send_some("GET /" + std::string(17 * 1024, 'a') + " HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_EQ(client.read().status, 431);
}

TEST_F(LocalServerTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  const std::string body = R"({"url":"http://smuggled.example/"})";  // 34 bytes
  const std::string chunked = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
  const std::string next = "GET /health HTTP/1.1\r\n" + host() + "\r\n";
  const std::string request_line = "POST /report-block HTTP/1.1\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Length: 34\r\nTransfer-Encoding: chunked\r\n", chunked},
      {"Transfer-Encoding: chunked\r\nContent-Length: 34\r\n", chunked},
      {"Content-Length: 34\r\nContent-Length: 30\r\n", body},
      {"Content-Length: 34\r\nContent-Length: 34\r\n", body},
      {"Content-Length: 34, 34\r\n", body},
      {"Content-Length: 34abc\r\n", body},
      {"Content-Length: +34\r\n", body},
      {"Content-Length: -34\r\n", body},
      {"Content-Length: 3 4\r\n", body},
      {"Content-Length: 0x22\r\n", body},
      {"Content-Length:\r\n", body},
      {"Content-Length : 34\r\n", body},
      {"Transfer-Encoding: gzip\r\n", chunked},
      {"Transfer-Encoding: gzip, chunked\r\n", chunked},
      {"Transfer-Encoding: chunked, gzip\r\n", chunked},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked},
      {"Transfer-Encoding: xchunked\r\n", chunked},
      {"Content-Length: 34\r\nX-Folded: a\r\n b\r\n", body},
      {"Content-Length: 34\r\nX-Folded: a\r\n X-B: c\r\n", body},
      {"Content-Length: 34\r\nX-Folded: a\r\n\tX-B: c\r\n", body},
      {"Content-Length: 34\r\nX-Bare: a\n", body},
      {"Content-Length: 34\r\nX-Cr: a\rb\r\n", body},
      {"Content-Length: 34\r\nNo colon here\r\n", body},
  };
  for (const auto& [fields, payload] : cases) {
    RawClient client(port());
    client.send_some(request_line + host() + auth() + fields + "\r\n" + payload + next);
    const Reply reply = client.read();
    EXPECT_EQ(reply.status, 400) << fields;
    EXPECT_EQ(reply.body, R"({"error":"bad_request"})") << fields;
    EXPECT_EQ(reply.header("connection"), "close") << fields;
    EXPECT_TRUE(client.closed_within(kAnswerWait)) << fields;
    EXPECT_EQ(client.read(std::chrono::milliseconds(100)).status, 0) << "no second answer";
  }
  // Chunked framing on HTTP/1.0, and request lines that do not parse.
  const std::string heads[] = {
      "POST /report-block HTTP/1.0\r\n" + host() + auth() + "Transfer-Encoding: chunked\r\n\r\n" +
          chunked,
      "\r\nGET /health HTTP/1.1\r\n" + host() + "\r\n",
      "GET /health HTTP/1.1 x\r\n" + host() + "\r\n",
      "GET /health HTTP/2.0\r\n" + host() + "\r\n",
      "GET /health\r\n" + host() + "\r\n",
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
  };
  for (const std::string& bytes : heads) {
    RawClient client(port());
    client.send_some(bytes + next);
    EXPECT_EQ(client.read().status, 400) << bytes;
    EXPECT_TRUE(client.closed_within(kAnswerWait)) << bytes;
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(reports.empty()) << "no smuggled request ran";
}

TEST_F(LocalServerTest, HeaderValuesWithControlBytesAreRefused) {
  using namespace std::string_literals;
  const std::string port_text = std::to_string(port());
  const std::string cases[] = {
      "Host: 127.0.0.1:" + port_text + "\r\n" + "Authorization: Bearer " + std::string(kToken) +
          "\0junk\r\n"s,
      "Host: 127.0.0.1:" + port_text + "\0.evil.com\r\n"s + auth(),
      host() + auth() + "X-A: a\x01b\r\n",
      host() + auth() + "X-A: a\x7f\r\n",
      host() + auth() + "X-A: a\x1b[0m\r\n",
      host() + auth() + "Origin: chrome-extension://x\0y\r\n"s,
  };
  for (const std::string& fields : cases) {
    RawClient client(port());
    client.send("POST /check-url HTTP/1.1\r\n" + fields + "Content-Length: 13\r\n\r\n" +
                R"({"url":"x.y"})");
    const Reply reply = client.read();
    EXPECT_EQ(reply.status, 400) << fields;
    EXPECT_TRUE(client.closed_within(kAnswerWait)) << fields;
  }
  // A NUL in the target, and a tab (which a value may hold).
  RawClient target(port());
  target.send("GET /health\0x HTTP/1.1\r\n"s + host() + "\r\n");
  EXPECT_EQ(target.read().status, 400);
  EXPECT_EQ(request("GET", "/health", host() + "X-A: a\tb\r\n").status, 200);
}

TEST_F(LocalServerTest, ARefusalIsAnsweredBeforeTheConnectionCloses) {
  // A large POST without a token, sent whole before the answer is read: the answer must still
  // arrive, saying the connection closes, and the connection must end without a reset.
  for (int round = 0; round < 5; ++round) {
    RawClient client(port());
    const std::string payload(256 * 1024, 'a');
    client.send("POST /check-url HTTP/1.1\r\n" + host() +
                fmt::format("Content-Length: {}\r\n\r\n", payload.size()));
    std::thread sender([&] { client.send_some(payload); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Reply reply = client.read();
    sender.join();
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, R"({"error":"unauthorized"})");
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_TRUE(client.closed_within(kAnswerWait));
  }
  // The other refusals say so too.
  const std::string port_text = std::to_string(port());
  const Reply forbidden =
      request("GET", "/health", "Host: evil.example:" + port_text + "\r\n", {}, true);
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.header("connection"), "close");
  EXPECT_TRUE(forbidden.closed);
}

TEST_F(LocalServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  httplib::Client client("127.0.0.1", port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_default_headers({{"Authorization", "Bearer " + std::string(kToken)}});
  for (int i = 0; i < 20; ++i) {
    const auto result = client.Post("/check-url", R"({"url":"evil.example"})", "application/json");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, R"({"blocked":true,"reason":"urlhaus"})");
  }
}

TEST_F(LocalServerTest, PipelinedRequestsAreAnsweredInOrderAndCloseAsTheClientAsks) {
  RawClient client(port());
  const std::string body = R"({"url":"evil.example"})";
  client.send("GET /health HTTP/1.1\r\n" + host() + "\r\n" + "POST /check-url HTTP/1.1\r\n" +
              host() + auth() + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body +
              "GET /nowhere HTTP/1.1\r\n" + host() + auth() + "\r\n");
  EXPECT_EQ(client.read().body, health_answer());
  EXPECT_EQ(client.read().body, R"({"blocked":true,"reason":"urlhaus"})");
  EXPECT_EQ(client.read().status, 404);
  EXPECT_FALSE(client.closed_within(std::chrono::milliseconds(200)));

  const std::tuple<const char*, std::string, bool> cases[] = {
      {"HTTP/1.1", "Connection: close\r\n", true},
      {"HTTP/1.1", "", false},
      {"HTTP/1.0", "", true},
      {"HTTP/1.0", "Connection: keep-alive\r\n", false},
  };
  for (const auto& [version, fields, closes] : cases) {
    RawClient one(port());
    one.send(fmt::format("GET /health {}\r\n{}{}\r\n", version, host(), fields));
    const Reply reply = one.read();
    EXPECT_EQ(reply.status, 200) << version << " " << fields;
    EXPECT_EQ(reply.header("connection"), closes ? std::optional<std::string>("close")
                                                 : (std::string_view(version) == "HTTP/1.0"
                                                        ? std::optional<std::string>("keep-alive")
                                                        : std::nullopt))
        << version << " " << fields;
    EXPECT_EQ(one.closed_within(closes ? kAnswerWait : std::chrono::milliseconds(300)), closes)
        << version << " " << fields;
  }
}

TEST_F(LocalServerTest, NoSecondServerCanShareThePort) {
  LocalServer second(app, config);
  EXPECT_THROW(second.bind("127.0.0.1", port()), Error);
  EXPECT_EQ(request("GET", "/health", host()).status, 200);
}

// Soft RLIMIT_NOFILE lowered for one test and put back after it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Clients that pipeline requests as fast as the server takes them and never read an answer,
// each opened again as soon as the server drops it, on a thread of their own.
class ReadNothingFlood {
 public:
  ReadNothingFlood(int port, int sockets) : port_(port), wanted_(sockets) {
    const std::string one = fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    while (block_.size() < 16 * 1024) block_ += one;
    thread_ = std::thread([this] { run(); });
  }
  ~ReadNothingFlood() { stop(); }
  ReadNothingFlood(const ReadNothingFlood&) = delete;
  ReadNothingFlood& operator=(const ReadNothingFlood&) = delete;

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int open_sockets() const { return open_.load(); }
  int reopened() const { return reopened_.load(); }

 private:
  struct Socket {
    int fd = -1;
    std::size_t offset = 0;  // into block_, where the next send goes on
  };

  int connect_one() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;  // out of descriptors: the next round tries again
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void run() {
    std::vector<Socket> sockets(static_cast<std::size_t>(wanted_));
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    while (!done_ && Clock::now() < until) {
      int open = 0;
      for (Socket& socket : sockets) {
        if (socket.fd >= 0) {
          pollfd p{socket.fd, POLLRDHUP, 0};
          if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            ::close(socket.fd);
            socket.fd = -1;
            ++reopened_;
          }
        }
        if (socket.fd < 0) {
          socket.fd = connect_one();
          socket.offset = 0;
        }
        if (socket.fd < 0) continue;
        ++open;
        const ssize_t n = ::send(socket.fd, block_.data() + socket.offset,
                                 block_.size() - socket.offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) socket.offset = (socket.offset + static_cast<std::size_t>(n)) % block_.size();
      }
      open_ = open;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const Socket& socket : sockets) {
      if (socket.fd >= 0) ::close(socket.fd);
    }
    open_ = 0;
  }

  const int port_;
  const int wanted_;
  std::string block_;
  std::atomic<bool> done_{false};
  std::atomic<int> open_{0};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A flood of clients that never read their answers, in this process beside the real-time watcher
// and the quarantine, as in the program: the server keeps to its share of the descriptor limit,
// so a threat dropped into a watched folder during the flood and after it is quarantined, and a
// real client is answered once the flood ends.
TEST_F(LocalServerTest, AFloodThatReadsNothingLeavesDescriptorsForTheRestOfTheProgram) {
  constexpr int kFloodSockets = 400;
  // Room for the flood's own sockets, the server's quarter and what the watcher, the scan and the
  // quarantine open, but not for a server that takes a socket for every client.
  const auto limit = static_cast<rlim_t>((testing::open_handles() + kFloodSockets + 96) * 4 / 3);
  DescriptorLimit descriptors(limit);
  restart();  // the server sizes its share from the limit in force at its start

  const fs::path watched = dir / "watched";
  fs::create_directories(watched);
  realtime::RealtimeState state;
  realtime::WatcherDeps deps = realtime::default_deps(app);
  deps.state = &state;
  deps.start_ransomware = {};
  deps.receive_timeout = std::chrono::milliseconds(100);
  deps.idle_sleep = std::chrono::milliseconds(50);
  deps.backoff = std::chrono::milliseconds(50);
  deps.load_settings = [watched] {
    Settings settings;
    settings.realtime_enabled = true;
    settings.realtime_folders = {watched.native()};
    settings.auto_quarantine_policy = AutoQuarantinePolicy::HighCritical;
    return settings;
  };
  // The verdict is written in the file; reading it takes a descriptor, as the real scan does.
  deps.scan = [](const fs::path& path) {
    scanner::ScanResult result;
    result.path = path.native();
    result.files_scanned = 1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(fmt::format("open {}: {}", path.native(), std::strerror(errno)));
    char head[16] = {};
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n > 0 && std::string_view(head, static_cast<std::size_t>(n)).starts_with("threat")) {
      scanner::ThreatHit hit;
      hit.path = result.path;
      hit.signature_name = "Test.Flood";
      hit.severity = "Critical";
      hit.hash = scanner::digest_hex(scanner::hash_file(path));  // what the quarantine must find
      hit.match_type = "hash";
      hit.description = "test";
      result.threats.push_back(hit);
    }
    return result;
  };
  std::mutex log_mutex;
  std::vector<std::string> watcher_lines;
  deps.log = [&](std::string_view line) {
    std::lock_guard lock(log_mutex);
    watcher_lines.emplace_back(line);
  };
  std::thread watcher([&deps] { realtime::run_watcher(deps); });
  const auto stop_watcher = [&] {
    state.stop = true;
    if (watcher.joinable()) watcher.join();
  };
  ASSERT_TRUE(poll_until([&] { return state.watched_folders.copy().size() == 1; },
                         std::chrono::seconds(10)));
  const auto quarantined = [&](const fs::path& file) -> ::testing::AssertionResult {
    if (poll_until([&] { return !fs::exists(file); }, std::chrono::seconds(15))) {
      return ::testing::AssertionSuccess();
    }
    std::lock_guard lock(log_mutex);
    return ::testing::AssertionFailure() << fmt::format("{}", fmt::join(watcher_lines, "\n"));
  };

  ReadNothingFlood flood(port(), kFloodSockets);
  // Every flood socket open, and its answers backed up until the server dropped some of them.
  poll_until([&] { return flood.open_sockets() >= kFloodSockets; }, kAnswerWait);
  poll_until([&] { return flood.reopened() > 0; }, kAnswerWait);
  const fs::path during = watched / "during.bin";
  write_text(during, "threat during the flood");
  EXPECT_TRUE(quarantined(during)) << "dropped during the flood";
  const int free_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(free_fd, 0) << "a descriptor is free during the flood: " << std::strerror(errno);
  if (free_fd >= 0) ::close(free_fd);
  EXPECT_GT(flood.reopened(), 0) << "clients that read nothing were dropped";
  flood.stop();

  const fs::path after = watched / "after.bin";
  write_text(after, "threat after the flood");
  EXPECT_TRUE(quarantined(after)) << "dropped after the flood";
  stop_watcher();
  EXPECT_EQ(quarantine::QuarantineStore::open(app_data_dir(*app)).list().size(), 2u);
  expect_prompt_answers(3);
}

// This process's resident memory in bytes.
std::size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int got = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  return got == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Clients that each send a request head of nearly the bound and never finish it hold the server's
// memory only while they are connected: once they go, the memory goes back to the system.
TEST_F(LocalServerTest, WhatUnfinishedHeadsHeldIsGivenBackWhenTheirConnectionsEnd) {
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  // The sanitizers' allocator keeps freed memory in quarantine on purpose; the plain build's
  // allocator is the one the program ships with.
  GTEST_SKIP() << "measures the plain allocator, which the sanitizers replace";
#endif
#endif
  constexpr std::size_t kClients = 1500;
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  if (limits.rlim_max != RLIM_INFINITY && limits.rlim_max < 2 * kClients + 256) {
    GTEST_SKIP() << "needs " << 2 * kClients + 256 << " descriptors";
  }
  DescriptorLimit descriptors(static_cast<rlim_t>(4 * kClients + 256));
  restart();
  const std::string start = "GET /health HTTP/1.1\r\n" + host() + "X-Pad: ";
  const std::string head = start + std::string(kMaxHeadBytes - start.size() - 16, 'a');
  ::malloc_trim(0);  // what earlier tests left free is no part of this one's measure
  const std::size_t before = resident_bytes();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    clients.back()->send(head);
  }
  // Until the server holds most of what came.
  const std::size_t sent = kClients * head.size();
  ASSERT_TRUE(poll_until([&] { return resident_bytes() > before + sent * 3 / 4; }, kAnswerWait))
      << "grew by " << (resident_bytes() - before) / 1024 << " KiB";
  const std::size_t held = resident_bytes() - before;
  clients.clear();
  EXPECT_TRUE(
      poll_until([&] { return resident_bytes() < before + sent / 4; }, kAnswerWait))
      << "held " << held / 1024 << " KiB during the flood and still "
      << (resident_bytes() - before) / 1024 << " KiB after it";
  EXPECT_EQ(request("GET", "/health", host()).status, 200);
}

class TokenFileTest : public ::testing::Test {
 protected:
  unsigned mode() const {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  void expect_fresh(const std::string& token) const {
    EXPECT_EQ(token.size(), kTokenLength);
    EXPECT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    EXPECT_EQ(read_text(file), token) << "the whole content, without line break";
    EXPECT_EQ(mode(), 0600u);
    EXPECT_FALSE(fs::is_symlink(file));
  }

  TempDir dir;
  fs::path file = dir / "local-api-token.txt";
};

TEST_F(TokenFileTest, ANewTokenIsWrittenPrivately) {
  const std::string token = load_or_create_token(file);
  expect_fresh(token);
  EXPECT_EQ(load_or_create_token(file), token) << "kept across starts";
  EXPECT_NE(generate_token(), generate_token());
}

TEST_F(TokenFileTest, AUsableTokenIsReusedAndTheFileLeftAlone) {
  write_text(file, "  ABCDEFGHIJ0123456789 \n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(load_or_create_token(file), "ABCDEFGHIJ0123456789");
  EXPECT_EQ(read_text(file), "  ABCDEFGHIJ0123456789 \n");
}

TEST_F(TokenFileTest, UnusableOrExposedFilesAreReplaced) {
  const std::pair<std::string, unsigned> cases[] = {
      {"ABCDEFGHIJ01234", 0600},                       // 15 characters
      {"ABCDEFGHIJ-0123456789ABCDEFGHIJ0123456789", 0600},
      {"\xff\xfe" "ABCDEFGHIJ0123456789", 0600},
      {"ABCDEFGHIJ0123456789", 0644},                  // others could have read it
      {"ABCDEFGHIJ0123456789", 0640},
  };
  for (const auto& [content, file_mode] : cases) {
    write_text(file, content);
    ASSERT_EQ(::chmod(file.c_str(), file_mode), 0);
    const std::string token = load_or_create_token(file);
    EXPECT_NE(token, "ABCDEFGHIJ0123456789") << content;
    expect_fresh(token);
  }
  // A link is replaced, never followed.
  const fs::path elsewhere = dir / "elsewhere.txt";
  write_text(elsewhere, "ABCDEFGHIJ0123456789");
  ::chmod(elsewhere.c_str(), 0600);
  fs::remove(file);
  fs::create_symlink(elsewhere, file);
  expect_fresh(load_or_create_token(file));
  EXPECT_EQ(read_text(elsewhere), "ABCDEFGHIJ0123456789");
}

// One failed look at, open or read of the token file (an I/O error, a descriptor limit) is no
// missing file: the start fails with the reason, and the token a paired extension holds stays.
TEST_F(TokenFileTest, OneFailedStatOpenOrReadKeepsTheToken) {
  const std::string mine = "ABCDEFGHIJ0123456789";
  write_text(file, mine);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  using testing::FaultCall;
  for (const FaultCall call : {FaultCall::Stat, FaultCall::Open, FaultCall::Read}) {
    for (const int error : {EIO, EMFILE}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(call)) + " " + std::to_string(error));
      const testing::FaultScope faults;
      testing::fail_next(call, "/local-api-token.txt", error);
      EXPECT_EQ(testing::error_of([&] { load_or_create_token(file); }),
                "reading local-api-token.txt: " + os_error_text(error));
      EXPECT_EQ(testing::faults_fired(), 1);
      EXPECT_EQ(read_text(file), mine);
    }
  }
  EXPECT_EQ(load_or_create_token(file), mine);
}

// A read of the token file that ends before its end (the file cut or rewritten under the reader)
// is no short or empty token: it is read again, and one that keeps ending early is an error that
// writes nothing, so a paired extension keeps its token.
TEST_F(TokenFileTest, AReadThatEndsEarlyKeepsTheToken) {
  const std::string mine = "ABCDEFGHIJ0123456789";
  write_text(file, mine);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  for (const testing::ReadFailure failure : testing::kReadFailures) {
    SCOPED_TRACE(testing::describe(failure));
    const testing::FaultScope faults;
    testing::arm_read_failure(failure, "/local-api-token.txt", 3);
    const std::string error = testing::error_of([&] { load_or_create_token(file); });
    EXPECT_THAT(error, ::testing::StartsWith("reading local-api-token.txt: "));
    EXPECT_THAT(error, ::testing::HasSubstr(testing::read_failure_text(failure)));
    EXPECT_EQ(read_text(file), mine);
  }
  const testing::FaultScope faults;
  testing::end_reads_early("/local-api-token.txt", 4, 1);
  EXPECT_EQ(load_or_create_token(file), mine);
  EXPECT_EQ(read_text(file), mine);
}

TEST(LocalServerStart, SetsTheTokenOnceAndReportsEachOutcome) {
  TempDir dir;
  std::vector<std::string> lines;
  std::vector<std::function<void()>> threads;
  const auto report = [&lines](std::string_view line) { lines.emplace_back(line); };
  const auto spawn = [&threads](std::string, std::function<void()> body) {
    threads.push_back(std::move(body));
  };

  // Another program holds the port: the token is still set.
  const auto app = std::make_shared<HeadlessAppHandle>(dir / "data");
  LocalServer holder(app, LocalServerConfig{});
  holder.bind("127.0.0.1", 0);
  TokenCell token;
  ApiStateCell state;
  EXPECT_FALSE(state.get().listening) << "not before it has started";
  EXPECT_EQ(start(app, spawn, report, holder.port(), token, state), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], fmt::format("[korvanel] local server: failed to bind 127.0.0.1:{}: Address "
                                  "already in use (os error 98)",
                                  holder.port()));
  ASSERT_TRUE(token.get());
  EXPECT_EQ(*token.get(), read_text(dir / "data/local-api-token.txt"));
  EXPECT_TRUE(threads.empty());
  const ApiState failed = state.get();
  EXPECT_FALSE(failed.listening);
  EXPECT_EQ(failed.problem, lines[0].substr(std::string_view("[korvanel] local server: ").size()))
      << "the page names the address";

  start(app, spawn, report, 0, token, state);
  EXPECT_EQ(lines.size(), 1u) << "a second start does nothing";
}

// start() with its thread run by the test and the lines it reports kept; the server is stopped
// and its thread joined when the test ends.
class LocalServerStarted : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
  // Starts the server at `port`, where localhost names `localhost`, waiting up to `patience`
  // for an address in use.
  void start_server(int port, std::vector<std::string> localhost,
                    std::chrono::milliseconds patience = std::chrono::milliseconds(0)) {
    start_server(port, std::move(localhost), patience, token);
  }
  void start_server(int port, std::vector<std::string> localhost,
                    std::chrono::milliseconds patience, TokenCell& with_token) {
    server = start(
        app, [this](std::string, std::function<void()> body) { thread = std::thread(body); },
        [this](std::string_view line) {
          std::lock_guard lock(lines_mutex_);
          lines_.emplace_back(line);
        },
        port, with_token, state, [localhost] { return localhost; }, patience);
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  void clear_logged() {
    std::lock_guard lock(lines_mutex_);
    lines_.clear();
  }
  // The status of a GET /health naming `host`, or -1 when nothing answers at `port`.
  int get(int port, bool v6, std::string_view host) {
    RawClient client(port, v6);
    if (!client.connected()) return -1;
    client.send(fmt::format("GET /health HTTP/1.1\r\nHost: {}:{}\r\n\r\n", host, port));
    return client.read().status;
  }

  TempDir dir;
  std::shared_ptr<HeadlessAppHandle> app = std::make_shared<HeadlessAppHandle>(dir / "data");
  TokenCell token;
  ApiStateCell state;
  std::shared_ptr<LocalServer> server;
  std::thread thread;

 private:
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;  // guarded by lines_mutex_
};

// A copy of the program that was closing as the next one started still held the port for a
// moment: the next one waits for it, says meanwhile who holds it, and listens once it is free.
TEST_F(LocalServerStarted, WaitsForACopyThatIsStillClosingAndThenListens) {
  // This test's own process runs the same executable file as the server: "a copy of Korvanel".
  auto holder = std::make_unique<LocalServer>(app, LocalServerConfig{});
  holder->bind("127.0.0.1", 0);
  const int port = holder->port();
  start_server(port, {"127.0.0.1"}, std::chrono::seconds(120));
  ASSERT_TRUE(server) << "it waits for the address instead of giving up";
  {
    const ApiState waiting = state.get();
    EXPECT_FALSE(waiting.listening);
    EXPECT_TRUE(waiting.previous_copy_closing);
    EXPECT_EQ(api_state_json(waiting)["previous_copy_closing"], true);
    const std::vector<std::string> said = logged();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], fmt::format("[korvanel] local server: 127.0.0.1:{} is in use by a Korvanel "
                                   "that is still closing; trying again for up to 120 s",
                                   port));
  }
  holder.reset();  // the closing copy lets go
  EXPECT_TRUE(poll_until([&] { return state.get().listening; }, kAnswerWait));
  const ApiState up = state.get();
  EXPECT_FALSE(up.previous_copy_closing);
  EXPECT_EQ(up.problem, std::nullopt);
  EXPECT_EQ(up.url, fmt::format("http://127.0.0.1:{}", port));
  EXPECT_TRUE(poll_until([&] { return get(port, false, "127.0.0.1") == 200; }, kAnswerWait));
}

// Another program on the port is no copy of ours: once the wait is over, the failure is the one
// a first try would have reported.
TEST_F(LocalServerStarted, AnotherProgramOnThePortIsNamedWhenTheWaitIsOver) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by the other program
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(listener);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{other};
  // Until the child runs sleep, it is still this program.
  ASSERT_TRUE(poll_until([&] {
    char exe[64] = {};
    const ssize_t n = ::readlink(fmt::format("/proc/{}/exe", other).c_str(), exe, sizeof exe - 1);
    return n > 0 && std::string_view(exe, static_cast<std::size_t>(n)).ends_with("/sleep");
  }, kAnswerWait));

  start_server(port, {"127.0.0.1"}, std::chrono::milliseconds(300));
  ASSERT_TRUE(server);
  EXPECT_FALSE(state.get().previous_copy_closing);
  thread.join();  // the wait ends by itself
  const std::string failed =
      fmt::format("failed to bind 127.0.0.1:{}: Address already in use (os error 98)", port);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                fmt::format("[korvanel] local server: 127.0.0.1:{} is in use; trying again "
                            "for up to 1 s",
                            port),
                "[korvanel] local server: " + failed}));
  const ApiState given_up = state.get();
  EXPECT_FALSE(given_up.listening);
  EXPECT_FALSE(given_up.previous_copy_closing);
  EXPECT_EQ(given_up.problem, failed);
}

// The program's server lets go of its address when the program ends, before the data folder's
// lock lets the next copy in: the next copy can bind it at once.
TEST(LocalServerStart, StopServingLetsGoOfTheAddressAtOnce) {
  if (process_token().get()) GTEST_SKIP() << "the program's token is set in this process already";
  TempDir dir;
  const auto app = std::make_shared<HeadlessAppHandle>(dir / "data");
  std::thread thread;
  const auto server = start(
      app, [&thread](std::string, std::function<void()> body) { thread = std::thread(body); },
      [](std::string_view) {}, 0, process_token(), process_api_state(),
      [] { return std::vector<std::string>{"127.0.0.1"}; });
  ASSERT_TRUE(server);
  const int port = server->port();
  ASSERT_TRUE(poll_until([&] { return server->running(); }, kAnswerWait));
  stop_serving();
  LocalServer next(app, LocalServerConfig{});
  EXPECT_NO_THROW(next.bind("127.0.0.1", port)) << "the address is free as stop_serving() answers";
  thread.join();
  stop_serving();  // again: nothing left to do
}

TEST(LocalServerStart, WithoutADataFolderNoTokenIsSet) {
  std::vector<std::string> lines;
  TokenCell token;
  ApiStateCell state;
  start(
      std::make_shared<testing::NoAppDataHandle>(), {},
      [&lines](std::string_view line) { lines.emplace_back(line); }, 0, token, state);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[korvanel] local server: token init failed: app_data_dir: unknown path"});
  EXPECT_FALSE(token.get());
  EXPECT_FALSE(state.get().listening);
  EXPECT_EQ(state.get().problem, "token init failed: app_data_dir: unknown path");
}

// A listening socket on [::1]:`port` (0: any), for the tests that need another program there;
// -1 when this system has no IPv6 loopback.
int hold_v6_loopback(int& port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  address.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin6_port);
  return fd;
}

// start() as the program runs it where localhost names both loopbacks.
class LocalServerStartTest : public LocalServerStarted {
 protected:
  void SetUp() override {
    int probe_port = 0;
    const int probe = hold_v6_loopback(probe_port);
    if (probe < 0) GTEST_SKIP() << "no IPv6 loopback here";
    ::close(probe);
  }
  void start_at(int port) {
    start_server(port, {"127.0.0.1", "::1"});  // as Debian's hosts file has it
  }
};

TEST_F(LocalServerStartTest, ListensOnEveryLoopbackAddressOfLocalhost) {
  // A port free on both loopbacks: taken on ::1 first, then let go.
  int port = 0;
  const int probe = hold_v6_loopback(port);
  ASSERT_GE(probe, 0);
  ::close(probe);
  start_at(port);
  ASSERT_TRUE(server);
  EXPECT_EQ(logged(), std::vector<std::string>{fmt::format(
                          "[korvanel] local server: listening on http://127.0.0.1:{}", port)});
  const ApiState up = state.get();
  EXPECT_TRUE(up.listening);
  EXPECT_EQ(up.url, fmt::format("http://127.0.0.1:{}", port));
  EXPECT_EQ(up.problem, std::nullopt);
  EXPECT_EQ(get(port, true, "localhost"), 200) << "::1 is the API's, not another program's";
  EXPECT_EQ(get(port, false, "localhost"), 200);
  int taken = port;
  EXPECT_LT(hold_v6_loopback(taken), 0) << "nobody else can take [::1] meanwhile";
}

TEST_F(LocalServerStartTest, AnotherProgramOnV6LoopbackIsNamedAndLocalhostRefused) {
  int port = 0;
  const int other = hold_v6_loopback(port);
  ASSERT_GE(other, 0);
  start_at(port);
  ::close(other);
  ASSERT_TRUE(server) << "the extension's own address still serves";
  const std::string problem =
      fmt::format("failed to bind [::1]:{}: Address already in use (os error 98)", port);
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "[korvanel] local server: " + problem,
                fmt::format("[korvanel] local server: listening on http://127.0.0.1:{}", port)}));
  const ApiState up = state.get();
  EXPECT_TRUE(up.listening);
  EXPECT_EQ(up.problem, problem);
  // A client that asks for localhost could have reached the other program: refused even here.
  EXPECT_EQ(get(port, false, "localhost"), 403);
  EXPECT_EQ(get(port, false, "127.0.0.1"), 200);
}

// Minimal and container images often have no "::1 localhost" line, but browsers still try [::1]
// for localhost: it is held all the same, or localhost is refused.
TEST_F(LocalServerStartTest, V6LoopbackIsHeldWhateverTheHostsFileSays) {
  int port = 0;
  const int probe = hold_v6_loopback(port);
  ASSERT_GE(probe, 0);
  ::close(probe);
  start_server(port, {"127.0.0.1"});
  ASSERT_TRUE(server);
  EXPECT_EQ(state.get().problem, std::nullopt);
  EXPECT_EQ(get(port, true, "localhost"), 200);
  int taken = port;
  EXPECT_LT(hold_v6_loopback(taken), 0) << "nobody else can take [::1] meanwhile";
  server->stop();
  thread.join();
  server.reset();

  // Someone else was there first: named, and localhost refused.
  TokenCell second_token;
  int other_port = 0;
  const int other = hold_v6_loopback(other_port);
  ASSERT_GE(other, 0);
  clear_logged();
  start_server(other_port, {"127.0.0.1"}, std::chrono::milliseconds(0), second_token);
  ::close(other);
  ASSERT_TRUE(server);
  EXPECT_EQ(
      state.get().problem,
      fmt::format("failed to bind [::1]:{}: Address already in use (os error 98)", other_port));
  EXPECT_EQ(get(other_port, false, "localhost"), 403);
  EXPECT_EQ(get(other_port, false, "127.0.0.1"), 200);
}

// The sockets a flood may hold: all but a fixed reserve of a large limit, so 10,000 idle clients
// under a limit of 20,000 are held rather than closed and reopened without end, and three
// quarters of a small limit stay for the rest of the program.
TEST(ConnectionBudget, LeavesTheRestOfTheProgramItsReserveAndNeverStarvesTheServer) {
  struct Case {
    std::size_t descriptors;
    std::size_t max_connections;
    std::size_t budget;
  };
  const Case cases[] = {
      {16, 16384, 8},         {700, 16384, 175},     {1024, 16384, 256},
      {4096, 16384, 2048},    {20000, 16384, 16384}, {20000, 20000, 17952},
      {1 << 20, 16384, 16384}, {1 << 20, 0, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connection_budget(c.descriptors, c.max_connections), c.budget)
        << c.descriptors << " descriptors, at most " << c.max_connections;
  }
}

}  // namespace
}  // namespace korvanel::api::local_server
