/*
 * Runs one function on a new pthread with a chosen stack size and name, then joins it. Whatever
 * the function throws is caught into a ThreadOutcome. The job lives on the caller's stack. The
 * thread reads and writes it, and the join before returning keeps that access inside the job's
 * lifetime.
 */
#include "framework/thread.h"

#include <pthread.h>

#include "support/io.h"

namespace marrowby::framework {

namespace {

struct ThreadJob {
  std::string name;
  std::function<void()> body;
  ThreadOutcome outcome;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // Linux thread names hold at most 15 bytes plus the terminator, and a longer name makes the call
  // fail.
  pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  try {
    job->body();
  } catch (const std::exception& e) {
    job->outcome.failure = ThreadFailure::failed;
    job->outcome.detail = e.what();
  } catch (...) {
    job->outcome.failure = ThreadFailure::failed;
    job->outcome.detail = "unknown exception";
  }
  return nullptr;
}

}  // namespace

ThreadOutcome run_on_sized_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
  ThreadJob job{name, std::move(body), {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &job);
  pthread_attr_destroy(&attr);
  // A refused stack size skips creation and is reported like a failed start, with the OS error
  // text.
  if (rc != 0) return ThreadOutcome{ThreadFailure::not_started, os_error_description(rc)};
  pthread_join(thread, nullptr);
  return std::move(job.outcome);
}

}  // namespace marrowby::framework
