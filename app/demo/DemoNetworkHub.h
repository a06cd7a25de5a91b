#pragma once

// The in-process network of the demo server. Every open demo socket holds one endpoint of the
// hub; a send is handed to `deliver`, which picks the receiving endpoints (unicast, limited
// broadcast, directed broadcast, multicast), drops copies with the loss ratio and queues each
// surviving copy with a due time of now + latency + jitter. Nothing arrives at once: each
// socket's owner polls it.
//
// The random draws are one global sequence under the hub lock, from an MT19937 with a fixed
// seed, so the same sends on the same endpoints give the same drops and delays in every run.
// The hub times datagrams with the monotonic clock, never the demo clock: pausing the demo
// does not hold datagrams back.
//
// Locks: the hub lock is a leaf but for the endpoint locks, which it takes inside its own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <unordered_set>
#include <vector>

#include "DemoDatagram.h"
#include "DemoNetworkEndpoint.h"
#include "MonotonicClock.h"

class OVNetworkLinkInterface;

namespace mx::demo {

class DemoNetworkHub {
 public:
  static constexpr uint32_t kRandomSeed = 0x5441524E;

  explicit DemoNetworkHub(MonotonicNanos clock = monotonicNanos);
  ~DemoNetworkHub();
  DemoNetworkHub(const DemoNetworkHub&) = delete;
  DemoNetworkHub& operator=(const DemoNetworkHub&) = delete;

  void setConditions(const DemoNetworkConditions& conditions);
  DemoNetworkConditions conditions() const;
  // An offline link neither sends nor receives.
  void setLinkOffline(const OVNetworkLinkInterface* link, bool offline);
  bool isLinkOffline(const OVNetworkLinkInterface* link) const;

  // A new endpoint, or null when an endpoint on the port already has the link's address (on
  // whichever link object).
  std::shared_ptr<DemoNetworkEndpoint> bind(OVNetworkLinkInterface* link, uint16_t port);
  // Removes the endpoint; its queued datagrams are lost. A poll running on it keeps it alive
  // until it returns, and hands over nothing more.
  void unbind(const std::shared_ptr<DemoNetworkEndpoint>& endpoint);

  // How many endpoints the datagram was queued for.
  uint64_t deliver(const DemoNetworkEndpoint* sender, IPv4 sourceIp, uint16_t sourcePort,
                   IPv4 destination, uint16_t destinationPort, std::span<const uint8_t> payload);

  size_t endpointCount() const;

 private:
  // The caller holds `mutex_`.
  bool isLinkOfflineLocked(const OVNetworkLinkInterface* link) const;
  void collectReceiversLocked(const DemoNetworkEndpoint* sender, IPv4 destination,
                              uint16_t destinationPort);
  double drawUniformLocked();
  uint64_t drawJitterLocked(uint64_t jitterMicros);

  const MonotonicNanos clock_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<DemoNetworkEndpoint>> endpoints_;
  DemoNetworkConditions conditions_;
  std::unordered_set<const OVNetworkLinkInterface*> offlineLinks_;
  std::mt19937 random_{kRandomSeed};
  std::vector<DemoNetworkEndpoint*> receivers_;  // scratch of `deliver`, kept to spare allocations
};

}  // namespace mx::demo
