#pragma once

// The controller's RDM poll manager as the tick uses it: one field poller per RDM device,
// which transports may be used, and the polls that are due. Until the pollers are wired in,
// it holds no device and nothing is ever due.

#include <cstdint>
#include <optional>
#include <vector>

#include "MonotonicClock.h"
#include "RdmUid.h"

class OVPollManager {
 public:
  static constexpr size_t kTransportCount = 3;  // 0 Art-RDM, 1 LLRP, 2 Sig-Net

  struct DuePoll {
    RdmUid uid;
    uint8_t transport = 0;
    uint16_t pid = 0;
    std::optional<uint32_t> argument;
  };

  explicit OVPollManager(MonotonicNanos clock = monotonicNanos) : clock_(std::move(clock)) {}

  void ensurePoller(const RdmUid&, bool /*artRdmRoute*/, bool /*llrpTarget*/,
                    std::optional<bool> /*signetReachable*/) {}
  void setTransportActive(size_t transport, bool active) {
    if (transport < kTransportCount) active_[transport] = active;
  }
  void setPassiveTransportAllowed(size_t transport, bool allowed) {
    if (transport < kTransportCount) passiveAllowed_[transport] = allowed;
  }
  bool transportActive(size_t transport) const {
    return transport < kTransportCount && active_[transport];
  }
  bool passiveTransportAllowed(size_t transport) const {
    return transport < kTransportCount && passiveAllowed_[transport];
  }
  void checkPollingMode(int64_t /*now*/) {}
  std::vector<DuePoll> collectDuePolls(int64_t /*now*/) { return {}; }
  void onRequestSent(const DuePoll&, uint8_t /*transport*/, uint16_t /*pid*/, int64_t /*sentAt*/,
                     std::optional<uint32_t> /*argument*/) {}

 private:
  MonotonicNanos clock_;
  bool active_[kTransportCount] = {};
  bool passiveAllowed_[kTransportCount] = {};
};
