#pragma once

// The runtime's two progress events for WebSocket clients: firmware-update state (per device
// and across devices) and RDM file-transfer progress. Nothing is read or built while a topic
// has no subscribers.

#include <nlohmann/json_fwd.hpp>
#include <string>

class IDeviceController;
namespace mx::ws {
class IWsBroadcaster;
class IWsSubscriptionStore;
}  // namespace mx::ws

namespace mx::runtime {

inline constexpr const char* kFirmwareStateTopicPrefix = "device/firmware-state/";
inline constexpr const char* kFirmwareSessionTopic = "server/firmware-update-session";
inline constexpr const char* kRdmFtcProgressTopicPrefix = "device/rdm-ftc/progress/";

// The device controller's report that a device's firmware session changed (an empty id: only
// the session across devices). Errors of the controller or the broadcaster propagate.
void publishFirmwareState(ws::IWsSubscriptionStore& subscriptions, ws::IWsBroadcaster& broadcaster,
                          IDeviceController& devices, const std::string& deviceId);

// One progress document of an RDM file transfer, sent as it is to the topic of its
// "deviceId"; a document without a device id (or with one that is not a text) is dropped.
void publishRdmFtcProgress(ws::IWsSubscriptionStore& subscriptions, ws::IWsBroadcaster& broadcaster,
                           const nlohmann::json& progress);

}  // namespace mx::runtime
