#pragma once

// The structured records a Tolvex device writes, as the device tests look at them.

#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "LogJsonReader.h"

namespace tolvex::test {

struct DeviceRecord {
  OVLogging::Severity severity = OVLogging::Severity::none;
  std::string function;  // "fn" without its line
  std::string event;
  std::string message;
  OVLogging::MetadataList metadata;

  std::string meta(const std::string& key) const {
    for (const auto& [name, value] : metadata) {
      if (name == key) return value;
    }
    return "<absent>";
  }
  std::vector<std::string> metaKeys() const {
    std::vector<std::string> keys;
    for (const auto& pair : metadata) keys.push_back(pair.first);
    return keys;
  }
};

// The structured records with `event` written since the last call; all records are then
// forgotten.
inline std::vector<DeviceRecord> takeRecords(mx::test::CapturedLogLines& log,
                                             const std::string& event) {
  std::vector<DeviceRecord> taken;
  for (const OVLogging::Record& record : log.records()) {
    if (!record.structured) continue;
    DeviceRecord device;
    device.event = OVLogging::jsonStringMember(record.message, "event");
    if (device.event != event) continue;
    device.severity = record.severity;
    const std::string fn = OVLogging::jsonStringMember(record.message, "fn");
    device.function = fn.substr(0, fn.rfind('@'));
    device.message = OVLogging::jsonStringMember(record.message, "message");
    device.metadata =
        OVLogging::parseMetadataPairs(OVLogging::jsonObjectMember(record.message, "metadata"));
    taken.push_back(device);
  }
  log.take();
  return taken;
}

}  // namespace tolvex::test
