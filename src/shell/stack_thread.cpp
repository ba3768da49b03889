/*
 * Runs a function on a new thread with a caller-chosen stack size and blocks until it finishes.
 */
#include "shell/stack_thread.h"

#include <pthread.h>

#include "util/error.h"
#include "util/os_error.h"
#include "util/thread.h"

namespace korvanel::shell {
namespace {

struct Job {
  std::string name;
  const std::function<void()>* body;
  bool ok = false;
};

// Linux rejects thread names longer than 15 characters plus the terminator, hence the cut.
void* thread_main(void* data) {
  auto* job = static_cast<Job*>(data);
  ::pthread_setname_np(::pthread_self(), job->name.substr(0, 15).c_str());
  job->ok = run_guarded(*job->body);
  return nullptr;
}

}  // namespace

bool run_on_large_stack(const std::string& name, std::size_t stack_bytes,
                        const std::function<void()>& body) {
  // The thread borrows this local and `body` by pointer; joining before return keeps both alive
  // and makes its write to `ok` visible here.
  Job job{name, &body};
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = ::pthread_create(&thread, &attr, thread_main, &job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw Error("unable to create thread with 8MiB stack: " + os_error_text(rc));
  ::pthread_join(thread, nullptr);
  return job.ok;
}

}  // namespace korvanel::shell
