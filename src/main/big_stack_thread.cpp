/*
 * Starts a pthread with the given stack size and joins it before returning, so the `Job` on the
 * caller's stack outlives the thread's use of it.
 */
#include "main/big_stack_thread.h"

#include <pthread.h>

#include <exception>

namespace velmora {
namespace {

struct Job {
  const std::function<void()>* fn;
  std::string name;
  bool panicked = false;
};

void* thread_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // Linux refuses names over 15 bytes, so longer ones are cut.
  pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  try {
    (*job->fn)();
  } catch (...) {
    // An exception leaving the thread function would end the process; only this flag reaches the
    // caller.
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

ThreadOutcome run_on_thread(std::size_t stack_size, const std::string& name, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return ThreadOutcome::CannotStart;
  Job job{&fn, name};
  pthread_t thread;
  bool started = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
                 pthread_create(&thread, &attr, &thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return ThreadOutcome::CannotStart;
  pthread_join(thread, nullptr);
  return job.panicked ? ThreadOutcome::Panicked : ThreadOutcome::Finished;
}

}  // namespace velmora
