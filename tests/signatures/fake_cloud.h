// A stand-in for the cloud service in tests: an HTTP server on an ephemeral loopback port that
// answers each path with what the test set for it (manifests, bundles, reputation answers),
// including broken answers: a body cut short, an answer that never comes, a body that stalls.
// Every request is counted, and its User-Agent kept, so tests can tell what was asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace korvanel::testing {

class FakeCloud {
 public:
  enum class Mode {
    Normal,        // the status and the whole body
    Truncated,     // a Content-Length 100 bytes above the body, then the connection closes
    StallHeaders,  // nothing until the test releases the path (or the server stops)
    StallBody,     // the headers and half the body, then nothing until released, then a close
    Redirect,      // the status with a Location header that names the body, and a page
    Endless,       // the body again and again until the client goes (or the server stops)
  };
  struct Reply {
    int status = 200;
    std::string body;
    Mode mode = Mode::Normal;
  };
  struct Request {
    std::string path;
    std::string user_agent;
  };

  // `host` is a loopback address: 127.0.0.1, another of 127/8 to stand for another machine, or
  // ::1. Throws std::runtime_error when it cannot be bound (no IPv6 loopback, say).
  explicit FakeCloud(std::string host = "127.0.0.1");
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;
  ~FakeCloud();

  // "http://<host>:<port>", an IPv6 host in brackets
  std::string base_url() const;
  int port() const { return port_; }
  std::string url(const std::string& path) const { return base_url() + path; }

  // Answers GET `path`; paths without a reply answer 404.
  void set(const std::string& path, Reply reply);
  void set(const std::string& path, int status, std::string body) {
    set(path, Reply{status, std::move(body), Mode::Normal});
  }

  // Requests for `path` wait in the server until release(path).
  void hold(const std::string& path);
  void release(const std::string& path);

  int hits(const std::string& path) const;
  std::vector<Request> requests() const;

  // Waits until `path` has been asked at least `count` times; false after `limit`.
  bool wait_for_hits(const std::string& path, int count, std::chrono::milliseconds limit) const;

 private:
  void wait_while_held(const std::string& path);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Reply> replies_;  // guarded by mutex_
  std::map<std::string, bool> held_;      // guarded by mutex_
  std::vector<Request> requests_;         // guarded by mutex_
  bool stopping_ = false;                 // guarded by mutex_
};

}  // namespace korvanel::testing
