#pragma once

// Keeps the order of the fixtures on each node port's DMX line: discovery finds who is on the
// line, the stored order (from users or earlier refreshes) says how they are cabled. New
// devices are appended in discovery order; a stored order follows its fixtures when the line
// shows up behind another port.

#include "IDeviceActivityLogger.h"
#include "IDeviceRegistry.h"
#include "IRdmChainResolver.h"

class RdmChainResolver : public IRdmChainResolver {
 public:
  RdmChainResolver(IDeviceRegistry& registry, IDeviceActivityLogger& activityLogger);

  std::optional<std::string> buildChain(const std::vector<RdmUid>& uids, IPv4 nodeIp,
                                        uint16_t portIndex, int32_t universe) override;
  bool reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>& requests,
                      const std::string& requestId) override;
  void restoreFromState(const ChainMap& chains) override;
  ChainMap universeMap() const override { return storedChains_; }
  void clear() override { storedChains_.clear(); }

  static std::string chainKey(IPv4 nodeIp, uint16_t portIndex);

 private:
  using Chain = std::vector<std::string>;

  Chain reconcileChain(const Chain& found, const Chain& stored) const;
  bool migrateStoredChainForMovedBus(const std::string& key, const Chain& found);
  std::optional<std::string> findChainWithSameDevices(const std::string& key,
                                                      const Chain& found) const;
  std::optional<std::string> findDeviceIdByRdmUid(const RdmUid& uid) const;

  ChainMap storedChains_;
  IDeviceRegistry& registry_;
  IDeviceActivityLogger& activityLogger_;
};
