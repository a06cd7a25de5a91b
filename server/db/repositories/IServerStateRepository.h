#pragma once

#include <optional>
#include <string>

#include "ServerState.h"

class IServerStateRepository {
 public:
  virtual ~IServerStateRepository() = default;
  // Empty rig id: warning, false. Else the devices and one snapshot row with the reason, in
  // one transaction; false after logging a failure.
  virtual bool saveServerState(const std::string& rigId, const ServerState& state,
                               const std::string& reason) = 0;
  // True with no value for an empty rig id or a rig without a snapshot; false when it cannot
  // load.
  virtual bool loadServerState(const std::string& rigId, std::optional<ServerState>& state) = 0;
};
