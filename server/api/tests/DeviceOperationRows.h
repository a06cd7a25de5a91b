#pragma once

// Rows of scripted device operations: the device's links, the operation with its request, the
// expected reply, calls, entries and records, and the controller's scripted results.

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ApiDeviceFixture.h"

namespace mx::test::rows {

using mx::core::DeviceApiOV;
using nlohmann::json;
namespace model = org::openapitools::server::model;
using Reply = model::CommandResponse;
using Operation = std::function<Reply(DeviceApiOV&, const std::string& id)>;
using Protocol = model::DeviceNameProtocol::eDeviceNameProtocol;

struct Row {
  const char* name;
  Links links;
  Operation operation;
  ApiWorld::Expected expected;
  std::map<std::string, CommandResult> results = {};
  std::string deviceId = ApiWorld::kId;
  bool tolvexEnabled = true;
  std::optional<bool> willDisconnect = std::nullopt;  // of the reply, when checked
  bool paused = false;
};

inline void run(const Row& row) {
  SCOPED_TRACE(row.name);
  ApiWorld w;
  w.controller.results = row.results;
  w.controller.tolvexEnabled = row.tolvexEnabled;
  w.controller.paused = row.paused;
  w.setDevice(row.links);
  const Reply reply = row.operation(w.api, row.deviceId);
  w.check(reply, row.expected);
  if (row.willDisconnect) {
    EXPECT_EQ(reply.deviceWillDisconnectIsSet(), *row.willDisconnect);
  }
}

inline CommandResult failure(CommandError error) { return Unexpected<CommandError>(error); }

inline Links with(std::function<void(Links&)> change) {
  Links links;
  change(links);
  return links;
}

inline const Links kNoLinks;
inline const Links kRdm = with([](Links& l) { l.rdm = true; });
inline const Links kArtNet = with([](Links& l) { l.artNet = true; });
inline const Links kArtNetRdm = with([](Links& l) { l.artNet = l.rdm = true; });
inline const Links kSignet = with([](Links& l) { l.signet = true; });
inline const Links kTolvex = with([](Links& l) { l.tolvex = true; });
inline const Links kLlrpOnly = with([](Links& l) { l.rdm = l.llrp = true; });
inline const Links kEverything =
    with([](Links& l) { l.signet = l.tolvex = l.rdm = l.artNet = l.llrp = true; });

inline Operation name(const std::string& text,
                      std::optional<model::DeviceNameProtocol> protocol = {}) {
  return [=](DeviceApiOV& api, const std::string& id) {
    model::UpdateDeviceNameRequest request;
    request.setDeviceName(text);
    if (protocol) request.setProtocol(*protocol);
    return api.deviceDeviceIdDeviceNamePost(id, request);
  };
}
inline Operation address(int32_t value) {
  return [=](DeviceApiOV& api, const std::string& id) {
    model::UpdateDmxStartAddressRequest request;
    request.setDmxStartAddress(value);
    return api.deviceDeviceIdDmxStartAddressPost(id, request);
  };
}
inline Operation personality(int32_t value) {
  return [=](DeviceApiOV& api, const std::string& id) {
    model::UpdateDmxPersonalityRequest request;
    request.setDmxPersonality(value);
    return api.deviceDeviceIdDmxPersonalityPost(id, request);
  };
}
inline Operation identify(const std::string& status) {
  return [=](DeviceApiOV& api, const std::string& id) {
    return api.deviceDeviceIdIdentifyStatusPost(id, status);
  };
}
// The request as its JSON body, read with the request's own reader.
inline Operation ipConfig(json body) {
  return [=](DeviceApiOV& api, const std::string& id) {
    return api.deviceDeviceIdIpConfigPost(id,
                                          body.get<model::DeviceDeviceIdIpConfigPost_request>());
  };
}
inline Operation artNetPort(json body) {
  return [=](DeviceApiOV& api, const std::string& id) {
    return api.deviceDeviceIdArtnetPortPost(id, body.get<model::ArtNetPortUpdate>());
  };
}
inline Operation factoryReset() {
  return [](DeviceApiOV& api, const std::string& id) {
    return api.deviceDeviceIdFactoryResetPost(id);
  };
}
inline Operation reboot() {
  return [](DeviceApiOV& api, const std::string& id) { return api.deviceDeviceIdRebootPost(id); };
}

}  // namespace mx::test::rows
