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
  // The rejected activity entries: "summary|message" each.
  std::vector<std::string> rejections() const {
    std::vector<std::string> out;
    for (const DeviceActivityEvent& event : activity.events) {
      const auto& failed = std::get<PropertyChangeFailedEvent>(event);
      EXPECT_EQ(failed.reason, "rejected");
      EXPECT_EQ(failed.deviceId, kId);
      out.push_back(failed.summary + "|" + failed.details);
    }
    return out;
  }

  CapturedLogLines log;
  DeviceWorld world;
  ArtNetRemoteDeviceInfo artNetNode;
  tolvex::TolvexDeviceInfo tolvexRecord;
  ResolvedDevice device;
  RecordingActivityLogger activity;
  FakeDeviceController controller;
  mx::core::DeviceApiOV api{controller, nullptr, nullptr, nullptr};
};

}  // namespace mx::test
