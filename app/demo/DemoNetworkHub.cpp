#include "DemoNetworkHub.h"

#include <algorithm>
#include <limits>
#include <string>

#include "OVLogging.h"
#include "OVNetworkLinkInterface.h"

namespace mx::demo {

namespace {

constexpr IPv4 kLimitedBroadcast{0xffffffffu};

bool isMulticast(IPv4 address) { return address.octet(0) >= 224 && address.octet(0) <= 239; }

IPv4 addressOf(const OVNetworkLinkInterface* link) { return link ? link->getIp() : IPv4(); }

// The scene's numbers are not bounded, and signed overflow must not happen.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t saturatingMicrosToNanos(int64_t micros) {
  int64_t nanos;
  if (!__builtin_mul_overflow(micros, int64_t{1000}, &nanos)) return nanos;
  return micros > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

DemoNetworkHub::DemoNetworkHub(MonotonicNanos clock) : clock_(std::move(clock)) {}

DemoNetworkHub::~DemoNetworkHub() {
  std::lock_guard lock(mutex_);
  for (const auto& endpoint : endpoints_) endpoint->detach();
}

void DemoNetworkHub::setConditions(const DemoNetworkConditions& conditions) {
  std::lock_guard lock(mutex_);
  conditions_ = conditions;
}

DemoNetworkConditions DemoNetworkHub::conditions() const {
  std::lock_guard lock(mutex_);
  return conditions_;
}

void DemoNetworkHub::setLinkOffline(const OVNetworkLinkInterface* link, bool offline) {
  std::lock_guard lock(mutex_);
  if (offline) {
    offlineLinks_.insert(link);
  } else {
    offlineLinks_.erase(link);
  }
}

bool DemoNetworkHub::isLinkOffline(const OVNetworkLinkInterface* link) const {
  std::lock_guard lock(mutex_);
  return isLinkOfflineLocked(link);
}

bool DemoNetworkHub::isLinkOfflineLocked(const OVNetworkLinkInterface* link) const {
  return link != nullptr && offlineLinks_.contains(link);
}

std::shared_ptr<DemoNetworkEndpoint> DemoNetworkHub::bind(OVNetworkLinkInterface* link,
                                                          uint16_t port) {
  std::lock_guard lock(mutex_);
  const IPv4 address = addressOf(link);
  for (const auto& endpoint : endpoints_) {
    if (endpoint->port() == port && endpoint->address() == address) return nullptr;
  }
  auto endpoint = std::make_shared<DemoNetworkEndpoint>(link, port, clock_);
  endpoints_.push_back(endpoint);
  return endpoint;
}

void DemoNetworkHub::unbind(const std::shared_ptr<DemoNetworkEndpoint>& endpoint) {
  if (!endpoint) return;
  std::lock_guard lock(mutex_);
  auto found = std::find(endpoints_.begin(), endpoints_.end(), endpoint);
  if (found == endpoints_.end()) return;
  endpoints_.erase(found);
  endpoint->detach();
}

size_t DemoNetworkHub::endpointCount() const {
  std::lock_guard lock(mutex_);
  return endpoints_.size();
}

void DemoNetworkHub::collectReceiversLocked(const DemoNetworkEndpoint* sender, IPv4 destination,
                                            uint16_t destinationPort) {
  receivers_.clear();
  const bool multicast = isMulticast(destination);
  for (const auto& endpoint : endpoints_) {
    if (endpoint->port() != destinationPort || isLinkOfflineLocked(endpoint->link())) continue;
    if (multicast) {
      // The sender is not excluded: a socket that joined the group hears its own multicast.
      if (endpoint->hasJoined(destination)) receivers_.push_back(endpoint.get());
      continue;
    }
    const IPv4 address = endpoint->address();
    if (endpoint.get() == sender) {
      if (destination == address) receivers_.push_back(endpoint.get());
      continue;
    }
    const OVNetworkLinkInterface* link = endpoint->link();
    const bool directedBroadcast = link != nullptr && !link->getSubnetMask().isEmpty() &&
                                   destination == link->getBroadcastAddress();
    if (destination == kLimitedBroadcast || destination == address || directedBroadcast)
      receivers_.push_back(endpoint.get());
  }
}

double DemoNetworkHub::drawUniformLocked() {
  const uint64_t first = random_();
  const uint64_t second = random_();
  return double((second << 21) + (first >> 11)) * 0x1p-53;
}

// Lemire's multiply-and-reject: a uniform integer in [0, jitterMicros].
uint64_t DemoNetworkHub::drawJitterLocked(uint64_t jitterMicros) {
  const uint64_t n = jitterMicros + 1;
  if (n <= std::numeric_limits<uint32_t>::max()) {
    const uint32_t n32 = uint32_t(n);
    const uint32_t threshold = uint32_t(-n32) % n32;
    uint64_t m = uint64_t(random_()) * n32;
    while (uint32_t(m) < threshold) m = uint64_t(random_()) * n32;
    return m >> 32;
  }
  const uint64_t threshold = uint64_t(-n) % n;
  auto word = [this] {
    const uint64_t high = random_();
    return (high << 32) | uint64_t(random_());
  };
  unsigned __int128 m = (unsigned __int128)word() * n;
  while (uint64_t(m) < threshold) m = (unsigned __int128)word() * n;
  return uint64_t(m >> 64);
}

uint64_t DemoNetworkHub::deliver(const DemoNetworkEndpoint* sender, IPv4 sourceIp,
                                 uint16_t sourcePort, IPv4 destination, uint16_t destinationPort,
                                 std::span<const uint8_t> payload) {
  std::vector<std::string> warnings;
  uint64_t queued = 0;
  {
    std::lock_guard lock(mutex_);
    if (sender != nullptr && isLinkOfflineLocked(sender->link())) return 0;
    collectReceiversLocked(sender, destination, destinationPort);
    if (receivers_.empty()) return 0;
    const int64_t now = clock_();
    for (DemoNetworkEndpoint* receiver : receivers_) {
      // Draw order is behaviour: per receiver the loss draw, then the jitter draw.
      if (conditions_.lossRatio > 0 && conditions_.lossRatio > drawUniformLocked()) continue;
      int64_t delay = conditions_.latencyMicros;
      if (conditions_.jitterMicros > 0)
        delay = saturatingAdd(delay, int64_t(drawJitterLocked(uint64_t(conditions_.jitterMicros))));
      // A full mailbox drops the copy only after its draws, so the sequence stays the same.
      Datagram datagram{sourceIp, destination, sourcePort, destinationPort,
                        std::vector<uint8_t>(payload.begin(), payload.end())};
      if (receiver->enqueue(std::move(datagram),
                            saturatingAdd(now, saturatingMicrosToNanos(delay)))) {
        ++queued;
      } else if (auto warning = receiver->overflowWarning(now)) {
        warnings.push_back(std::move(*warning));
      }
    }
  }
  for (const std::string& warning : warnings) OVPLOG_WARNING << warning;
  return queued;
}

}  // namespace mx::demo
