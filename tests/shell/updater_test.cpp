/*
 * Drives the updater plug-in through its check, download and install commands against an HTTP
 * server on the loopback address. A test puts a release record in place with offer(), runs check
 * to get a rid, and passes that rid to download and then install. The server's handlers read the
 * fixture's members at each request, so a test changes the next answer by assigning to status,
 * record or served_package between calls. The version and signature checks are told apart by the
 * exact error texts.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <thread>

#include "shell/app_config.h"
#include "shell/minisign.h"
#include "shell/plugin_updater.h"
#include "shell_test_support.h"
#include "support/test_support.h"

namespace korvanel::shell {
namespace {

struct Outcome {
  bool ok = false;
  std::string text;
};

// An update server on 127.0.0.1 and an updater plug-in pointed at it, which installs over a
// program file of the test's own (never over the running test program).
class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: the port must be known before the endpoint is built from it, and the server
  // must be running before a test sends its first request.
  void SetUp() override {
    korvanel::testing::write_text(program, kOldProgram);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    // The route is the fully expanded endpoint, so a check reaches it only if the placeholders
    // became linux and 0.1.3, the version set in the config below.
    server.Get("/api/update/linux/0.1.3", [this](const httplib::Request&, httplib::Response& r) {
      r.status = status;
      if (status == 200) r.set_content(record, "application/json");
    });
    server.Get("/pkg", [this](const httplib::Request&, httplib::Response& r) {
      r.set_content(served_package, "application/octet-stream");
    });
    // The system picks a free port, which lets several test runs share a machine.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    listener = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    config.version = "0.1.3";
    // The configured key is the whole minisign public key file in base64, not just its key line.
    config.updater.pubkey = minisign::base64_encode(signer.public_key_file());
    point_at("http://127.0.0.1:" + std::to_string(port));
  }

  // Points the plug-in's endpoint at `base`.
  void point_at(const std::string& base) {
    config.updater.endpoints = {base + "/api/update/{{target}}/{{current_version}}"};
    // The context is a local, but the config it points to is a member declared before the updater,
    // so it outlives the plug-in. Tests call this again to move the endpoint.
    PluginContext context;
    context.config = &config;
    updater.init(context);
  }

  // stop() makes listen_after_bind() return; without it the join would wait forever.
  void TearDown() override {
    server.stop();
    listener.join();
  }

  // Fills in the record the next check receives. The signature file is base64 encoded because its
  // line breaks could not stand raw in a JSON string. The version is pasted in unescaped, so it
  // must contain no quotes or backslashes.
  void offer(std::string_view version, const std::string& signature) {
    record = R"({"version":")" + std::string(version) +
             R"(","notes":"n","url":"http://127.0.0.1:)" + std::to_string(port) +
             R"(/pkg","signature":")" + minisign::base64_encode(signature) + R"("})";
  }

  // Turns the plug-in's callback into a plain return value by waiting on a promise, for at most 20
  // seconds.
  Outcome call(std::string_view command, std::string_view args = "{}") {
    // The responder's callback shares ownership of the promise, so an answer that arrives after
    // the wait has timed out still finds it alive.
    auto done = std::make_shared<std::promise<Outcome>>();
    api::Responder responder([done](bool ok, std::string text) {
      done->set_value({ok, std::move(text)});
    });
    const PluginCall plugin_call{
        command, api::CommandRequest{std::string("plugin:updater|") + std::string(command),
                                     json::parse(args), false, responder, nullptr}};
    // The return value says only that the command was taken; its result arrives through the
    // responder.
    EXPECT_TRUE(updater.handle(plugin_call));
    auto future = done->get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << command << " was not answered";
      return {};
    }
    return future.get();
  }

  httplib::Server server;
  std::thread listener;
  int port = 0;
  int status = 200;
  std::string record;
  // The literal is split because a hex escape takes every hex digit that follows it: written in
  // one piece, the E of ELF would become part of the escape.
  std::string served_package =
      "\x7f"
      "ELF new program";
  testing::Signer signer;
  ApplicationConfig config;
  static constexpr std::string_view kOldProgram =
      "\x7f"
      "ELF old program";
  // These last three members must stay in this order: program is built from dir, and updater from
  // program. Destruction runs the other way, so the updater goes before its config and folder.
  korvanel::testing::TempDir dir;
  const std::filesystem::path program = dir / "korvanel";
  UpdaterPlugin updater{program};
};

// The trusted comment of a sound package: it names the version it is.
std::string signed_as(std::string_view version) {
  // Fields are separated by tabs; the version field is the one compared with the offered version.
  return "timestamp:1767225600\tfile:korvanel\tversion:" + std::string(version);
}

TEST_F(UpdaterTest, OffersANewerReleaseAndDownloadsItOnlyWithAGoodSignature) {
  offer("0.2.0", signer.signature_file(served_package, true, signed_as("0.2.0")));
  const Outcome checked = call("check");
  ASSERT_TRUE(checked.ok) << checked.text;
  const Json answer = Json::parse(checked.text);
  EXPECT_EQ(answer["currentVersion"], "0.1.3");
  EXPECT_EQ(answer["version"], "0.2.0");
  EXPECT_EQ(answer["body"], "n");
  const std::string rid = std::to_string(answer["rid"].get<std::uint64_t>());
  // A good download is kept under its rid, which is what lets the later install succeed without
  // sending the package again.
  EXPECT_TRUE(call("download", R"({"rid":)" + rid + "}").ok);
  EXPECT_EQ(korvanel::testing::read_text(program), kOldProgram) << "downloading installs nothing";
  const Outcome installed = call("install", R"({"rid":)" + rid + "}");
  EXPECT_TRUE(installed.ok) << installed.text;
  EXPECT_EQ(korvanel::testing::read_text(program), served_package);

  // The record still carries the signature of the untouched package, while the server now sends
  // longer bytes. The failure also shows that a second download fetches again instead of reusing
  // the first.
  served_package += "tampered";
  const Outcome tampered = call("download", R"({"rid":)" + rid + "}");
  EXPECT_FALSE(tampered.ok);
  EXPECT_EQ(tampered.text, "signature verification failed");

  // No check handed out this rid, so there is no release to install.
  const Outcome unknown = call("install", R"({"rid":999})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "unknown update: check for updates first");
}

TEST_F(UpdaterTest, APackageIsKeptOnlyWhenItsSignedCommentNamesTheOfferedVersion) {
  struct Case {
    const char* offered;
    std::string trusted;
    const char* error;  // null: downloaded and installable
  };
  // The signature itself is good in every case, so the trusted comment alone decides. A version
  // inside the file field does not count, two version fields are refused even if one matches, and
  // 0.2.0x is compared whole, not by its prefix. The last case passes because the leading v is
  // ignored and a space separates fields as a tab does.
  const Case cases[] = {
      // An old release, signed before versions were named, passed off as a new one.
      {"9.9.9", "timestamp:1700000000\tfile:korvanel", "the update's signature names no version"},
      // A release that names itself, offered under another number.
      {"9.9.9", signed_as("0.1.2"), "the update's signature is for version 0.1.2, not 9.9.9"},
      // A newer release's package is no more the one offered than an older one's.
      {"0.2.0", signed_as("0.3.0"), "the update's signature is for version 0.3.0, not 0.2.0"},
      {"0.2.0", signed_as("0.2.0-rc.1"),
       "the update's signature is for version 0.2.0-rc.1, not 0.2.0"},
      {"0.2.0", "file:korvanel-0.2.0", "the update's signature names no version"},
      {"0.2.0", "version:0.2.0 version:0.1.2",
       "the update's signature names more than one version"},
      {"0.2.0", "version:0.2.0x", "the update's signature is for version 0.2.0x, not 0.2.0"},
      {"0.2.0", signed_as("0.2.0"), nullptr},
      {"v0.2.0", "version:0.2.0 file:korvanel", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered + std::string(" / ") + c.trusted);
    offer(c.offered, signer.signature_file(served_package, true, c.trusted));
    const Outcome checked = call("check");
    ASSERT_TRUE(checked.ok) << checked.text;
    const std::string rid = std::to_string(Json::parse(checked.text)["rid"].get<std::uint64_t>());
    const Outcome download = call("download", R"({"rid":)" + rid + "}");
    if (c.error == nullptr) {
      EXPECT_TRUE(download.ok) << download.text;
      continue;
    }
    EXPECT_FALSE(download.ok);
    EXPECT_EQ(download.text, c.error);
    // A refused package is not kept: install answers as if no download had been made, and the
    // program stays as it was.
    EXPECT_EQ(call("install", R"({"rid":)" + rid + "}").text, "the update has not been downloaded");
    EXPECT_EQ(korvanel::testing::read_text(program), kOldProgram);
  }
}

TEST_F(UpdaterTest, PlainHttpGoesOnlyToTheLoopbackHostTheUrlReallyNames) {
  // Another machine, as far as the address goes.
  httplib::Server other;
  int other_hits = 0;
  other.Get(".*", [&](const httplib::Request&, httplib::Response& r) {
    ++other_hits;
    r.set_content(record, "application/json");
  });
  // Linux treats the whole 127 block as loopback, so a second address there can play another
  // machine without any network setup.
  const int other_port = other.bind_to_any_port("127.0.0.2");
  ASSERT_GT(other_port, 0);
  std::thread other_listener([&] { other.listen_after_bind(); });
  while (!other.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string p = std::to_string(other_port);
  // In each of these the text before the @ is a user name and password, and the host is the one
  // after it. A check that only looked at how the URL begins would take them for loopback.
  const std::string tricks[] = {
      "http://127.0.0.1:@127.0.0.2:" + p,
      "http://127.0.0.1:" + p + "@127.0.0.2:" + p,
      "http://localhost:" + p + "@127.0.0.2:" + p,
  };

  for (const std::string& base : tricks) {
    SCOPED_TRACE(base);
    point_at(base);
    const Outcome checked = call("check");
    EXPECT_FALSE(checked.ok);
    EXPECT_EQ(checked.text, "update check failed: refusing to fetch " + base +
                                "/api/update/linux/0.1.3: only https is allowed");
  }

  // A package offered at such an address is not fetched either.
  point_at("http://127.0.0.1:" + std::to_string(port));
  // The record is written by hand because offer() always points at the fixture's own server. The
  // check still succeeds, as the package's address is judged only when it is downloaded.
  record = R"({"version":"0.2.0","url":")" + tricks[1] + R"(/pkg","signature":")" +
           minisign::base64_encode(signer.signature_file(served_package, true)) + R"("})";
  const Outcome checked = call("check");
  ASSERT_TRUE(checked.ok) << checked.text;
  const std::string rid = std::to_string(Json::parse(checked.text)["rid"].get<std::uint64_t>());
  const Outcome download = call("download", R"({"rid":)" + rid + "}");
  EXPECT_FALSE(download.ok);
  EXPECT_EQ(download.text, "refusing to fetch " + tricks[1] + "/pkg: only https is allowed");

  // Joining before the count is read means the listener thread can no longer be writing to it.
  other.stop();
  other_listener.join();
  EXPECT_EQ(other_hits, 0);
}

// Nothing to offer is a successful answer with the text null, not an error. The release candidate
// 0.1.3-rc.1 counts as older than the running 0.1.3.
TEST_F(UpdaterTest, NeverOffersTheSameOrAnOlderVersion) {
  for (const std::string_view version : {"0.1.3", "0.1.2", "0.0.9", "0.1.3-rc.1"}) {
    offer(version, signer.signature_file(served_package, true));
    const Outcome checked = call("check");
    EXPECT_TRUE(checked.ok) << version << ": " << checked.text;
    EXPECT_EQ(checked.text, "null") << version;
  }
  // A 204 carries no record and means the same as an old version: no update.
  status = 204;
  EXPECT_EQ(call("check").text, "null");
}

TEST_F(UpdaterTest, ServerFailuresAndKeysFromElsewhereAreErrors) {
  status = 500;
  const Outcome failed = call("check");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "update check failed: HTTP 500");

  status = 200;
  // A second key pair signs the right bytes. The check passes because it does not verify the
  // signature; the download reports the foreign key, even though this trusted comment also names
  // no version.
  const testing::Signer stranger;
  offer("0.2.0", stranger.signature_file(served_package, false));
  const Outcome checked = call("check");
  ASSERT_TRUE(checked.ok) << checked.text;
  const std::string rid = std::to_string(Json::parse(checked.text)["rid"].get<std::uint64_t>());
  const Outcome download = call("download", R"({"rid":)" + rid + "}");
  EXPECT_FALSE(download.ok);
  EXPECT_EQ(download.text, "the signature was made with another key");
  const Outcome install = call("install", R"({"rid":)" + rid + "}");
  EXPECT_EQ(install.text, "the update has not been downloaded");
}

}  // namespace
}  // namespace korvanel::shell
