#include "network/blocklist.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "paths.h"
#include "support/injected_faults.h"
#include "support/test_support.h"

namespace korvanel::network {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(NormalizeHost, KeepsOnlyTheLowerCaseHost) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  HTTPS://Evil.Example.COM:8443/path?q=1#frag  ", "evil.example.com"},
      {"evil.com", "evil.com"},
      {"//evil.com/x", "evil.com"},
      {"/evil.com", std::nullopt},
      {"//", std::nullopt},
      {"http://user:pw@evil.com/", "evil.com"},
      {"http://good.com/path@evil.com", "good.com"},
      {"good.com?next=a@evil.com", "good.com"},
      {"good.com#a@evil.com", "good.com"},
      {"search?u=https://evil.com/x", "evil.com"},
      {"http://192.168.1.1:80/", "192.168.1.1"},
      {"10.0.0.1", "10.0.0.1"},
      {"10.0.0.01", std::nullopt},
      {"10.0.0.256", std::nullopt},
      {"1.2.3", std::nullopt},
      {"12345", std::nullopt},
      {"...", std::nullopt},
      {"1.2.3.a", "1.2.3.a"},
      {"http://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"http://b\xc3\xbc" "cher.example/", std::nullopt},
      {"bad_name.com", std::nullopt},
      {"[::1]:80", std::nullopt},
      {"evil%2ecom", std::nullopt},  // percent-decoding is for the hosts of URLs
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"http://", std::nullopt},
      {"http://:8080/x", std::nullopt},
      // One trailing dot names the same host; more than one does not.
      {"http://Evil.com./x", "evil.com"},
      {"evil.com.", "evil.com"},
      {"evil.com..", std::nullopt},
      {".", std::nullopt},
      {"\xe2\x80\x83" "evil.com\xc2\xa0", "evil.com"},  // Unicode white space trimmed
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalize_host(text), expected) << text;
  }
}

TEST(NormalizeHost, ReadsHttpUrlsAsABrowserDoes) {
  // Each of these is a visit to the first host in a browser.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://evil.com\\@good.com/", "evil.com"},
      {"http://evil.com\\path", "evil.com"},
      {"https:\\\\evil.com/", "evil.com"},
      {"http://evil%2ecom/", "evil.com"},
      {"http://%65vil.com/", "evil.com"},
      {"http://EVIL%2Ecom/", "evil.com"},
      {"http://evil.co%6d/", "evil.com"},  // an escape that ends the host
      {"http://evil.co%6D", "evil.com"},
      {"http://evil.co%6d:8080/", "evil.com"},
      {"http:evil.com", "evil.com"},
      {"HTTP:evil.com/x", "evil.com"},
      {"http:/evil.com", "evil.com"},
      {"http:///evil.com/", "evil.com"},
      {"http://a@b@evil.com/", "evil.com"},
      {"http://ev\til.c\nom/", "evil.com"},
      {"\x01 http://evil.com/ \x02", "evil.com"},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://0177.0.0.1./", "127.0.0.1"},
      {"http://1.2.3.4:8080/", "1.2.3.4"},
      {"http://1.2.3.256/", std::nullopt},
      {"http://evil.1/", std::nullopt},
      {"http://[::1]/", std::nullopt},
      {"http://evil%zzcom/", std::nullopt},
      {"http://evil%252ecom/", std::nullopt},
      {"http://b%C3%BCcher.example/", std::nullopt},
      {"http:", std::nullopt},
      {"https://user:pw@Evil.Com:443/p?q#f", "evil.com"},
      // Other schemes keep the plain reading.
      {"ftp://evil.com\\@good.com/", "good.com"},
      {"httpx://evil.com/", "evil.com"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(normalize_host(text), expected) << text;
  }
}

Blocklist list_of(std::initializer_list<std::string_view> records) {
  const std::vector<std::string_view> texts(records);
  return Blocklist::from_texts(texts);
}

TEST(Blocklist, MatchesExactHostsOnly) {
  const Blocklist list = list_of({"EVIL.example", "https://phish.test/login", "bad.test."});
  const std::pair<const char*, bool> cases[] = {
      {"evil.example", true},
      {"HTTP://EVIL.EXAMPLE:8080/a", true},
      {"evil.example.", true},
      {"bad.test", true},
      {"sub.evil.example", false},
      {"www.evil.example", false},
      {"example", false},
      {"phish.test", true},
      {"http://phish.test.other/", false},
      {"", false},
      {"http://", false},
      {"127.0.0.1", false},
  };
  for (const auto& [text, blocked] : cases) EXPECT_EQ(list.is_blocked(text), blocked) << text;
}

TEST(Blocklist, SortsAndDropsRepeatsAndUnusableRecords) {
  const Blocklist list =
      list_of({"b.test", "A.test", "http://b.test/x", "10.0.0.1", "not valid", "\xff\xfe", "",
               "ab.test", "http://C%2Etest/", "http://0x0a.0.0.1/", "10.1"});
  const std::vector<std::string_view> hosts(list.hosts().begin(), list.hosts().end());
  EXPECT_EQ(hosts,
            (std::vector<std::string_view>{"10.0.0.1", "a.test", "ab.test", "b.test", "c.test"}));
  EXPECT_EQ(list.name_count(), 4u);
}

TEST(Blocklist, ABrowsersFormOfAListedHostIsBlocked) {
  const Blocklist list = list_of({"evil.com", "203.0.113.9"});
  for (const char* url : {"http://evil.com\\@good.com/", "http://evil%2ecom/", "http:evil.com",
                          "http://203.0.113.9/", "http://0xcb.0.113.9/", "http://3405803785/"}) {
    EXPECT_TRUE(list.is_blocked(url)) << url;
  }
  EXPECT_FALSE(list.is_blocked("http://good.com\\@evil.com.example/"));
}

TEST(Blocklist, SurvivesAMove) {
  Blocklist small = list_of({"a.b"});  // short enough for a string's inline buffer
  const Blocklist moved = std::move(small);
  EXPECT_TRUE(moved.contains("a.b"));
  EXPECT_EQ(moved.hosts()[0], "a.b");
}

std::string header(std::uint32_t version, std::uint32_t count) {
  std::string out("KVURL\0\0\0", 8);
  for (const std::uint32_t v : {version, count}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(v >> shift));
  }
  return out;
}

TEST(Blocklist, RefusesDamagedFiles) {
  const std::string one = encode_blocklist(std::vector<std::string_view>{"evil.test"});
  const std::pair<std::string, const char*> cases[] = {
      {one.substr(0, 15), "file too small for header"},
      {"KVSIG\0\0\0" + one.substr(8), "bad magic"},
      {header(2, 0), "unsupported version 2"},
      {header(1, 2) + one.substr(16), "record length overruns file"},
      {one.substr(0, one.size() - 1), "record body overruns file"},
      {header(1, 2) + one.substr(16) + std::string("\x05\x00", 2), "record length overruns file"},
  };
  for (const auto& [bytes, error] : cases) {
    try {
      (void)Blocklist::parse(bytes);
      ADD_FAILURE() << "accepted: " << error;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), error);
    }
  }
  // What the header does not count is not read.
  EXPECT_EQ(Blocklist::parse(one + std::string("\x05\x00", 2)).size(), 1u);
  EXPECT_EQ(Blocklist::parse(header(1, 0) + "junk").size(), 0u);
}

TEST(Blocklist, ReadsFilesAndNamesAMissingOne) {
  TempDir dir;
  write_text(dir / "list.bin", encode_blocklist(std::vector<std::string_view>{"x.test"}));
  EXPECT_TRUE(Blocklist::read_file(dir / "list.bin").contains("x.test"));
  try {
    (void)Blocklist::read_file(dir / "absent.bin");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), (dir / "absent.bin").string() + " not found");
  }
  // A FIFO is refused rather than waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_THROW((void)Blocklist::read_file(dir / "fifo"), std::exception);
}

TEST(BlocklistSource, OnlyAMissingFileIsAnEmptyListAndAFailedReadIsAnErrorTriedAgain) {
  TempDir dir;
  const std::filesystem::path file = dir / "malicious_urls.bin";
  std::vector<std::string> lines;
  const auto report = [&lines](std::string_view line) { lines.emplace_back(line); };
  const std::string list = encode_blocklist(std::vector<std::string_view>{"evil.test"});
  const auto expect_error = [](BlocklistSource& source, const std::string& text) {
    try {
      (void)source.get();
      ADD_FAILURE() << "no error, expected: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  const std::string read_failed = "the URL blocklist could not be read: ";

  struct Case {
    const char* name;
    testing::FaultCall call;
    int error;
    std::string reason;
  };
  const Case cases[] = {
      {"look", testing::FaultCall::Stat, EIO, file.string() + ": Input/output error (os error 5)"},
      {"open", testing::FaultCall::Open, EMFILE, "Too many open files (os error 24)"},
      {"read", testing::FaultCall::Read, EIO, "Input/output error (os error 5)"},
  };
  write_text(file, list);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    const testing::FaultScope faults;
    BlocklistSource source([&] { return file; }, report);
    testing::fail_next(c.call, "malicious_urls.bin", c.error);
    expect_error(source, read_failed + c.reason);
    EXPECT_EQ(testing::faults_fired(), 1);
    EXPECT_EQ(lines, std::vector<std::string>{"[korvanel] " + read_failed + c.reason});
    // Tried again at the next use, and kept once read.
    EXPECT_TRUE(source.get().contains("evil.test"));
    std::filesystem::remove(file);
    EXPECT_TRUE(source.get().contains("evil.test"));
    write_text(file, list);
  }

  // A read that ends before the file's end (cut or rewritten under the reader) is no shorter
  // list: read again, then an error that names how far it came.
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{9}}) {
    SCOPED_TRACE(bytes);
    lines.clear();
    const testing::FaultScope faults;
    BlocklistSource source([&] { return file; }, report);
    testing::end_reads_early("malicious_urls.bin", bytes, 3);
    expect_error(source, read_failed + file.string() + ": read ended after " +
                             std::to_string(bytes) + " of " + std::to_string(list.size()) +
                             " bytes");
    testing::end_reads_early("malicious_urls.bin", bytes, 2);
    EXPECT_TRUE(source.get().contains("evil.test")) << "read whole on its third try";
  }

  // A damaged file is no list either; each use tries again, one line for the run of failures.
  lines.clear();
  write_text(file, header(2, 0));
  BlocklistSource damaged([&] { return file; }, report);
  expect_error(damaged, read_failed + "unsupported version 2");
  expect_error(damaged, read_failed + "unsupported version 2");
  EXPECT_EQ(lines.size(), 1u);
  write_text(file, header(1, 0));
  EXPECT_EQ(damaged.get().size(), 0u) << "an empty list is no error";

  // No file at all: the protection has nothing to block, and says so once.
  lines.clear();
  BlocklistSource missing([&] { return dir / "absent.bin"; }, report);
  EXPECT_EQ(missing.get().size(), 0u);
  EXPECT_EQ(missing.get().size(), 0u);
  EXPECT_EQ(lines, std::vector<std::string>{"[korvanel] blocklist load failed (" +
                                            (dir / "absent.bin").string() +
                                            " not found); URL protection disabled"});
}

int run_tool(const std::string& arguments) {
  return std::system(
      (std::string(KORVANEL_MAKE_BLOCKLIST) + " " + arguments + " 2>/dev/null").c_str());
}

const std::filesystem::path kData = std::filesystem::path(KORVANEL_SOURCE_RESOURCES) / "data";

TEST(ShippedBlocklist, MatchesItsListAndLoads) {
  TempDir dir;
  ASSERT_EQ(run_tool((kData / "malicious_urls.txt").string() + " " + (dir / "out.bin").string()),
            0);
  EXPECT_EQ(testing::read_text(dir / "out.bin"), testing::read_text(kData / "malicious_urls.bin"))
      << "run `ninja update_blocklist_bin` after editing resources/data/malicious_urls.txt";
  const Blocklist list = Blocklist::read_file(kData / "malicious_urls.bin");
  EXPECT_TRUE(list.is_blocked("https://blocklist-test.korvanel.invalid/"));
  EXPECT_TRUE(list.is_blocked("malware-test.korvanel.invalid"));
  // The imported URLhaus list: thousands of names and addresses, no shared host blocked whole.
  EXPECT_GT(list.name_count(), 500u);
  EXPECT_GT(list.size() - list.name_count(), 1000u);
  for (const char* shared : {"github.com", "raw.githubusercontent.com", "drive.google.com",
                             "archive.org", "cdn.jsdelivr.net"}) {
    EXPECT_FALSE(list.is_blocked(shared)) << shared;
  }
}

TEST(MakeBlocklist, ImportsTheHostsAndAddressesOfTheUrlhausFilter) {
  TempDir dir;
  write_text(dir / "filter.txt",
             "! Title: Online Malicious URL Blocklist\n! Updated: 2025-10-25T00:10:18Z\n"
             "203.0.113.7\nEvil.Example\n||github.com/x/y/a.exe^$all\n||shared.test/p^$all\n"
             "evil.example\n\n");
  const std::string keep =
      "# ours\nblocklist-test.korvanel.invalid\n"
      "# --- imported from URLhaus (Online Malicious URL Blocklist) below; do not edit by hand ---\n";
  write_text(dir / "list.txt", keep + "old.example\n");
  const std::string import =
      "--from-urlhaus " + (dir / "filter.txt").string() + " " + (dir / "list.txt").string();
  ASSERT_EQ(run_tool(import), 0);
  const std::string first = testing::read_text(dir / "list.txt");
  EXPECT_EQ(first, keep +
                       "# Source: URLhaus by abuse.ch, as the Online Malicious URL Blocklist "
                       "(https://gitlab.com/malware-filter/urlhaus-filter), updated "
                       "2025-10-25T00:10:18Z; CC0 1.0 Universal.\n"
                       "# 1 host names and 1 IPv4 addresses; 2 rules for single URLs left out.\n"
                       "203.0.113.7\nevil.example\n");
  ASSERT_EQ(run_tool(import), 0);
  EXPECT_EQ(testing::read_text(dir / "list.txt"), first) << "importing again changes nothing";

  write_text(dir / "bad.txt", "evil.example\nnot a host\n");
  EXPECT_NE(run_tool("--from-urlhaus " + (dir / "bad.txt").string() + " " +
                     (dir / "list.txt").string()),
            0);
  EXPECT_EQ(testing::read_text(dir / "list.txt"), first);
}

TEST(MakeBlocklist, WritesSortedHostsAndRefusesLinesWithoutOne) {
  TempDir dir;
  write_text(dir / "list.txt", "# comment\n\nhttp://B.test/x\r\na.test\nb.test\n");
  ASSERT_EQ(run_tool((dir / "list.txt").string() + " " + (dir / "out.bin").string()), 0);
  EXPECT_EQ(testing::read_text(dir / "out.bin"),
            encode_blocklist(std::vector<std::string_view>{"a.test", "b.test"}));
  write_text(dir / "bad.txt", "a.test\n10.0.0.256\n");
  EXPECT_NE(run_tool((dir / "bad.txt").string() + " " + (dir / "bad.bin").string()), 0);
}

}  // namespace
}  // namespace korvanel::network
