#pragma once

// The cable order of the RDM fixtures behind each Art-Net node port, as the device view shows,
// stores and reorders it. No lock of its own: every call is made under the network operation
// lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RdmDeviceChain.h"
#include "ServerState.h"
#include "UnifiedDeviceId.h"

class IRdmChainResolver {
 public:
  using UniverseMap = ServerState::UniverseMap;

  virtual ~IRdmChainResolver() = default;
  // The id of the first device of the port's chain; links the rows of the chain.
  virtual std::optional<std::string> buildChain(const std::vector<RdmUid>& uids, uint32_t nodeIp,
                                                uint16_t port, int32_t universe) = 0;
  // True when a stored chain changed.
  virtual bool reorderDevices(
      const std::vector<org::openapitools::server::model::RdmDeviceChain>& chains,
      const std::string& requestId) = 0;
  virtual void restoreFromState(const UniverseMap& chains) = 0;
  virtual UniverseMap universeMap() const = 0;
  virtual void clear() = 0;
};
