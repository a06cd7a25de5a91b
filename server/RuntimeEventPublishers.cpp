#include "RuntimeEventPublishers.h"

#include <nlohmann/json.hpp>

#include "IDeviceController.h"
#include "WsEnvelope.h"
#include "WsHelpers.h"
#include "websocket/IWsBroadcaster.h"  // the server front end's, not the DMX monitor's
#include "websocket/IWsSubscriptionStore.h"

namespace mx::runtime {

namespace {

nlohmann::json firmwareSessionPayload(const impl::QuietUpdateSessionStatus& session) {
  nlohmann::json items = nlohmann::json::array();
  for (const impl::QuietUpdateItem& item : session.items) {
    items.push_back({
        {"deviceId", item.deviceId},
        {"requestId", item.requestId},
        {"kind", item.kind},
        {"stage", item.stage},
        {"phase", item.phase},
        {"message", item.message},
        {"firmwareFilename", item.firmwareFilename},
        {"webFilename", item.webFilename},
        {"progress", item.progress},
    });
  }
  return {
      {"active", session.active},
      {"sessionId", session.sessionId},
      {"progress", session.progress},
      {"items", std::move(items)},
  };
}

}  // namespace

void publishFirmwareState(ws::IWsSubscriptionStore& subscriptions, ws::IWsBroadcaster& broadcaster,
                          IDeviceController& devices, const std::string& deviceId) {
  if (!deviceId.empty()) {
    const std::string topic = kFirmwareStateTopicPrefix + deviceId;
    const std::vector<std::string> sessions = subscriptions.subscribers(topic);
    if (!sessions.empty()) {
      const impl::FirmwareUpdateSessionSnapshot snapshot =
          devices.getFirmwareUpdateSession(deviceId);
      broadcaster.broadcast(
          sessions, ws::writeEventEnvelope(topic, ws::ws_helpers::firmwareStatePayload(snapshot)));
    }
  }
  const std::vector<std::string> sessions = subscriptions.subscribers(kFirmwareSessionTopic);
  if (sessions.empty()) return;
  broadcaster.broadcast(
      sessions, ws::writeEventEnvelope(kFirmwareSessionTopic,
                                       firmwareSessionPayload(devices.getQuietUpdateSession())));
}

void publishRdmFtcProgress(ws::IWsSubscriptionStore& subscriptions, ws::IWsBroadcaster& broadcaster,
                           const nlohmann::json& progress) {
  if (!progress.is_object()) return;
  const auto id = progress.find("deviceId");
  if (id == progress.end() || !id->is_string()) return;
  const std::string& deviceId = id->get_ref<const std::string&>();
  if (deviceId.empty()) return;
  const std::string topic = kRdmFtcProgressTopicPrefix + deviceId;
  const std::vector<std::string> sessions = subscriptions.subscribers(topic);
  if (sessions.empty()) return;
  broadcaster.broadcast(sessions, ws::writeEventEnvelope(topic, progress));
}

}  // namespace mx::runtime
