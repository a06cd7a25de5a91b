#pragma once

// Keeps, per Art-Net node port ("10.0.0.5:1"), the cable order of the RDM fixtures on its line,
// links the rows of a chain (node port, first fixture, next fixture...), applies the users'
// reorders and follows a stored order when the same fixtures turn up behind another port.
// No lock of its own: every call is made under the network operation lock.

#include <optional>
#include <string>
#include <vector>

#include "IDeviceActivityLogger.h"
#include "IDeviceRegistry.h"
#include "IRdmChainResolver.h"

class RdmChainResolver : public IRdmChainResolver {
 public:
  RdmChainResolver(IDeviceRegistry& registry, IDeviceActivityLogger& activityLogger);

  std::optional<std::string> buildChain(const std::vector<RdmUid>& uids, uint32_t nodeIp,
                                        uint16_t port, int32_t universe) override;
  // Throws the address parser's error for a node row whose address is not dotted IPv4; the
  // requests before it keep their effect.
  bool reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
                      const std::string& requestId) override;
  void restoreFromState(const UniverseMap& chains) override;
  UniverseMap universeMap() const override { return storedChains_; }
  void clear() override { storedChains_.clear(); }

  static std::string chainKey(uint32_t nodeIp, uint16_t port);
  // StringFunctions::strToRdmUid without its throws: false for any text it refuses.
  static bool tryParseRdmUid(const std::string& text, RdmUid& out);

 private:
  using Chain = std::vector<std::string>;

  std::optional<std::string> findDeviceIdByRdmUid(const RdmUid& uid) const;
  Chain reconcileChain(const Chain& found, const Chain& stored) const;
  bool migrateStoredChainForMovedBus(const std::string& key, const Chain& found);
  std::optional<std::string> findChainWithSameDevices(const std::string& key,
                                                      const Chain& found) const;

  UniverseMap storedChains_;
  IDeviceRegistry& registry_;
  IDeviceActivityLogger& activityLogger_;
};
