#pragma once

// The update cycle: walks the unified graph under the tick lock, the Tolvex lock and the
// unified manager's lock, extracts one record per device, gives a device whose hardware key
// is known its stored id, then (with those locks released) adds and updates the rows and,
// after a complete cycle, removes stale and orphaned rows. Not thread-safe: every call is made
// under the network operation lock, which also guards the stable-id map.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ExtractedDevice.h"
#include "IDeviceActivityLogger.h"
#include "IDeviceRegistry.h"
#include "INetworkManagers.h"
#include "IUINetworkUpdater.h"
#include "LogRateLimiter.h"
#include "UIDeviceFactory.h"

class UnifiedDevice;

class UINetworkUpdater : public IUINetworkUpdater {
 public:
  using StableIdMap = std::unordered_map<std::string, std::string>;
  using CanonicalIdResolver = std::function<std::optional<std::string>(const std::string&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Seeds the map from the registry's missing rows that have a stable key.
  UINetworkUpdater(INetworkManagers& networkManagers, IDeviceRegistry& registry,
                   IDeviceActivityLogger& activityLogger, std::string controllerDeviceId,
                   std::shared_ptr<StableIdMap> stableIdMap, CanonicalIdResolver resolver,
                   UIDeviceFactory::Services services = {}, Clock clock = {});

  void update() override;
  std::chrono::system_clock::time_point lastUpdateStartTime() const override {
    return lastUpdateStart_;
  }
  std::chrono::system_clock::time_point lastUpdateEndTime() const override {
    return lastUpdateEnd_;
  }
  void setArtNetPacketSender(IArtNetPacketSender* sender) override { artNetPacketSender_ = sender; }
  std::map<std::string, size_t> devicesFoundByLink() const override;

  // Whether the row looks like a Tolvex node by its names.
  static bool isTolvexProbeCandidate(const UIDevice& row);

 private:
  using Extracted = std::vector<std::pair<std::string, ExtractedDevice>>;

  bool extractUnifiedDevices(Extracted& extracted, std::unordered_set<std::string>& visited,
                             std::vector<std::string>& orphans);
  // A device not yet confirmed takes a known id but adds no key to the map.
  void adoptResolvedDeviceId(UnifiedDevice& device, const std::string& stableId,
                             std::string& discoveredId, bool confirmed);
  void collectOrphanedRdmDevices(std::vector<std::string>& orphans);
  void applyExtractedDevices(const Extracted& extracted);
  void removeStaleDevices(const std::unordered_set<std::string>& visited);
  void removeOrphanedRdmDevices(const std::vector<std::string>& orphans);
  bool isOnLocalSubnet(uint32_t ipv4) const;
  void probeTolvexCandidates(const std::vector<std::shared_ptr<UIDevice>>& candidates);

  INetworkManagers& networkManagers_;
  // Confirmed rows always log (with nothing held back); the others through the limiter.
  static std::optional<uint64_t> admitFor(const UIDevice& row, LogRateLimiter& limiter);
  IDeviceRegistry& registry_;
  // Rows on one datagram's word may come from forged sources by the thousand: their per-row
  // records go through one limiter per kind.
  LogRateLimiter unconfirmedAdded_{LogRateLimiter::kDefaultIntervalNanos, 20};
  LogRateLimiter unconfirmedFound_{LogRateLimiter::kDefaultIntervalNanos, 20};
  LogRateLimiter unconfirmedRemoved_{LogRateLimiter::kDefaultIntervalNanos, 20};
  IDeviceActivityLogger& activityLogger_;
  const std::string controllerDeviceId_;
  std::shared_ptr<StableIdMap> stableIdMap_;
  CanonicalIdResolver canonicalIdResolver_;
  UIDeviceFactory::Services services_;
  Clock clock_;
  std::chrono::system_clock::time_point lastUpdateStart_{};
  std::chrono::system_clock::time_point lastUpdateEnd_{};
  IArtNetPacketSender* artNetPacketSender_ = nullptr;
  std::unordered_set<std::string> artNetIpQueried_;
  mutable std::mutex devicesFoundMutex_;
  std::map<std::string, size_t> devicesFoundByLink_;
};
