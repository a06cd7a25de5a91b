#pragma once

// Puts a test's threads where the scheduler's order can be counted on: on one CPU, a thread
// just started waits until its starter blocks or is preempted, and one at idle priority runs
// only while the others wait.

#include <pthread.h>
#include <sched.h>

namespace mx::test {

// Keeps the calling thread, and the threads it starts meanwhile, on the CPU it runs on now.
class ScopedOneCpu {
 public:
  ScopedOneCpu() {
    if (pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  ~ScopedOneCpu() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
  }
  ScopedOneCpu(const ScopedOneCpu&) = delete;
  ScopedOneCpu& operator=(const ScopedOneCpu&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

// The calling thread runs from now on only when nothing else wants its CPU.
inline bool runAtIdlePriority() {
  sched_param idle{};
  return pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) == 0;
}

}  // namespace mx::test
