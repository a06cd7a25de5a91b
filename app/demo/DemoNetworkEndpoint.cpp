#include "DemoNetworkEndpoint.h"

#include "StringFunctions.h"

namespace mx::demo {

DemoNetworkEndpoint::DemoNetworkEndpoint(OVNetworkLinkInterface* link, uint16_t port,
                                         MonotonicNanos clock)
    : link_(link), port_(port), clock_(std::move(clock)) {}

IPv4 DemoNetworkEndpoint::address() const { return link_ ? link_->getIp() : IPv4(); }

void DemoNetworkEndpoint::joinGroup(IPv4 group) {
  std::lock_guard lock(mutex_);
  groups_.insert(group.value());
}

void DemoNetworkEndpoint::leaveGroup(IPv4 group) {
  std::lock_guard lock(mutex_);
  groups_.erase(group.value());
}

bool DemoNetworkEndpoint::hasJoined(IPv4 group) const {
  std::lock_guard lock(mutex_);
  return groups_.contains(group.value());
}

void DemoNetworkEndpoint::setReceiveCallback(ReceiveCallback callback) {
  // Declared before the guard, so the old callback is released after the lock is.
  auto next = callback ? std::make_shared<const ReceiveCallback>(std::move(callback)) : nullptr;
  std::lock_guard lock(mutex_);
  callback_.swap(next);
}

bool DemoNetworkEndpoint::enqueue(Datagram datagram, int64_t dueNanos) {
  std::lock_guard lock(mutex_);
  if (mailbox_.size() >= kMailboxCapacity) return false;
  mailbox_.push_back(Queued{std::move(datagram), dueNanos});
  return true;
}

uint64_t DemoNetworkEndpoint::deliverDue() {
  const int64_t now = clock_();
  std::shared_ptr<const ReceiveCallback> callback;
  std::vector<Datagram> due;
  {
    std::lock_guard lock(mutex_);
    while (!mailbox_.empty() && mailbox_.front().dueNanos <= now) {
      due.push_back(std::move(mailbox_.front().datagram));
      mailbox_.pop_front();
    }
    if (due.empty()) return 0;
    callback = callback_;
  }
  if (!callback) return 0;
  uint64_t handed = 0;
  for (const Datagram& datagram : due) {
    if (!bound_.load()) break;
    (*callback)(datagram);
    ++handed;
  }
  return handed;
}

size_t DemoNetworkEndpoint::queuedCount() const {
  std::lock_guard lock(mutex_);
  return mailbox_.size();
}

std::vector<int64_t> DemoNetworkEndpoint::queuedDueTimes() const {
  std::lock_guard lock(mutex_);
  std::vector<int64_t> times;
  times.reserve(mailbox_.size());
  for (const Queued& queued : mailbox_) times.push_back(queued.dueNanos);
  return times;
}

void DemoNetworkEndpoint::detach() {
  std::deque<Queued> discarded;
  std::shared_ptr<const ReceiveCallback> callback;
  {
    std::lock_guard lock(mutex_);
    bound_.store(false);
    discarded.swap(mailbox_);
    callback.swap(callback_);
  }
}

std::optional<std::string> DemoNetworkEndpoint::overflowWarning(int64_t now) {
  std::lock_guard lock(mutex_);
  if (overflowWarned_ && now < nextOverflowWarning_) {
    ++suppressedOverflowWarnings_;
    return std::nullopt;
  }
  const uint64_t suppressed = suppressedOverflowWarnings_;
  overflowWarned_ = true;
  nextOverflowWarning_ = now + kOverflowWarningIntervalNanos;
  suppressedOverflowWarnings_ = 0;
  std::string text = "DemoNetworkEndpoint mailbox full (" + std::to_string(kMailboxCapacity) +
                     " datagrams) on " + StringFunctions::ipv4ToString(address()) + ":" +
                     std::to_string(port_) + ": datagram dropped";
  if (suppressed > 0) text += " (" + std::to_string(suppressed) + " similar warnings suppressed)";
  return text;
}

}  // namespace mx::demo
