// The asynchronous runtime: a pool of threads for background tasks (the long-running commands,
// the start-up self-test, reputation lookups), one thread that runs tasks strictly in the order
// they were handed over (the inline command bodies), a thread of its own for each long-lived loop
// (so a loop never holds a pool thread for good), and interruptible waits for the loops.
//
// Every task runs under run_guarded, so a failing task is reported and ends alone. Waits go through
// a Sleeper so tests can replace the clock's passing with their own steps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>

namespace korvanel {

// Waits that end early when the owner stops.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `duration`; false when the wait was cut short by stop().
  virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
  virtual void stop() = 0;
};

// Real time, interrupted by stop().
class RealSleeper final : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds duration) override;
  void stop() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mutex_
};

class Runtime {
 public:
  explicit Runtime(std::size_t threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the sleeper, then waits for the running tasks to end.
  ~Runtime();

  // Runs `task` on a pool thread; returns at once. Nothing keeps a handle to it.
  void spawn(std::function<void()> task,
             std::source_location where = std::source_location::current());

  // Runs `task` on the runtime's one ordered thread, after every task handed over before it;
  // returns at once.
  void spawn_ordered(std::function<void()> task,
                     std::source_location where = std::source_location::current());

  // Runs the long-lived `loop` on a thread of its own named `name`, joined when the runtime shuts
  // down (the loop is expected to end once the sleeper stops). Throws Error when no thread can be
  // started.
  void spawn_loop(std::string name, std::function<void()> loop,
                  std::source_location where = std::source_location::current());

  // The runtime's waits, interrupted when the runtime shuts down.
  Sleeper& sleeper() { return *sleeper_; }

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Sleeper> sleeper_;
};

// The program's runtime, created on first use.
Runtime& runtime();

}  // namespace korvanel
