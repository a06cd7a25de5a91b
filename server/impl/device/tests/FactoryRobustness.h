#pragma once

// The whole factory over records filled from bytes: the device is extracted, a new row is made
// from the record and the record applied once more. Applying must not throw (the Tolvex pages
// are read back by the models that wrote them), the row must dump as JSON, and the second
// application must change nothing.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "DeviceRecordsFromBytes.h"
#include "MacAddressResolver.h"
#include "TolvexInfo.h"
#include "TolvexRecordFromBytes.h"
#include "UIDeviceFactory.h"

namespace device_test {

struct FactoryRecords {
  DeviceRecords records;
  tolvex::TolvexDeviceInfo tolvex;
};

inline void fillFactoryRecords(ByteSource& in, FactoryRecords& out) {
  fillDeviceRecords(in, out.records);
  const bool withTolvex = in.flag();
  fillTolvex(in, out.tolvex);
  if (withTolvex) out.records.device.addDevice(UnifiedDevice::Protocol::TOLVEX, &out.tolvex);
}

// Empty when every property holds, else what failed.
inline std::string factoryFault(const UnifiedDevice& device) {
  // Answers from its (empty) cache only: no worker thread, no ARP.
  static MacAddressResolver* resolver = [] {
    auto* made = new MacAddressResolver();
    made->stop();
    return made;
  }();
  UIDeviceFactory::Services services;
  services.macResolver = resolver;
  services.linkManager = nullptr;
  services.wallClock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  };
  try {
    const ExtractedDevice extracted = UIDeviceFactory::createFromUnifiedDevice(device, services);
    const auto row = UIDeviceFactory::createUIDevice("dev-1", extracted, services);
    const UIDevice first = *row;
    UIDeviceFactory::updateUIDevice(row, extracted, services);
    if (!(*row == first)) return "the second application changed the row";
    if (extracted.tolvex) {
      // Every page the part carries reads back into the row's block.
      const ExtractedTolvexPart& part = *extracted.tolvex;
      const auto info = row->getTolvexInfo();
      const bool complete =
          row->tolvexInfoIsSet() && part.settings.has_value() == info.settingsIsSet() &&
          part.dmxPorts.has_value() == info.dmxPortsIsSet() &&
          part.dmxInputs.has_value() == info.dmxInputsIsSet() &&
          part.dmxMerge.has_value() == info.dmxMergeIsSet() &&
          part.ipConfig.has_value() == info.ipConfigIsSet() &&
          part.cues.has_value() == info.cuesIsSet() &&
          part.cueSettings.has_value() == info.cueSettingsIsSet() &&
          part.cueStatus.has_value() == info.cueStatusIsSet() &&
          part.presets.has_value() == info.presetsIsSet() &&
          part.userPresets.has_value() == info.userPresetsIsSet() &&
          part.remoteInputs.has_value() == info.remoteInputsIsSet() &&
          part.remoteInputSettings.has_value() == info.remoteInputSettingsIsSet() &&
          part.emergencyCue.has_value() == info.emergencyCueIsSet() &&
          part.outputPorts.has_value() == info.outputPortsIsSet();
      if (!complete) return "a Tolvex page did not read back into the row";
    }
    nlohmann::json written;
    to_json(written, static_cast<const org::openapitools::server::model::Device&>(*row));
    (void)written.dump();
  } catch (const std::exception& error) {
    return std::string("threw: ") + error.what();
  }
  return {};
}

}  // namespace device_test
