#include "util/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

#include "util/thread.h"

namespace korvanel {

bool RealSleeper::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, duration, [this] { return stopped_; });
}

void RealSleeper::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

struct Runtime::Pool {
  explicit Pool(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

Runtime::Runtime(std::size_t threads)
    : pool_(std::make_unique<Pool>(threads)), sleeper_(std::make_unique<RealSleeper>()) {}

Runtime::~Runtime() {
  sleeper_->stop();
  pool_->pool.join();
}

void Runtime::spawn(std::function<void()> task, std::source_location where) {
  asio::post(pool_->pool, [task = std::move(task), where] { run_guarded(task, where); });
}

Runtime& runtime() {
  // Loops park a thread each for the program's life, so the pool is larger than the core count
  // asks for compute alone.
  static Runtime instance(std::max<std::size_t>(8, std::thread::hardware_concurrency()));
  return instance;
}

}  // namespace korvanel
