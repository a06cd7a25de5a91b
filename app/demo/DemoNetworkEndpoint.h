#pragma once

// One bound address (link and UDP port) of the simulated network: a mailbox of datagrams
// with their due times, the multicast groups joined and where due datagrams go.
//
// Its lock is a leaf, taken after the hub's. The receive callback runs with no lock of the
// demo network held, so it may send, join or leave groups, replace the callback, or close the
// socket that owns the endpoint.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "DemoDatagram.h"
#include "MonotonicClock.h"
#include "OVNetworkLinkInterface.h"

namespace mx::demo {

class DemoNetworkEndpoint {
 public:
  using ReceiveCallback = std::function<void(const Datagram&)>;

  // A socket nobody polls would otherwise grow without limit.
  static constexpr size_t kMailboxCapacity = 16384;
  static constexpr int64_t kOverflowWarningIntervalNanos = 60'000'000'000;

  DemoNetworkEndpoint(OVNetworkLinkInterface* link, uint16_t port, MonotonicNanos clock);
  DemoNetworkEndpoint(const DemoNetworkEndpoint&) = delete;
  DemoNetworkEndpoint& operator=(const DemoNetworkEndpoint&) = delete;

  OVNetworkLinkInterface* link() const { return link_; }
  uint16_t port() const { return port_; }
  // The link's current address, 0.0.0.0 without a link.
  IPv4 address() const;

  void joinGroup(IPv4 group);
  void leaveGroup(IPv4 group);
  bool hasJoined(IPv4 group) const;
  void setReceiveCallback(ReceiveCallback callback);

  // Appends to the mailbox; false (the copy dropped) when the mailbox is full.
  bool enqueue(Datagram datagram, int64_t dueNanos);
  // Hands the datagrams whose due time has come to the callback, oldest first, stopping at the
  // first one not yet due: arrival order is kept and a late datagram holds back those behind
  // it. Without a callback the due datagrams are dropped and the result is 0.
  uint64_t deliverDue();

  size_t queuedCount() const;
  // Due times of the queued datagrams, oldest first.
  std::vector<int64_t> queuedDueTimes() const;
  bool isBound() const { return bound_.load(); }

 private:
  friend class DemoNetworkHub;

  struct Queued {
    Datagram datagram;
    int64_t dueNanos;
  };

  // Called by the hub as the endpoint leaves it: the mailbox is discarded and a delivery in
  // progress on another thread hands over nothing more.
  void detach();
  // The rate-limited warning text for a copy refused by a full mailbox, if one is due now.
  std::optional<std::string> overflowWarning(int64_t now);

  OVNetworkLinkInterface* const link_;
  const uint16_t port_;
  const MonotonicNanos clock_;
  std::atomic<bool> bound_{true};

  mutable std::mutex mutex_;
  std::deque<Queued> mailbox_;
  std::unordered_set<uint32_t> groups_;
  std::shared_ptr<const ReceiveCallback> callback_;
  bool overflowWarned_ = false;
  int64_t nextOverflowWarning_ = 0;
  uint64_t suppressedOverflowWarnings_ = 0;
};

}  // namespace mx::demo
