/*
 * Measures the local API server under load and the time to load a blocklist, printing one JSON
 * line per run on stdout. For check-url, a forked child serves the API while this process drives
 * it: first throughput over keep-alive connections, then latency and memory growth beside idle and
 * slow socket floods, then a burst of huge request heads. Memory growth is counted from the
 * resident size read after the throughput runs, so their order matters. For blocklist-load, the
 * same hosts are written sorted and scrambled, and each file is loaded once under a wall clock and
 * a processor clock.
 */
#include "web_protection_bench.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

constexpr int kFloodSockets = 10000;
constexpr std::uint64_t kFewConnections = 4;
constexpr std::uint64_t kManyConnections = 64;
// With 1500 samples the 99th percentile has 15 slower samples above it, so a single outlier does
// not decide it.
constexpr int kFloodSamples = 1500;

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A value that is not a number makes stoull throw, which run_web_protection_mode turns into exit
// code 1.
std::uint64_t count_argument(int argc, char** argv, std::uint64_t fallback) {
  if (argc < 3) return fallback;
  return std::stoull(argv[2]);
}

// The descriptor limit raised as far as the hard limit lets it, for the flood's sockets; the
// server (a child process) inherits it.
void raise_descriptor_limit() {
  rlimit limits{};
  if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return;
  // The soft limit becomes 65536 or the hard limit, whichever is lower. This has to happen before
  // the fork, or the child would keep the old limit.
  limits.rlim_cur = std::min<rlim_t>(limits.rlim_max, 1 << 16);
  ::setrlimit(RLIMIT_NOFILE, &limits);
}

// A resident size field of /proc/<pid>/status (VmRSS, VmHWM) in KiB.
std::uint64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    // The colon check accepts the whole field name and not a longer one that begins with it. For
    // "VmRSS:  5120 kB", stoull skips the blanks and stops at the unit, giving 5120.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  // Reached when the process is gone or the field is absent, so 0 means no reading.
  return 0;
}

// The local API in a child process, so that its resident size is its own: the port, the token,
// and the process to stop.
struct ServerProcess {
  pid_t pid = -1;
  int port = 0;
  std::string token;

  // Stops the child and reaps it, also when a measurement throws. The check on pid matters: kill
  // with -1 or 0 would signal many processes instead of one.
  ~ServerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Forks the server and returns once it is bound. The token is made before the fork so that both
// processes hold the same one; the port is known just to the child and comes back through the
// pipe.
void start_server(ServerProcess& server) {
  server.token = api::local_server::generate_token();
  int ready[2];
  if (::pipe(ready) != 0) throw Error("cannot create pipe");
  server.pid = ::fork();
  if (server.pid < 0) throw Error("cannot fork");
  if (server.pid == 0) {
    ::close(ready[0]);
    // The one listed host matches the evil.example URLs the clients send. The list is captured by
    // reference below, so it must outlive serve(), which it does by living in this block.
    const network::Blocklist list =
        network::Blocklist::from_texts(std::vector<std::string_view>{"evil.example"});
    api::local_server::LocalServerConfig config;
    config.token = server.token;
    config.is_blocked = [&list](std::string_view url) { return list.is_blocked(url); };
    config.report = [](std::string_view) {};
    auto app = std::make_shared<HeadlessAppHandle>(platform::temp_dir() / "korvanel-bench-api");
    api::local_server::LocalServer local(app, config);
    // Port 0 lets the system pick a free port, which port() then reports.
    local.bind("127.0.0.1", 0);
    const int port = local.port();
    if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::close(ready[1]);
    // The child stays in this call while it serves. It leaves through _exit, so it runs no
    // destructors or exit handlers copied from the parent.
    local.serve();
    ::_exit(0);
  }
  ::close(ready[1]);
  // Blocks until the child has written its port. The parent's write end is closed first: if the
  // child dies early, read then sees end of file and this throws instead of waiting forever.
  if (::read(ready[0], &server.port, sizeof server.port) != sizeof server.port) {
    throw Error("the server did not start");
  }
  ::close(ready[0]);
}

// Keep-alive clients, as browser tabs of the extension would hold: REQUESTS POST /check-url over
// `connections` of them; the answers a second.
std::uint64_t throughput(const ServerProcess& server, std::uint64_t requests,
                         std::uint64_t connections) {
  std::atomic<std::uint64_t> failed{0};
  // Run by every client thread with its own httplib::Client, so each thread holds its own
  // connection. Only the failure count is shared, and it is atomic.
  const auto client_loop = [&](std::uint64_t count) {
    httplib::Client client("127.0.0.1", server.port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_default_headers({{"Authorization", "Bearer " + server.token}});
    for (std::uint64_t i = 0; i < count; ++i) {
      // Odd requests ask for the listed host and even ones for another, so both outcomes are
      // measured in nearly equal parts.
      const auto result = client.Post("/check-url", i % 2 ? R"({"url":"https://evil.example/x"})"
                                                          : R"({"url":"https://good.example/x"})",
                                      "application/json");
      if (!result || result->status != 200) ++failed;
    }
  };
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> clients;
  for (std::uint64_t c = 0; c < connections; ++c) {
    // The remainder is spread over the first threads so the counts add up: 100000 requests over 64
    // connections give 32 threads 1563 and 32 threads 1562.
    clients.emplace_back(client_loop, requests / connections + (c < requests % connections));
  }
  for (std::thread& client : clients) client.join();
  const std::uint64_t ms = elapsed_ms(start);
  // One failed request voids the figure, since quick failures would raise the rate.
  if (failed.load() != 0) throw Error(fmt::format("{} requests failed", failed.load()));
  // Whole requests a second: 100000 in 4000 ms gives 25000. A run under one millisecond is counted
  // as one.
  return ms == 0 ? requests * 1000 : requests * 1000 / ms;
}

// Sockets held open against the server by one thread: idle ones that never send, or slow ones
// that send their head a byte a second. Each is opened again as soon as the server closes it.
class Flood {
 public:
  // Every socket is opened before the thread starts, so sockets_ and slot_of_ need no lock: the
  // constructor uses them first, then the thread alone until it is joined.
  Flood(int port, int count, bool slow) : port_(port), slow_(slow), sockets_(count, -1) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < sockets_.size(); ++i) sockets_[i] = open_socket(i);
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    // The thread notices this after at most one 50 ms wait and the work of that round. It must be
    // joined before the descriptors are closed, as it still sends on them and may replace them.
    done_ = true;
    thread_.join();
    for (const int fd : sockets_) {
      if (fd >= 0) ::close(fd);
    }
    ::close(epoll_);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  std::uint64_t reopened() const { return reopened_.load(); }
  int open_count() const { return open_.load(); }

 private:
  // A new connection in slot `slot` of sockets_; -1 when none could be opened.
  int open_socket(std::size_t slot) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Descriptors index this table directly, so it grows with room to spare: a first descriptor of
    // 10 makes it 1034 entries long.
    if (static_cast<std::size_t>(fd) >= slot_of_.size()) slot_of_.resize(fd + 1024, 0);
    slot_of_[static_cast<std::size_t>(fd)] = slot;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally reports EINPROGRESS. If it fails later, epoll reports the
    // socket and run() replaces it, so open_ also counts connections still being made.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    ++open_;
    return fd;
  }

  // Serves every socket from one thread: drains what the server sends, replaces closed connections
  // and, for a slow flood, sends one byte a second on each.
  void run() {
    static constexpr std::string_view kHead = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::vector<epoll_event> events(1024);
    std::size_t sent = 0;  // bytes of the slow head sent on every socket so far
    Clock::time_point next_byte = Clock::now() + std::chrono::seconds(1);
    while (!done_) {
      // The 50 ms limit bounds how long a due byte or the stop flag waits when no socket has
      // events.
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        char sink[4096];
        // Answers are thrown away; what does not fit in the buffer is reported again by the next
        // wait. End of stream or an error falls through to the replacement below.
        if (::recv(fd, sink, sizeof sink, 0) > 0) continue;
        // The slot is looked up before the reopening, which may get the same descriptor number
        // back and write a new entry for it.
        const std::size_t slot = slot_of_[static_cast<std::size_t>(fd)];
        ::close(fd);
        --open_;
        // If this gives -1, the slot stays empty and the sending loop and the destructor skip it.
        sockets_[slot] = open_socket(slot);
        ++reopened_;
      }
      if (slow_ && Clock::now() >= next_byte) {
        // After the 47 bytes of kHead, each 'a' lengthens the X-Slow value. No blank line is ever
        // sent, so the head never ends.
        const char byte = sent < kHead.size() ? kHead[sent] : 'a';
        for (const int fd : sockets_) {
          // MSG_NOSIGNAL keeps a connection closed by the server from killing the process with
          // SIGPIPE. The result is ignored because epoll reports the closed socket anyway.
          if (fd >= 0) (void)::send(fd, &byte, 1, MSG_NOSIGNAL);
        }
        ++sent;
        // Stepping from the planned time, not from now, keeps a late round from shifting the later
        // ones.
        next_byte += std::chrono::seconds(1);
      }
    }
  }

  const int port_;
  const bool slow_;
  int epoll_ = -1;
  std::vector<int> sockets_;           // touched by the flood's thread only, once it runs
  std::vector<std::size_t> slot_of_;  // a socket's index in sockets_, by descriptor
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> reopened_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

// Takes its own copy, so sorting leaves the caller's samples in order. The index is rounded down:
// 1500 samples at 0.99 give 1484. No samples give 0.
double percentile_ms(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

struct Latency {
  double health_p99_ms = 0;
  double check_p99_ms = 0;
  // Counts samples, not requests: a sample where both requests fail adds one.
  std::uint64_t failed = 0;
};

// A real client beside a flood: a new connection for each sample, GET /health then POST
// /check-url on it, each timed; the 99th percentiles.
Latency latency(const ServerProcess& server, int samples) {
  std::vector<double> health;
  std::vector<double> check;
  Latency result;
  for (int i = 0; i < samples; ++i) {
    // Built anew for each sample, so the /health time includes making the connection, the step a
    // full server delays most.
    httplib::Client client("127.0.0.1", server.port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    client.set_connection_timeout(5);
    Clock::time_point start = Clock::now();
    const auto probe = client.Get("/health");
    // Failed requests are timed too, so a timeout shows in the percentile as well as in the failed
    // count.
    health.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    const auto answer =
        client.Post("/check-url", {{"Authorization", "Bearer " + server.token}},
                    R"({"url":"https://evil.example/x"})", "application/json");
    check.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!probe || probe->status != 200 || !answer || answer->status != 200) ++result.failed;
    // With 1500 samples these pauses alone last 4.5 s, long enough for a slow flood to send
    // several of its bytes meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  result.health_p99_ms = percentile_ms(health, 0.99);
  result.check_p99_ms = percentile_ms(check, 0.99);
  return result;
}

// Samples the server's resident size every 20 ms while it lives; the largest seen.
class RssWatch {
 public:
  // thread_ is the last member declared, so the flag and the peak are initialized before run() can
  // touch them. Keep it last.
  explicit RssWatch(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~RssWatch() { stop(); }
  RssWatch(const RssWatch&) = delete;
  RssWatch& operator=(const RssWatch&) = delete;
  // May be called repeatedly: the first call ends and joins the thread, and later ones, the
  // destructor's included, find it no longer joinable. Reading the peak needs no lock after the
  // join.
  std::uint64_t stop() {
    if (thread_.joinable()) {
      done_ = true;
      thread_.join();
    }
    return peak_kib_;
  }

 private:
  void run() {
    while (!done_) {
      peak_kib_ = std::max(peak_kib_, status_kib(pid_, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const pid_t pid_;
  std::atomic<bool> done_{false};
  std::uint64_t peak_kib_ = 0;  // written by the thread, read after it joined
  std::thread thread_;
};

// Four GET /health requests, each with 1.6 million header fields, sent at once.
void huge_heads(const ServerProcess& server) {
  std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                     "\r\n";
  // Each field line is 6 bytes, so a head is about 9.6 million bytes; reserving them avoids
  // repeated regrowth. The four senders share this one string and only read it.
  head.reserve(head.size() + 1600000 * 6 + 2);
  for (int i = 0; i < 1600000; ++i) head += "X: y\r\n";
  head += "\r\n";
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(server.port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::size_t sent = 0;
        // send may take just part of the data, so it goes on from where it stopped. The server may
        // close before the end, which ends the loop without an error.
        while (sent < head.size()) {
          const ssize_t n = ::send(fd, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        char sink[4096];
        // Reads until the server closes or the connection fails, so joining the senders also waits
        // for the server to be done with them.
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
      }
      ::close(fd);
    });
  }
  for (std::thread& sender : senders) sender.join();
}

// KiB in, MiB out with one decimal: 1536 gives 1.5.
std::string mib(std::uint64_t kib) { return fmt::format("{:.1f}", static_cast<double>(kib) / 1024); }

// Runs the whole server measurement. The descriptor limit comes first because the server inherits
// it at the fork, and the floods come after the throughput runs, which would otherwise compete
// with them.
int check_url(std::uint64_t requests) {
  raise_descriptor_limit();
  ServerProcess server;
  start_server(server);

  Json line = Json::object();
  // The figure this mode always gave, then the same calls over many more connections.
  Clock::time_point start = Clock::now();
  const std::uint64_t few = throughput(server, requests, kFewConnections);
  line["requests"] = requests;
  line["connections"] = kFewConnections;
  line["ms"] = elapsed_ms(start);
  line["per_second"] = few;
  const std::uint64_t many = throughput(server, requests, kManyConnections);
  line["per_second_64"] = many;

  // Taken after the throughput runs, so memory the server gained while warming up counts as its
  // resting size and not as flood growth.
  const std::uint64_t base_kib = status_kib(server.pid, "VmRSS");
  line["rss_base_kib"] = base_kib;
  Json floods = Json::object();
  for (const bool slow : {false, true}) {
    // Started before the flood so that it also sees the growth while the sockets open. At the end
    // of each pass the flood is destroyed first, and the next kind starts with new sockets.
    RssWatch watch(server.pid);
    Flood flood(server.port, kFloodSockets, slow);
    // Gives the server time to accept the connections before latency is sampled.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int open = flood.open_count();
    const Latency measured = latency(server, kFloodSamples);
    Json figures = Json::object();
    figures["sockets"] = open;
    figures["reopened"] = flood.reopened();
    figures["health_p99_ms"] = std::round(measured.health_p99_ms * 100) / 100;
    figures["check_url_p99_ms"] = std::round(measured.check_p99_ms * 100) / 100;
    figures["failed"] = measured.failed;
    // The min keeps the unsigned subtraction from wrapping: a peak of 9000 over a base of 10000
    // gives 0, and a peak of 12000 gives 2000. Both stop() calls return the same peak, whichever
    // runs first.
    figures["rss_growth_kib"] = watch.stop() - std::min(base_kib, watch.stop());
    floods[slow ? "slow" : "idle"] = figures;
  }
  {
    RssWatch watch(server.pid);
    huge_heads(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Json figures = Json::object();
    figures["rss_growth_kib"] = watch.stop() - std::min(base_kib, watch.stop());
    // Read after the burst, so it shows how much of the peak the server still holds.
    figures["rss_after_kib"] = status_kib(server.pid, "VmRSS");
    floods["huge_heads"] = figures;
  }
  line["floods"] = floods;
  std::cout << json::dump_compact(line) << std::endl;

  // The same figures beside their targets, for a person.
  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::cerr << fmt::format("check-url, 4 keep-alive connections:  {} a second (target >= 20000: {})\n",
                           few, verdict(few >= 20000));
  std::cerr << fmt::format("check-url, 64 keep-alive connections: {} a second (target >= 20000: {})\n",
                           many, verdict(many >= 20000));
  std::uint64_t worst_growth = 0;
  for (const char* kind : {"idle", "slow"}) {
    const Json& f = floods[kind];
    const double health = f["health_p99_ms"].get<double>();
    const double check = f["check_url_p99_ms"].get<double>();
    worst_growth = std::max(worst_growth, f["rss_growth_kib"].get<std::uint64_t>());
    std::cerr << fmt::format(
        "{} {} sockets ({} reopened): /health p99 {} ms, check-url p99 {} ms, {} failed "
        "(target < 50 ms: {})\n",
        f["sockets"].get<int>(), kind, f["reopened"].get<std::uint64_t>(), health, check,
        f["failed"].get<std::uint64_t>(),
        verdict(health < 50 && check < 50 && f["failed"].get<std::uint64_t>() == 0));
  }
  // The memory target is judged on the worst of the three loads, not on their sum.
  worst_growth = std::max(worst_growth, floods["huge_heads"]["rss_growth_kib"].get<std::uint64_t>());
  std::cerr << fmt::format(
      "resident size: {} MiB at rest; grows {} MiB idle, {} MiB slow, {} MiB under four 1.6M-field "
      "heads (target <= 50 MiB: {})\n",
      mib(base_kib), mib(floods["idle"]["rss_growth_kib"].get<std::uint64_t>()),
      mib(floods["slow"]["rss_growth_kib"].get<std::uint64_t>()),
      mib(floods["huge_heads"]["rss_growth_kib"].get<std::uint64_t>()),
      verdict(worst_growth <= 50 * 1024));
  // A missed target changes just the text on stderr; the exit code stays 0.
  return 0;
}

struct LoadTime {
  std::uint64_t ms = 0;
  std::uint64_t cpu_ms = 0;
};

LoadTime time_load(const fs::path& file, std::uint64_t hosts) {
  const Clock::time_point start = Clock::now();
  // std::clock counts processor time for the whole process, so loader threads are included and the
  // figure can exceed the wall time.
  const std::clock_t cpu_start = std::clock();
  const network::Blocklist list = network::Blocklist::read_file(file);
  LoadTime time;
  time.ms = elapsed_ms(start);
  // The processor time of every thread of the load, which waiting for a busy machine does not
  // inflate.
  time.cpu_ms = static_cast<std::uint64_t>((std::clock() - cpu_start) * 1000 / CLOCKS_PER_SEC);
  // A load that lost or merged hosts throws here, so its time is never reported.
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
    // The modulus is a prime just below 2^32, so indexes below it give distinct numbers: 0, 1 and
    // 2 become 0, 2654435761 and 1013904231. For such indexes the product fits in 64 bits.
    const std::uint64_t n = (i * 2654435761u) % 4294967291u;
    names.push_back(fmt::format("h{}.malicious-{}.example", n, i % 97));
  }
  // These views point into names, which must stay unchanged until both files are written. Sorting
  // moves the views and not the strings.
  std::vector<std::string_view> records(names.begin(), names.end());
  file_io::write_file(scrambled, network::encode_blocklist(records));
  std::sort(records.begin(), records.end());
  file_io::write_file(sorted, network::encode_blocklist(records));
}

int blocklist_load(std::uint64_t hosts) {
  std::string pattern = (platform::temp_dir() / "korvanel-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern afterwards holds the real directory
  // name.
  if (::mkdtemp(pattern.data()) == nullptr) throw Error("cannot create temp dir");
  const fs::path scrambled = fs::path(pattern) / "scrambled.bin";
  const fs::path sorted = fs::path(pattern) / "sorted.bin";
  write_lists(hosts, scrambled, sorted);
  ::malloc_trim(0);

  // The shipped list is written sorted by make_blocklist; any other list is sorted while loading.
  const LoadTime as_shipped = time_load(sorted, hosts);
  const LoadTime unsorted = time_load(scrambled, hosts);
  std::error_code ec;
  // The error code overload keeps a failed cleanup from throwing away the figures already
  // measured.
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

// Reads argv[1] unchecked and treats any mode but check-url as blocklist-load, so call it only
// after is_web_protection_mode has accepted the mode.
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
