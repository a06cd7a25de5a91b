#pragma once

// The device table's record of one Sig-Net node (kept by the unified-device bridge).

#include <cstdint>
#include <string>

#include "DeviceInfoBase.h"
#include "NodeTable.h"

namespace signet {

struct DeviceInfo : util::DeviceInfoBase {
  DiscoveredNode node;
  uint8_t bridgeState = 0;   // maintained by the device table
  uint16_t bridgeValue = 0;  // maintained by the device table

  DeviceInfo() = default;
  explicit DeviceInfo(DiscoveredNode record) : node(std::move(record)) {}
  // Moved, never copied, into the device table; the source keeps no texts or lists.
  DeviceInfo(DeviceInfo&& other) noexcept;
  DeviceInfo& operator=(DeviceInfo&& other) noexcept;
  DeviceInfo(const DeviceInfo&) = delete;
  DeviceInfo& operator=(const DeviceInfo&) = delete;
  ~DeviceInfo() override = default;

  std::string displayName() const override { return node.deviceLabel; }
};

}  // namespace signet
