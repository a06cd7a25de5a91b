#pragma once

// The lock under which one engine's receive handlers run. A socket holds it for the whole
// call of its handler, so with several receive threads (one per network link) an engine
// still sees one datagram at a time; an engine's tick may hold it too, to keep its handlers
// out while it works. It is recursive, so a handler may send (and so reconcile the socket's
// bindings) or replace its own handler. Holding it while closing the socket or refreshing
// its bindings is safe: a receive thread that waits for it gives up once its socket closes.

#include <chrono>
#include <mutex>
#include <thread>

class IntakeLock {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
#if defined(__SANITIZE_THREAD__)
    // gcc 12's thread sanitizer does not intercept pthread_mutex_clocklock, which
    // try_lock_for waits in, so it would miss every hold taken here and report false races:
    // under it the wait polls try_lock, which it sees.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!mutex_.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
#else
    return mutex_.try_lock_for(timeout);
#endif
  }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_timed_mutex mutex_;
};
