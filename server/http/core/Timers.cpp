#include "Timers.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "OVLogging.h"

namespace mx::http::core {

struct Timers::Pending {
  explicit Pending(boost::asio::io_context& c) : timer(c) {}
  boost::asio::steady_timer timer;
};

Timers::Timers(boost::asio::io_context& context) : context_(context) {}

Timers::~Timers() = default;

Timers::Id Timers::runAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
  Id id = nextId_++;
  boost::asio::post(context_, [this, id, delay, fn = std::move(fn)]() mutable {
    auto pending = std::make_shared<Pending>(context_);
    pending_[id] = pending;
    pending->timer.expires_after(delay);
    pending->timer.async_wait([this, id, fn = std::move(fn)](boost::system::error_code ec) {
      if (ec) return;
      pending_.erase(id);
      try {
        fn();
      } catch (const std::exception& e) {
        OVLOG(4).error(e.what()).message("Timer callback failed");
      } catch (...) {
        OVLOG(4).message("Timer callback failed");
      }
    });
  });
  return id;
}

void Timers::cancel(Id id) {
  boost::asio::post(context_, [this, id] {
    if (auto it = pending_.find(id); it != pending_.end()) {
      it->second->timer.cancel();
      pending_.erase(it);
    }
  });
}

void Timers::cancelAll() {
  for (auto& [id, pending] : pending_) pending->timer.cancel();
  pending_.clear();
}

}  // namespace mx::http::core
