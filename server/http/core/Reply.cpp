#include "Reply.h"

#include "OVLogging.h"

namespace mx::http::core {

Reply::Reply(Delivery deliver) : slot_(std::make_shared<Slot>(std::move(deliver))) {}

Reply::Slot::~Slot() {
  if (!sent.exchange(true) && deliver) {
    try {
      deliver(std::nullopt);
    } catch (...) {
      // A destructor must not throw; the connection then simply closes.
    }
  }
}

void Reply::operator()(Response response) const {
  if (slot_->sent.exchange(true)) {
    OVLOG(3).metadata("status", response.status).message("HTTP reply already sent; dropped");
    return;
  }
  slot_->deliver(std::move(response));
}

bool Reply::sent() const { return slot_->sent.load(); }

}  // namespace mx::http::core
