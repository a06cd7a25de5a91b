#pragma once

// One finished RDM request on its way to one device over one transport.

#include <cstdint>
#include <span>
#include <string>

#include "DevicePropertyType.h"
#include "RdmFrame.h"

struct RdmRequestPacket {
  std::string deviceId;  // the unified device's id, for log records
  // The whole request: start code 0xCC at byte 0, destination UID at bytes 3 to 8,
  // transaction number at byte 15. The caller keeps the bytes alive for the call.
  std::span<const uint8_t> packet;
  uint32_t timeoutMs = 0;  // only the Sig-Net path passes it on
  bool flag = false;       // carried unchanged for the caller; no sender reads it
  DevicePropertyType property = DevicePropertyType::unknown;  // for log records
  // The command's transport list and the attempt under way; the packet sender ignores them.
  std::span<const RdmTransport> transports;
  uint8_t transportIndex = 0;
  std::string requestId;
};
