/*
 * Checks the application configuration that is built from a front-end asset table, a cloud base
 * URL and an updater key. The tests pass a small table to make_application_config and compare the
 * resulting fields, policy text and plugin settings with literal values, so a deliberate change to
 * one of those values has to be made here too. One test takes its inputs from
 * program_config_inputs instead and so depends on the process environment, which it changes as it
 * goes. The origin reduction and the built-in updater key are also checked on their own, without a
 * configuration.
 */
#include "shell/app_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "shell/minisign.h"
#include "signatures/cloud_client.h"
#include "shell_test_support.h"
#include "util/error.h"

namespace korvanel::shell {
namespace {

using testing::AssetTable;

// SHA-256 of "abc", base64.
constexpr std::string_view kAbcHash = "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='";

// The script's body is exactly the text that kAbcHash was computed from; changing a byte of it
// breaks the policy test.
AssetTable front_end() {
  return AssetTable({{"/index.html", "<!doctype html><script type=module src=/assets/a.js>"},
                     {"/assets/a.css", "body{}"},
                     {"/assets/a.js", "abc"}});
}

TEST(ApplicationConfig, PolicyIsTheTenDirectivesWithTheScriptHash) {
  const AssetTable table = front_end();
  const ApplicationConfig config =
      make_application_config({table.assets(), "https://cloud.example.com:8443/base/", "key"});
  EXPECT_EQ(config.script_hash_source, kAbcHash);
  // 32 hash bytes make 44 base64 characters; with the 7 of "sha256-" and the two single quotes
  // that gives 53.
  EXPECT_EQ(config.script_hash_source.size(), 53u);
  EXPECT_EQ(content_security_policy(config),
            "default-src 'self'; "
            "script-src 'self' 'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: asset: korvanel://localhost; "
            "font-src 'self' data:; "
            "connect-src 'self' ipc: korvanel://localhost https://cloud.example.com; "
            "object-src 'none'; base-uri 'self'; frame-ancestors 'none'; form-action 'none'");
}

// The program's update check asks the same origin as every other cloud request: the built-in one,
// or the environment's KORVANEL_CLOUD_BASE_URL when it is set.
TEST(ApplicationConfig, TheProgramsPolicyAndUpdaterUseTheOneCloudOrigin) {
  const AssetTable table = front_end();
  struct Case {
    const char* variable;  // nullptr: unset
    std::string base;
  };
  // The second base carries a port on purpose: the policy gets the origin as cloud_origin reduces
  // it, while the update endpoint keeps the base as given, port included.
  const Case cases[] = {{nullptr, std::string(cloud::built_in_cloud_base_url())},
                        {"http://127.0.0.1:9", "http://127.0.0.1:9"}};
  for (const Case& c : cases) {
    if (c.variable == nullptr) {
      ::unsetenv("KORVANEL_CLOUD_BASE_URL");
    } else {
      ::setenv("KORVANEL_CLOUD_BASE_URL", c.variable, 1);
    }
    // The inputs are built again in each round, after the environment has been changed, so that
    // the new value can take effect.
    const ApplicationConfig config =
        make_application_config(program_config_inputs(table.assets()));
    // The closing semicolon is part of the search text, so a port, a path or a further source
    // after the origin would make the match fail.
    EXPECT_NE(content_security_policy(config).find(
                  "connect-src 'self' ipc: korvanel://localhost " + cloud_origin(c.base) + ";"),
              std::string::npos)
        << c.base;
    EXPECT_EQ(config.plugin_settings()["updater"]["endpoints"][0],
              c.base + "/api/update/{{target}}/{{current_version}}");
  }
  ::setenv("KORVANEL_CLOUD_BASE_URL", "http://127.0.0.1:9", 1);
}

TEST(ApplicationConfig, IdentityWindowUpdaterAndIcon) {
  const AssetTable table = front_end();
  // The base ends in a slash, yet the endpoint expected below has a single slash before "api": the
  // trailing one must not be doubled.
  const ApplicationConfig config =
      make_application_config({table.assets(), "https://cloud.example.com/", "key"});
  EXPECT_EQ(config.product_name, "Korvanel");
  EXPECT_EQ(config.version, "0.1.3");
  EXPECT_EQ(config.identifier, "com.korvanel.app");
  EXPECT_EQ(config.main_window.label, "main");
  EXPECT_EQ(config.main_window.title, "Korvanel");
  EXPECT_EQ(config.main_window.width, 1200);
  EXPECT_EQ(config.main_window.height, 800);
  EXPECT_EQ(config.main_window.min_width, 900);
  EXPECT_EQ(config.main_window.min_height, 600);
  EXPECT_TRUE(config.main_window.visible);
  EXPECT_FALSE(config.main_window.accept_file_drops);
  // The whole dump is compared, so an added, missing or renamed key fails as well as a wrong
  // value.
  EXPECT_EQ(config.plugin_settings().dump(),
            R"({"updater":{"active":true,"dialog":false,"endpoints":)"
            R"(["https://cloud.example.com/api/update/{{target}}/{{current_version}}"],)"
            R"("pubkey":"key"}})");
  EXPECT_EQ(config.package.description, "Cross-platform on-demand malware scanner");
  EXPECT_EQ(config.package.internal_name, "korvanel");
  // At four bytes a pixel this is 1024 pixels. The size is asserted because the loop below would
  // pass without checking anything on an empty icon.
  ASSERT_EQ(config.icon.rgba.size(), 4096u);
  // Starts at the fourth byte and steps by four, which visits the alpha bytes alone: index 7, for
  // example, belongs to pixel 1.
  for (std::size_t i = 3; i < config.icon.rgba.size(); i += 4) {
    ASSERT_EQ(config.icon.rgba[i], 0xff) << "pixel " << i / 4 << " is not opaque";
  }
}

// The policy has to carry the hash of the page's script, so a page that names none makes the call
// throw instead of yielding a configuration without a hash.
TEST(ApplicationConfig, ABuildWithoutAScriptIsRefused) {
  const AssetTable table({{"/index.html", "<p>no script</p>"}});
  EXPECT_THROW(make_application_config({table.assets(), "https://c.example", "k"}), Error);
}

// The result has the https scheme whatever the base says, even if it names http or no scheme at
// all. User name, password, port, path, query and fragment are dropped. An IPv6 host keeps its
// brackets, and the colons inside them must not be taken for the start of a port.
TEST(ApplicationConfig, CloudOriginKeepsOnlyTheHost) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://cloud.example.com", "https://cloud.example.com"},
      {"https://cloud.example.com/api/", "https://cloud.example.com"},
      {"http://user:pw@cloud.example.com:8080/x?y#z", "https://cloud.example.com"},
      {"https://[2001:db8::1]:8443/", "https://[2001:db8::1]"},
      {"cloud.example.com/path", "https://cloud.example.com"},
  };
  for (const auto& [base, origin] : cases) EXPECT_EQ(cloud_origin(base), origin) << base;
}

TEST(ApplicationConfig, BuiltInUpdaterKeyIsAMinisignKeyFile) {
  const std::string_view key = KORVANEL_UPDATER_PUBKEY;
  EXPECT_EQ(key.size(), 152u);
  const auto text = minisign::base64_decode(key);
  // Asserted, not expected, because the next check dereferences the result.
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("untrusted comment: minisign public key "));
  // The parser takes the key in its outer base64 form, not the decoded text checked above.
  EXPECT_NO_THROW(minisign::parse_public_key(key));
}

}  // namespace
}  // namespace korvanel::shell
