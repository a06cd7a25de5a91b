#pragma once

// The completion handle a handler answers through: cheap to copy, callable from any thread,
// the first call wins. When the last copy goes without an answer the layer sends its 500.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "HttpMessage.h"

namespace mx::http::core {

class Reply {
 public:
  // `deliver` gets the response, or nothing when no copy answered.
  using Delivery = std::function<void(std::optional<Response>)>;
  explicit Reply(Delivery deliver);

  void operator()(Response response) const;
  bool sent() const;

 private:
  struct Slot {
    explicit Slot(Delivery d) : deliver(std::move(d)) {}
    ~Slot();
    Delivery deliver;
    std::atomic<bool> sent{false};
  };
  std::shared_ptr<Slot> slot_;
};

}  // namespace mx::http::core
