#include "web_protection_bench.h"

#include <httplib.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/local_server.h"
#include "app_handle.h"
#include "network/blocklist.h"
#include "platform/file_io.h"
#include "platform/user_dirs.h"
#include "util/error.h"
#include "util/json.h"

namespace korvanel::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kConnections = 4;

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::uint64_t count_argument(int argc, char** argv, std::uint64_t fallback) {
  if (argc < 3) return fallback;
  return std::stoull(argv[2]);
}

int check_url(std::uint64_t requests) {
  const std::string token = api::local_server::generate_token();
  const network::Blocklist list =
      network::Blocklist::from_texts(std::vector<std::string_view>{"evil.example"});
  api::local_server::LocalServerConfig config;
  config.token = token;
  config.is_blocked = [&list](std::string_view url) { return list.is_blocked(url); };
  auto app = std::make_shared<HeadlessAppHandle>(platform::temp_dir() / "korvanel-bench-api");
  api::local_server::LocalServer server(app, config);
  server.bind("127.0.0.1", 0);
  std::thread serving([&server] { server.serve(); });
  while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Several keep-alive connections, as browser tabs of the extension would hold.
  std::atomic<std::uint64_t> failed{0};
  const auto client_loop = [&](std::uint64_t count) {
    httplib::Client client("127.0.0.1", server.port());
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_default_headers({{"Authorization", "Bearer " + token}});
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto result = client.Post("/check-url", i % 2 ? R"({"url":"https://evil.example/x"})"
                                                          : R"({"url":"https://good.example/x"})",
                                      "application/json");
      if (!result || result->status != 200) ++failed;
    }
  };
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> clients;
  for (std::uint64_t c = 0; c < kConnections; ++c) {
    clients.emplace_back(client_loop, requests / kConnections + (c < requests % kConnections));
  }
  for (std::thread& client : clients) client.join();
  const std::uint64_t ms = elapsed_ms(start);
  server.stop();
  serving.join();
  if (failed.load() != 0) {
    std::cerr << "korvanel-bench: " << failed.load() << " requests failed\n";
    return 1;
  }
  Json line = Json::object();
  line["requests"] = requests;
  line["connections"] = kConnections;
  line["ms"] = ms;
  line["per_second"] = ms == 0 ? requests * 1000 : requests * 1000 / ms;
  std::cout << json::dump_compact(line) << std::endl;
  return 0;
}

struct LoadTime {
  std::uint64_t ms = 0;
  std::uint64_t cpu_ms = 0;
};

LoadTime time_load(const fs::path& file, std::uint64_t hosts) {
  const Clock::time_point start = Clock::now();
  const std::clock_t cpu_start = std::clock();
  const network::Blocklist list = network::Blocklist::read_file(file);
  LoadTime time;
  time.ms = elapsed_ms(start);
  // The processor time of every thread of the load, which waiting for a busy machine does not
  // inflate.
  time.cpu_ms = static_cast<std::uint64_t>((std::clock() - cpu_start) * 1000 / CLOCKS_PER_SEC);
  if (list.size() != hosts) {
    throw Error(fmt::format("loaded {} of {} hosts", list.size(), hosts));
  }
  return time;
}

// Writes the two files: a multiplicative scramble of 0..hosts-1 gives distinct names in no sorted
// order. Everything it allocates is given back before the loads are timed, so they meet the
// memory a running program would.
void write_lists(std::uint64_t hosts, const fs::path& scrambled, const fs::path& sorted) {
  std::vector<std::string> names;
  names.reserve(hosts);
  for (std::uint64_t i = 0; i < hosts; ++i) {
    const std::uint64_t n = (i * 2654435761u) % 4294967291u;
    names.push_back(fmt::format("h{}.malicious-{}.example", n, i % 97));
  }
  std::vector<std::string_view> records(names.begin(), names.end());
  file_io::write_file(scrambled, network::encode_blocklist(records));
  std::sort(records.begin(), records.end());
  file_io::write_file(sorted, network::encode_blocklist(records));
}

int blocklist_load(std::uint64_t hosts) {
  std::string pattern = (platform::temp_dir() / "korvanel-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw Error("cannot create temp dir");
  const fs::path scrambled = fs::path(pattern) / "scrambled.bin";
  const fs::path sorted = fs::path(pattern) / "sorted.bin";
  write_lists(hosts, scrambled, sorted);
  ::malloc_trim(0);

  // The shipped list is written sorted by make_blocklist; any other list is sorted while loading.
  const LoadTime as_shipped = time_load(sorted, hosts);
  const LoadTime unsorted = time_load(scrambled, hosts);
  std::error_code ec;
  fs::remove_all(pattern, ec);
  Json line = Json::object();
  line["hosts"] = hosts;
  line["ms"] = as_shipped.ms;
  line["cpu_ms"] = as_shipped.cpu_ms;
  line["unsorted_ms"] = unsorted.ms;
  line["unsorted_cpu_ms"] = unsorted.cpu_ms;
  std::cout << json::dump_compact(line) << std::endl;
  return 0;
}

}  // namespace

bool is_web_protection_mode(std::string_view mode) {
  return mode == "check-url" || mode == "blocklist-load";
}

int run_web_protection_mode(int argc, char** argv) {
  try {
    const std::string_view mode = argv[1];
    if (mode == "check-url") return check_url(count_argument(argc, argv, 100000));
    return blocklist_load(count_argument(argc, argv, 1000000));
  } catch (const std::exception& e) {
    std::cerr << "korvanel-bench: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace korvanel::bench
