#pragma once

// Assembles the tables of devices (ArtTodData) that RDM-capable gateways send, per gateway,
// bind index and port, and keeps for every RDM UID its Art-RDM route: the gateway ports that
// advertise it in their last complete table and the one preferred among them. The node table
// owns the manager and calls it under its own mutex; the manager has no lock.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "ArtNetRemoteDeviceInfo.h"
#include "DeviceInfoBase.h"
#include "IPv4.h"
#include "LogRateLimiter.h"
#include "RdmUid.h"

class OVNetworkLinkInterface;
class OVSystemTimeInterface;

// One gateway port; ordered by gateway, then bind index, then port.
struct ArtNetTodKey {
  IPv4 gateway;
  uint8_t bindIndex = 0;
  uint8_t port = 0;
  friend auto operator<=>(const ArtNetTodKey&, const ArtNetTodKey&) = default;
};

// A gateway port that listed the UID in its last complete table.
struct ArtNetTodAdvertiser {
  ArtNetTodKey key;
  uint8_t net = 0;
  uint8_t address = 0;
  OVNetworkLinkInterface* link = nullptr;
  int64_t committedAt = 0;  // microseconds
};

struct ArtNetTodEntry : util::DeviceInfoBase {
  // The route ArtRdm for the UID takes.
  IPv4 gateway;
  uint8_t bindIndex = 0;
  uint8_t net = 0;
  uint8_t address = 0;
  OVNetworkLinkInterface* routeLink = nullptr;
  RdmUid uid;
  std::vector<ArtNetTodAdvertiser> advertisers;
  ArtNetTodKey preferred;
  bool hasPreferred = false;
  // Complete tables that listed the UID. A real gateway answers every ArtTodRequest and
  // ArtTodControl; a UID listed once and then never again is forgotten when its route goes.
  uint32_t commits = 0;
  bool confirmed() const { return commits >= 2; }
};

class ArtNetTodManager {
 public:
  using RdmDeviceFound = std::function<void(const RdmUid&)>;
  using RouteChanged = std::function<void(const RdmUid&, const ArtNetTodEntry&, const RdmUid&)>;

  // As many routes as the RDM device table holds devices; tables being assembled at once.
  static constexpr size_t kRouteCapacity = 300;
  static constexpr size_t kOpenAssemblyCapacity = 64;

  explicit ArtNetTodManager(ArtNetRemoteDeviceMap& nodes) : nodes_(nodes) {}

  void setTimeInterface(const OVSystemTimeInterface* clock) { clock_ = clock; }
  void setRdmDeviceFoundCallback(RdmDeviceFound callback) { rdmDeviceFound_ = std::move(callback); }
  void setRouteChangedCallback(RouteChanged callback) { routeChanged_ = std::move(callback); }

  // One ArtTodData whose length the dispatcher has checked (28 + 6 x UidCount at least).
  void receivedTodData(IPv4 gateway, OVNetworkLinkInterface* link, std::span<const uint8_t> packet);
  void checkForTimeouts(int64_t nowMicros, int64_t timeoutMs);
  void clear();

  // A gateway's own RDM responder (the default responder UID of one of its bind indexes) as
  // an Art-RDM route through the gateway's port 1, found or created: the route takes the
  // gateway's values and its advertiser for (gateway, bind index, 1) is renewed; a listed
  // preferred advertiser stays preferred. Net and Address keep their values when not given
  // (a bind index without ports). Returns whether the route was created.
  bool addOwnResponderRoute(const RdmUid& uid, IPv4 gateway, uint8_t bindIndex,
                            OVNetworkLinkInterface* link, int64_t lastSeen,
                            std::optional<std::pair<uint8_t, uint8_t>> netAndAddress);

  bool findRoute(const RdmUid& uid, ArtNetTodEntry& out) const;
  bool hasRoute(const RdmUid& uid) const { return routes_.count(uid) != 0; }
  template <class Predicate>
  void forEachRoute(Predicate&& predicate) const {
    for (const auto& [uid, entry] : routes_)
      if (!predicate(uid, entry)) return;
  }
  size_t assemblyCount() const { return assemblies_.size(); }
  size_t routeCount() const { return routes_.size(); }
  void setLogClock(const MonotonicNanos& clock);

 private:
  struct Assembly {
    uint8_t net = 0;
    uint8_t address = 0;
    OVNetworkLinkInterface* link = nullptr;
    int64_t startedAt = 0;
    uint16_t uidTotal = 0;
    uint8_t nextBlock = 0;
    uint16_t received = 0;
    std::set<RdmUid> uids;
    int64_t lastBlockAt = 0;
  };
  struct Snapshot {
    ArtNetTodKey key;
    uint8_t net = 0;
    uint8_t address = 0;
    OVNetworkLinkInterface* link = nullptr;
    int64_t committedAt = 0;
    std::set<RdmUid> uids;
  };

  // Erases the route listed by no table for longest, except those in `keep`; false when
  // there is none.
  bool evictUnlistedRoute(const std::set<RdmUid>& keep);
  void commitSnapshot(const Snapshot& snapshot);
  void updatePreferredAdvertiser(ArtNetTodEntry& route);
  void notifyRouteChanged(const ArtNetTodEntry& route);
  RdmUid gatewayResponder(IPv4 gateway, uint8_t bindIndex) const;
  int64_t now() const;

  ArtNetRemoteDeviceMap& nodes_;
  const OVSystemTimeInterface* clock_ = nullptr;
  RdmDeviceFound rdmDeviceFound_;
  RouteChanged routeChanged_;
  std::map<RdmUid, ArtNetTodEntry> routes_;
  std::map<ArtNetTodKey, Assembly> assemblies_;
  // Anyone can send ArtTodData: refusals and a full table are logged through these limits.
  LogRateLimiter refusals_;
  LogRateLimiter tableFull_;
  // Route changes come by the table (up to 200 UIDs a datagram).
  LogRateLimiter routeNotes_{LogRateLimiter::kDefaultIntervalNanos, 50};
};
