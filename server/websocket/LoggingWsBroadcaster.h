#pragma once

// The broadcaster the publishers are given: writes each push to the payload log, then hands
// it to the one that delivers it.

#include <memory>

#include "IWsBroadcaster.h"

namespace mx::ws {

class WsPayloadLogger;

class LoggingWsBroadcaster : public IWsBroadcaster {
 public:
  LoggingWsBroadcaster(std::shared_ptr<IWsBroadcaster> inner,
                       std::shared_ptr<WsPayloadLogger> payloadLogger);

  // The caller's thread; the record is written before the frame is handed on.
  void broadcast(const std::vector<std::string>& sessionIds, const std::string& text) override;
  void broadcastShared(std::shared_ptr<const std::vector<std::string>> sessionIds,
                       std::shared_ptr<const std::string> text) override;

 private:
  std::shared_ptr<IWsBroadcaster> inner_;
  std::shared_ptr<WsPayloadLogger> payloadLogger_;
};

}  // namespace mx::ws
