/*
 * Runs background work on a shared pool, on a one-thread pool that keeps hand-over order, or on
 * separate threads for loops. Shutdown stops the sleeper first, which cuts the loops' waits short
 * so that they can be joined.
 */
#include "util/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "util/thread.h"

namespace korvanel {

bool RealSleeper::sleep_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // The predicate's final value is negated: a wait that runs out gives true, and a sleeper already
  // stopped gives false at once.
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
  explicit Pool(std::size_t threads) : pool(threads), ordered(1) {}
  asio::thread_pool pool;
  asio::thread_pool ordered;  // one thread: tasks run one at a time, first in, first out
  std::mutex loops_mutex;
  std::vector<std::thread> loops;  // guarded by loops_mutex
};

Runtime::Runtime(std::size_t threads)
    : pool_(std::make_unique<Pool>(threads)), sleeper_(std::make_unique<RealSleeper>()) {}

Runtime::~Runtime() {
  sleeper_->stop();
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(pool_->loops_mutex);
    loops.swap(pool_->loops);
  }
  for (auto& loop : loops) {
    if (loop.joinable()) loop.join();
  }
  // Joined after the loops and before the pool, so work that ordered tasks post to the pool while
  // finishing still runs.
  pool_->ordered.join();
  pool_->pool.join();
}

void Runtime::spawn(std::function<void()> task, std::source_location where) {
  asio::post(pool_->pool, [task = std::move(task), where] { run_guarded(task, where); });
}

void Runtime::spawn_ordered(std::function<void()> task, std::source_location where) {
  asio::post(pool_->ordered, [task = std::move(task), where] { run_guarded(task, where); });
}

void Runtime::spawn_loop(std::string name, std::function<void()> loop, std::source_location where) {
  std::thread thread = spawn_thread(std::move(name), std::move(loop), where);
  std::lock_guard lock(pool_->loops_mutex);
  pool_->loops.push_back(std::move(thread));
}

Runtime& runtime() {
  // hardware_concurrency may report 0; the floor gives 8 threads then and on 4 cores, while 16
  // cores give 16.
  static Runtime instance(std::max<std::size_t>(8, std::thread::hardware_concurrency()));
  return instance;
}

}  // namespace korvanel
