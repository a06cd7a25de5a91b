#pragma once

// Hands the network/live publisher and the WebSocket adapter the current live-data reply. The
// reply is shared and read-only: a cached reply is handed out without a copy.

#include <memory>

#include "LiveDataResponse.h"

class INetworkLiveProvider {
 public:
  virtual ~INetworkLiveProvider() = default;
  virtual std::shared_ptr<const org::openapitools::server::model::LiveDataResponse>
  getLiveData() = 0;
};
