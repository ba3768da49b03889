/*
 * Runs an httplib server on its own thread, where one catch-all GET handler records each request,
 * copies the reply set for its path, waits while that path is held and then shapes the response by
 * the reply's mode. The test thread and the handler share the replies, the held paths and the
 * request log under mutex_, and changed_ wakes waiters on either side. The constructor returns
 * only once the server runs, and the destructor wakes stalled handlers before it stops the server
 * and joins the thread.
 */
#include "fake_cloud.h"

#include <httplib.h>

#include <stdexcept>

namespace korvanel::testing {

FakeCloud::FakeCloud(std::string host)
    : server_(std::make_unique<httplib::Server>()), host_(std::move(host)) {
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Reply reply{404, "not found", Mode::Normal};
    {
      // The reply is copied out under the lock, so a later set() does not alter an answer already
      // under way.
      std::lock_guard lock(mutex_);
      requests_.push_back({request.path, request.get_header_value("User-Agent")});
      if (const auto it = replies_.find(request.path); it != replies_.end()) reply = it->second;
    }
    // The request is logged before the hold below, so a test can hold a path, wait_for_hits() on
    // it, and release it while the client is still waiting.
    changed_.notify_all();
    wait_while_held(request.path);
    if (reply.mode == Mode::StallHeaders) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_; });
    }
    response.status = reply.status;
    const std::string path = request.path;
    switch (reply.mode) {
      case Mode::Normal:
      case Mode::StallHeaders:
        response.set_content(reply.body, "application/json");
        break;
      case Mode::Redirect:
        // With a page of its own, as servers send, which the client must not take for the answer.
        response.set_header("Location", reply.body);
        response.set_content("<a href=\"" + reply.body + "\">moved</a>", "text/html");
        break;
      case Mode::Endless:
        // A length no client waits for, rather than chunks: httplib copies every chunk it sends,
        // and the copies would count against the client's memory in a test that measures it.
        response.set_content_provider(
            std::size_t{1} << 40, "application/octet-stream",
            [this, body = reply.body](std::size_t, std::size_t, httplib::DataSink& sink) {
              {
                // The lock ends before the write, which may block on a slow client and would
                // otherwise keep the test's own calls waiting.
                std::lock_guard lock(mutex_);
                if (stopping_) return false;
              }
              return sink.write(body.data(), body.size());
            });
        break;
      case Mode::Truncated:
        // A 10-byte body is announced as 110: the first call writes 10 bytes, the next arrives
        // with offset 10 and gives up.
        response.set_content_provider(
            reply.body.size() + 100, "application/octet-stream",
            [body = reply.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset < body.size()) {
                sink.write(body.data() + offset, body.size() - offset);
                return true;
              }
              return false;  // ends the connection short of the announced length
            });
        break;
      case Mode::StallBody:
        response.set_content_provider(
            reply.body.size(), "application/octet-stream",
            [this, body = reply.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              // Rounds down: of a 5-byte body 2 bytes go out, and the call at offset 2 then waits.
              const std::size_t half = body.size() / 2;
              if (offset < half) {
                sink.write(body.data() + offset, half - offset);
                return true;
              }
              std::unique_lock lock(mutex_);
              changed_.wait(lock, [&] { return stopping_; });
              return false;
            });
        break;
    }
  });
  // Binding comes before the thread starts, so port_ is known to the caller and a failure can
  // throw with no thread to join.
  port_ = server_->bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("fake cloud: cannot bind " + host_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

FakeCloud::~FakeCloud() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    held_.clear();
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeCloud::base_url() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void FakeCloud::set(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

void FakeCloud::hold(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Presence of the key is what holds a path, so one release() undoes repeated holds.
  held_[path] = true;
}

void FakeCloud::release(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    held_.erase(path);
  }
  changed_.notify_all();
}

void FakeCloud::wait_while_held(const std::string& path) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || !held_.contains(path); });
}

int FakeCloud::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& r : requests_) n += r.path == path ? 1 : 0;
  return n;
}

std::vector<FakeCloud::Request> FakeCloud::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeCloud::wait_for_hits(const std::string& path, int count,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    int n = 0;
    for (const auto& r : requests_) n += r.path == path ? 1 : 0;
    return n >= count;
  });
}

}  // namespace korvanel::testing
