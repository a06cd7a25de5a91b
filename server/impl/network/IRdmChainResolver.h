#pragma once

// The cable order of the RDM devices behind each node port, kept across refreshes and restarts.
// No lock: every call is made under the network operation lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IPv4.h"
#include "RdmDeviceChain.h"
#include "RdmUid.h"
#include "ServerState.h"

class IRdmChainResolver {
 public:
  // Universe key ("10.0.0.5:1") -> RDM UID texts in cable order.
  using ChainMap = ServerState::UniverseMap;

  virtual ~IRdmChainResolver() = default;
  // The id of the first device of the port's chain; links the rows of the chain to each other.
  virtual std::optional<std::string> buildChain(const std::vector<RdmUid>& uids, IPv4 nodeIp,
                                                uint16_t portIndex, int32_t universe) = 0;
  // True when at least one stored chain changed.
  virtual bool reorderDevices(
      const std::vector<org::openapitools::server::model::RdmDeviceChain>& requests,
      const std::string& requestId) = 0;
  virtual void restoreFromState(const ChainMap& chains) = 0;
  virtual ChainMap universeMap() const = 0;
  virtual void clear() = 0;
};
