#pragma once

// One-shot delayed calls on the handler thread; all of them are cancelled at quit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace mx::http::core {

class Timers {
 public:
  using Id = std::uint64_t;
  explicit Timers(boost::asio::io_context& context);
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Any thread; `fn` runs on the context's thread after `delay`.
  Id runAfter(std::chrono::milliseconds delay, std::function<void()> fn);
  void cancel(Id id);
  // On the context's thread.
  void cancelAll();

 private:
  struct Pending;
  boost::asio::io_context& context_;
  std::atomic<Id> nextId_{1};
  std::map<Id, std::shared_ptr<Pending>> pending_;  // context thread only
};

}  // namespace mx::http::core
