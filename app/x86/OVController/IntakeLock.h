#pragma once

// The lock under which one engine's receive handlers run. A socket holds it for the whole
// call of its handler, so with several receive threads (one per network link) an engine
// still sees one datagram at a time; an engine's tick may hold it too, to keep its handlers
// out while it works. It is recursive, so a handler may send (and so reconcile the socket's
// bindings) or replace its own handler. Holding it while closing the socket or refreshing
// its bindings is safe: a receive thread that waits for it gives up once its socket closes.

#include <chrono>
#include <mutex>

class IntakeLock {
 public:
  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
    return mutex_.try_lock_for(timeout);
  }
  void unlock() { mutex_.unlock(); }

 private:
  std::recursive_timed_mutex mutex_;
};
