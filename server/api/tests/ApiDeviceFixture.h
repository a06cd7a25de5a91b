#pragma once

// One device behind the device API: links chosen per test row, real RDM and LLRP tables for
// its records, a fake controller that resolves its id, and a recording activity logger.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ArtNetRemoteDeviceInfo.h"
#include "CapturedLogLines.h"
#include "DeviceApiOV.h"
#include "FakeDeviceController.h"
#include "ResolvedDeviceFixture.h"
#include "TolvexDevice.h"
#include "TolvexDeviceInfo.h"
#include "UIDevice.h"

namespace mx::test {

struct Links {
  bool signet = false;
  bool tolvex = false;  // a Tolvex HTTP client
  bool rdm = false;
  bool llrp = false;
  bool artNet = false;
  bool artRdmRoute = false;
  bool readOnly = false;
  bool uiRecord = true;
  bool tolvexRecord = false;  // the unified device carries a Tolvex record
  std::vector<uint16_t> ports;
};

class ApiWorld {
 public:
  static constexpr const char* kId = DeviceWorld::kUuidText;
  static constexpr const char* kUnknownId = "11111111-2222-4333-8444-555555555555";

  ApiWorld() { controller.logger = &activity; }

  void setDevice(const Links& links) {
    if (links.rdm) world.addRdmRecord();
    if (links.llrp) world.addLlrpTarget(IPv4::fromOctets(10, 0, 0, 7));
    if (links.signet) world.addSignet(signet::Tuid{}, 0);
    if (links.tolvexRecord) world.unified.addDevice(UnifiedDevice::Protocol::TOLVEX, &tolvexRecord);
    device = world.resolve({}, links.artRdmRoute);
    if (links.artNet) device.artNetNode = &artNetNode;
    if (links.tolvex)
      device.tolvexDevice = std::make_shared<tolvex::TolvexDevice>("10.0.0.12", 80, "");
    if (links.uiRecord) {
      device.uiDevice = std::make_shared<UIDevice>(kId);
      device.uiDevice->setReadOnly(links.readOnly);
      std::vector<UIDevice::Port> ports;
      for (uint16_t index : links.ports) {
        UIDevice::Port port;
        port.setIndex(index);
        ports.push_back(port);
      }
      device.uiDevice->setPorts(ports);
    }
    controller.resolver = [this](const std::string& id) {
      return StringFunctions::parseUuid(id) == DeviceWorld::kUuid ? device : ResolvedDevice{};
    };
  }

  // The "status" field of each structured record so far, in order.
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const nlohmann::json& line : lines()) out.push_back(line.value("status", ""));
    return out;
  }
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> out;
    for (const OVLogging::Record& record : log.records()) {
      if (record.structured) out.push_back(nlohmann::json::parse(record.message));
    }
    return out;
  }
  // The rejected activity entries: "property|summary|message" each.
  std::vector<std::string> rejections() const {
    std::vector<std::string> out;
    for (const DeviceActivityEvent& event : activity.events) {
      const auto& failed = std::get<PropertyChangeFailedEvent>(event);
      EXPECT_EQ(failed.reason, "rejected");
      EXPECT_EQ(failed.deviceId, kId);
      out.push_back(std::string(PropertyUpdateTracker::propertyName(failed.property)) + "|" +
                    failed.summary + "|" + failed.details);
    }
    return out;
  }

  // Scripted operation rows share one check: the reply, the controller calls ("operation
  // arguments", "$rid" standing for the scope's request id), the rejected entries and the
  // records ("status" alone, or "status: message").
  struct Expected {
    std::string status;
    std::string message;
    std::vector<std::string> calls;
    std::vector<std::string> rejections;
    std::vector<std::string> records;
  };
  void check(const org::openapitools::server::model::CommandResponse& reply,
             const Expected& expected) const;

  DeviceWorld world;  // its Tolvex manager logs at construction: the capture starts after it
  CapturedLogLines log;
  ArtNetRemoteDeviceInfo artNetNode;
  tolvex::TolvexDeviceInfo tolvexRecord;
  ResolvedDevice device;
  RecordingActivityLogger activity;
  FakeDeviceController controller;
  mx::core::DeviceApiOV api{controller, nullptr, nullptr, nullptr};
};

inline void ApiWorld::check(const org::openapitools::server::model::CommandResponse& reply,
                            const Expected& expected) const {
  EXPECT_EQ(reply.getStatus(), expected.status);
  EXPECT_EQ(reply.getMessage(), expected.message);
  const std::vector<nlohmann::json> records = lines();
  const std::string rid =
      records.empty() ? "<no record>" : records.front().value("request_id", "<none>");
  std::vector<std::string> calls;
  for (const FakeDeviceController::Call& call : controller.calls) {
    calls.push_back(call.arguments.empty() ? call.operation
                                           : call.operation + " " + call.arguments);
  }
  std::vector<std::string> expectedCalls;
  for (std::string call : expected.calls) {
    if (const size_t at = call.find("$rid"); at != std::string::npos) call.replace(at, 4, rid);
    expectedCalls.push_back(call);
  }
  EXPECT_EQ(calls, expectedCalls);
  EXPECT_EQ(rejections(), expected.rejections);
  std::vector<std::string> seen;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string status = records[i].value("status", "");
    const bool withMessage =
        i < expected.records.size() && expected.records[i].find(':') != std::string::npos;
    seen.push_back(withMessage ? status + ": " + records[i].value("message", "") : status);
  }
  EXPECT_EQ(seen, expected.records);
  if (expected.status == "200") {
    EXPECT_EQ(reply.getType(), "success");
    // The fake's successes carry "id:" and the operation's name.
    EXPECT_EQ(reply.getRequestId(),
              controller.calls.empty() ? "<no call>" : "id:" + controller.calls.back().operation);
  } else {
    EXPECT_EQ(reply.getType(), "error");
    EXPECT_EQ(reply.getRequestId(), "");
  }
}

}  // namespace mx::test
