#include "LoggingWsBroadcaster.h"

#include "WsPayloadLogger.h"

namespace mx::ws {

LoggingWsBroadcaster::LoggingWsBroadcaster(std::shared_ptr<IWsBroadcaster> inner,
                                           std::shared_ptr<WsPayloadLogger> payloadLogger)
    : inner_(std::move(inner)), payloadLogger_(std::move(payloadLogger)) {}

void LoggingWsBroadcaster::broadcast(const std::vector<std::string>& sessionIds,
                                     const std::string& text) {
  if (payloadLogger_) payloadLogger_->logOutbound(sessionIds, text);
  if (inner_) inner_->broadcast(sessionIds, text);
}

void LoggingWsBroadcaster::broadcastShared(
    std::shared_ptr<const std::vector<std::string>> sessionIds,
    std::shared_ptr<const std::string> text) {
  if (!sessionIds || !text) return;
  if (payloadLogger_) payloadLogger_->logOutbound(*sessionIds, *text);
  if (inner_) inner_->broadcastShared(std::move(sessionIds), std::move(text));
}

}  // namespace mx::ws
